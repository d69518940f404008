// ChatClient against a scripted server that reads the member's frames and
// answers with hand-made ones: the join frame's bytes, the order of the
// signals, the chat log mirror, malformed messages, runs and reconnection.

#include "network/client.h"
#include "storage/db.h"
#include "support/client_support.h"
#include "support/net_support.h"

#include <QScopeGuard>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

// Copies the text with its explicit length, so the result owns its bytes and does not stop at an
// embedded NUL.
QByteArray bytes(const std::string& text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// One client pointed at one scripted server.
struct Rig : ClientRig {
    // Body of the first frame on the connection taken last. Each successful accept() overwrites
    // it, so after a reconnection it shows the new join; after a failed accept() it still holds
    // the older one.
    QByteArray join_body;

    // Starts the client, accepts its connection and reads the join frame.
    bool up(const QString& nickname = QStringLiteral("tester"),
            const QString& room = QStringLiteral("default"), const Json& avatar = nullptr)
    {
        if (!make(nickname, room, avatar))
            return false;
        // The client must be started first: accept() waits for a connection that the client opens
        // from its own worker, so the other order would wait for nothing.
        client->start();
        return accept();
    }

    // Takes the next connection and reads its first frame, which by protocol is the join. Returns
    // false if no connection arrives or no frame can be read. The old value of conn is replaced at
    // once, even by null, so a test that still needs the earlier connection has to move it out of
    // the rig before calling this.
    bool accept()
    {
        conn = listener.accept_one();
        if (!conn)
            return false;
        std::optional<QByteArray> body = conn->read_body();
        if (!body)
            return false;
        join_body = *body;
        return true;
    }

    // Up, joined, history delivered.
    bool joined(const Json& history = Json::array())
    {
        // The short circuit matters: conn is usable only after up() has succeeded.
        if (!up() || !conn->send_msg(joined_msg(1, history)))
            return false;
        // qWaitFor runs the event loop, which is what lets the worker's signals reach the recorder
        // on this thread. "history" is the last signal a joined message causes, so waiting for it
        // covers "joined" as well. The event list is cumulative, so this tells the first history
        // from none, but not a second from the first.
        return QTest::qWaitFor([&] { return rec->events.contains("history"); }, NET_WAIT_MS);
    }
};

} // namespace

// Qt Test runs initTestCase() once and then the slots in the order declared here. A slot ending in
// _data is no test: it fills the table for the slot of the same name, which runs once per row.
// Each run builds its own rig or client, so tests share no connection or chat log.
class TestClientScripted : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void join_frame_data();
    void join_frame();
    void join_frame_exact_bytes();

    void statuses_then_joined_then_history();
    void history_mirror_uses_own_room_and_server_values();
    void empty_history_forms_data();
    void empty_history_forms();
    void every_joined_clears_the_log();
    void message_without_ts_is_stored_with_now();
    void notice_and_other_fields();
    void avatar_and_unknown_messages_change_nothing();
    void message_before_joined_is_handled();
    void live_burst_keeps_its_order_in_batches();

    void malformed_ends_connection_data();
    void malformed_ends_connection();

    void send_text_data();
    void send_text();
    void send_without_connection_waits_for_joined();
    void join_frame_comes_before_any_other();
    void send_image();
    void update_avatar();
    void stalled_server_ends_the_connection();

    void stop_while_connected_emits_nothing_more();
    void stop_then_start_leaves_one_connection();
    void reconnects_after_lost_server();
    void refused_address_retries();
    void start_after_stop_while_waiting_connects_at_once();
    void destroying_client_while_working_data();
    void destroying_client_while_working();
};

void TestClientScripted::initTestCase()
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
}

void TestClientScripted::join_frame_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("sent");
    QTest::newRow("Chinese") << u8("小明") << u8("小明");
    QTest::newRow("empty becomes 匿名") << "" << u8("匿名");
    // The limit is 24 characters, checked from both sides: 30 is cut, exactly 24 passes untouched
    // and 25 loses one.
    QTest::newRow("30 cut to 24") << QString(30, 'x') << QString(24, 'x');
    QTest::newRow("24 stays") << QString(24, 'y') << QString(24, 'y');
    // U+5C0F is one QChar but three bytes in UTF-8, so the 24 characters kept are 72 bytes on the
    // wire. A limit counted in bytes would fail here.
    QTest::newRow("25 cut to 24") << QString(25, QChar(0x5C0F)) << QString(24, QChar(0x5C0F));
    QString astral;
    for (int i = 0; i < 25; ++i)
        astral += u8("\U0001F600");
    // Each of the 25 emoji takes two QChars, a surrogate pair, 50 in total. Counting code points
    // keeps 24 emoji, which is 48 QChars; counting QChars would keep just 12 emoji, and an odd
    // limit could split a pair.
    QTest::newRow("astral counted once") << astral << astral.left(48);
    // Blanks at the ends, the ideographic space U+3000 included, are part of a nickname. This
    // differs from chat texts, which send_text() trims, and a name of blanks alone does not become
    // the default name.
    QTest::newRow("blanks stay") << u8(" 小明\u3000") << u8(" 小明\u3000");
    QTest::newRow("blanks only stay") << "   " << "   ";
}

void TestClientScripted::join_frame()
{
    QFETCH(QString, given);
    QFETCH(QString, sent);
    Rig rig;
    QVERIFY(rig.up(given));
    // The getter and the frame must agree: the client stores the adjusted name instead of
    // adjusting it just while writing the join.
    QCOMPARE(rig.client->nickname(), sent);
    const std::optional<Json> join = parse_json(rig.join_body.toStdString());
    QVERIFY(join);
    QCOMPARE(QString::fromStdString((*join)["nickname"].get<std::string>()), sent);
}

void TestClientScripted::join_frame_exact_bytes()
{
    {
        Rig rig;
        QVERIFY(rig.up(u8("小明")));
        QCOMPARE(rig.join_body,
                 bytes("{\"type\": \"join\", \"nickname\": \"小明\", \"room\": \"default\", "
                       "\"avatar\": {\"mode\": \"auto\", \"color\": \"#1565C0\", \"image\": \"\"}}"));
    }
    {
        // The client's own room and avatar; a non-object avatar is the default.
        Json avatar = Json::object();
        avatar["mode"] = "color";
        avatar["color"] = "#ff8800";
        avatar["image"] = "";
        Rig rig;
        QVERIFY(rig.up("a\"b", "lobby", avatar));
        // The quote inside the nickname has to arrive escaped: a"b is sent as a\"b. The avatar
        // given to the constructor goes out whole, with its keys in the order set above.
        QCOMPARE(rig.join_body,
                 bytes("{\"type\": \"join\", \"nickname\": \"a\\\"b\", \"room\": \"lobby\", "
                       "\"avatar\": {\"mode\": \"color\", \"color\": \"#ff8800\", \"image\": \"\"}}"));
        QCOMPARE(rig.client->avatar(), avatar);
    }
    {
        Rig rig;
        QVERIFY(rig.up("n", "default", Json("not an object")));
        QCOMPARE(parse_json(rig.join_body.toStdString())->at("avatar"), default_avatar());
    }
}

void TestClientScripted::statuses_then_joined_then_history()
{
    Rig rig;
    QVERIFY(rig.up());
    QTRY_COMPARE(rig.rec->events, QStringList({"connecting", "connected"}));
    const Json history = Json::array({history_row(7, 1, "a", "x", 1700000000.5)});
    const Json joined = joined_msg(3, history);
    QVERIFY(rig.conn->send_msg(joined));
    QTRY_COMPARE(rig.rec->events, QStringList({"connecting", "connected", "joined", "history"}));
    // The history comes as items, not twice.
    Json without_history = joined;
    // The "joined" signal carries the server's message with the "history" key removed. A receiver
    // that needs the rows must take them from the history signal, where they come already
    // converted to items.
    without_history.erase("history");
    // value(0) yields a default value when nothing was recorded, so a missing signal fails the
    // comparison instead of indexing out of range.
    QCOMPARE(rig.rec->joined.value(0), without_history);
    QCOMPARE(rig.rec->histories.value(0), items_of(history));
    QVERIFY(rig.rec->delivered_on_own_thread);
    // Nothing else follows, and the connection stays open.
    QVERIFY(rig.conn->silent_for(300));
    // Runs the event loop once more, so that a late signal still queued for this thread is
    // recorded before the count is checked.
    QTest::qWait(50);
    QCOMPARE(rig.rec->events.size(), 4);
}

void TestClientScripted::history_mirror_uses_own_room_and_server_values()
{
    Rig rig;
    QVERIFY(rig.up("tester", "lobby"));
    // Both rows claim the room "elsewhere" while the client sits in "lobby". The mirror must file
    // them under the client's own room, or a later read of that room would miss them.
    Json image_row = history_row(101, 4, "b", "", 1700000100.25, "elsewhere");
    // Turns the text row into an image row: the text is null and the picture travels as Base64 in
    // "image". The checks below expect null to stay null in the log and not become an empty
    // string.
    image_row["kind"] = "image";
    image_row["text"] = nullptr;
    image_row["image"] = "iVBORw0KGgo=";
    const Json history = Json::array({history_row(100, 3, u8("小明").toStdString(), "hi", 1700000000.0,
                                                  "elsewhere"),
                                      image_row});
    QVERIFY(rig.conn->send_msg(joined_msg(5, history)));
    QTRY_COMPARE(rig.rec->histories.size(), 1);

    // The window has the history first; the log follows.
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(2));
    const Json rows = client_rows(*rig.client);
    QCOMPARE(rows.size(), std::size_t(2));
    QCOMPARE(rows[0]["room"], Json("lobby"));
    QCOMPARE(rows[0]["cid"], Json(3));
    QCOMPARE(rows[0]["nickname"], Json(u8("小明").toStdString()));
    QCOMPARE(rows[0]["kind"], Json("text"));
    QCOMPARE(rows[0]["text"], Json("hi"));
    QVERIFY(rows[0]["image"].is_null());
    QVERIFY(rows[0]["avatar"].is_null());
    QCOMPARE(rows[0]["ts"].get<double>(), 1700000000.0);
    QCOMPARE(rows[1]["room"], Json("lobby"));
    QCOMPARE(rows[1]["cid"], Json(4));
    QCOMPARE(rows[1]["kind"], Json("image"));
    QVERIFY(rows[1]["text"].is_null());
    QCOMPARE(rows[1]["image"], Json("iVBORw0KGgo="));
    QVERIFY(rows[1]["avatar"].is_null());
    QCOMPARE(rows[1]["ts"].get<double>(), 1700000100.25);
    // The store numbers its rows itself.
    QVERIFY(rows[0]["id"] != Json(100));
    QCOMPARE(client_rows(*rig.client).size(), std::size_t(2));
    // Looks from the other side: the room named by the server's rows has received nothing.
    QCOMPARE(rig.client->db()->recent("elsewhere")->size(), std::size_t(0));
}

// The forms of "history" that count as no history: absent, null, an empty container, false and 0.
// A non-empty string or object is an error instead and ends the connection; see
// malformed_ends_connection_data().
void TestClientScripted::empty_history_forms_data()
{
    QTest::addColumn<QByteArray>("joined");
    QTest::newRow("missing") << QByteArray(R"({"type": "joined", "cid": 1})");
    QTest::newRow("null") << QByteArray(R"({"type": "joined", "cid": 1, "history": null})");
    QTest::newRow("empty array") << QByteArray(R"({"type": "joined", "cid": 1, "history": []})");
    QTest::newRow("empty object") << QByteArray(R"({"type": "joined", "cid": 1, "history": {}})");
    QTest::newRow("false") << QByteArray(R"({"type": "joined", "cid": 1, "history": false})");
    QTest::newRow("zero") << QByteArray(R"({"type": "joined", "cid": 1, "history": 0})");
}

void TestClientScripted::empty_history_forms()
{
    QFETCH(QByteArray, joined);
    Rig rig;
    QVERIFY(rig.make());
    // A row is stored before the client starts. Without it, an empty log at the end would not show
    // whether "joined" cleared the log or simply wrote nothing.
    NewRow old;
    old.room = "default";
    old.kind = "text";
    old.text = "from an earlier connection";
    QVERIFY(rig.client->db()->add(old));
    rig.client->start();
    QVERIFY(rig.accept());
    QVERIFY(rig.conn->send_body(joined));
    // An empty history is still announced, once and with no items, so the window learns that it
    // has to clear its view.
    QTRY_COMPARE(rig.rec->histories.size(), 1);
    QVERIFY(rig.rec->histories[0].empty());
    QTRY_COMPARE(client_rows(*rig.client), Json::array());   // the log follows the window
    QCOMPARE(rig.rec->statuses(), QStringList({"connecting", "connected"}));
}

void TestClientScripted::every_joined_clears_the_log()
{
    Rig rig;
    QVERIFY(rig.joined(Json::array({history_row(1, 1, "a", "one", 1.0), history_row(2, 1, "a", "two", 2.0)})));
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(2));
    // A second "joined" on the same connection. The log goes from two rows to one, because the new
    // history replaces the stored rows and is not added to them; adding would give three.
    QVERIFY(rig.conn->send_msg(joined_msg(2, Json::array({history_row(3, 2, "b", "three", 3.0)}))));
    QTRY_COMPARE(rig.rec->histories.size(), 2);
    // The wait is for exactly one row, since the worker clears and refills the log while this
    // thread polls it.
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(1));
    const Json rows = client_rows(*rig.client);
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows[0]["text"], Json("three"));
}

void TestClientScripted::message_without_ts_is_stored_with_now()
{
    Rig rig;
    QVERIFY(rig.joined());
    const double before = now_seconds();
    const QByteArray body = R"({"type": "message", "cid": 2, "nickname": "b", "kind": "text", "text": "hi"})";
    QVERIFY(rig.conn->send_body(body));
    QTRY_COMPARE(rig.rec->messages.size(), 1);
    const double after = now_seconds();
    QCOMPARE(rig.rec->messages[0], ChatItem::from_json(*parse_json(body.toStdString())));
    // The item given to the window keeps its time unset. The current time is filled in for the
    // stored row alone, so the two differ here on purpose.
    QVERIFY(!rig.rec->messages[0].ts.has_value());
    // The window has the message first; the log follows.
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(1));
    const Json rows = client_rows(*rig.client);
    const double ts = rows[0]["ts"].get<double>();
    QVERIFY(ts >= before - 0.001 && ts <= after + 0.001);
    QCOMPARE(rows[0]["text"], Json("hi"));
    QCOMPARE(rows[0]["cid"], Json(2));
}

void TestClientScripted::live_burst_keeps_its_order_in_batches()
{
    Rig rig;
    QVERIFY(rig.joined());
    QList<QStringList> batches;
    // The recorder is the context object, so the lambda runs on its thread and the connection ends
    // with it. Writing "batch" into the recorder's own event list puts the batches and the single
    // signals into one sequence, whose order can then be compared.
    QObject::connect(rig.client.get(), &ChatClient::messages_received, rig.rec.get(),
                     [&](const std::vector<ChatItem>& items) {
                         QStringList texts;
                         for (const ChatItem& item : items)
                             texts << QString::fromStdString(item.text.value_or(""));
                         batches << texts;
                         rig.rec->events << "batch";
                     });
    const qsizetype seen = rig.rec->events.size();
    auto message = [](const char* text, double ts) {
        return Json {{"type", "message"}, {"cid", 2}, {"nickname", "n"}, {"text", text}, {"ts", ts}};
    };
    // All of it arrives while this thread does not look at its events: a
    // notice and a new "joined" part the messages around them.
    QVERIFY(rig.conn->send_msg(message("m1", 1)));
    QVERIFY(rig.conn->send_msg(message("m2", 2)));
    QVERIFY(rig.conn->send_msg(Json {{"type", "system"}, {"text", "s"}, {"ts", 3}}));
    QVERIFY(rig.conn->send_msg(message("m3", 4)));
    QVERIFY(rig.conn->send_msg(joined_msg(1, Json::array())));
    QVERIFY(rig.conn->send_msg(message("m4", 5)));
    // True once the worker has handled the whole burst. m1, m2, the notice and m3 are logged
    // first, then "joined" clears them, so a log holding m4 alone means that the last message has
    // been stored. The log follows the signals, so by then m4 has also been signalled.
    const auto logged_last = [&] {
        const Json rows = client_rows(*rig.client);
        return rows.size() == 1 && rows[0]["text"] == Json("m4");
    };
    // Sleeps in place of a QTRY macro. QTRY would run the event loop, deliver signals while the
    // burst is still arriving and so split the batches at random places. Polling the chat log
    // needs no events on this thread.
    QElapsedTimer waited;
    waited.start();
    while (!logged_last() && waited.elapsed() < NET_WAIT_MS)
        QThread::msleep(10);
    QVERIFY(logged_last());

    QTRY_COMPARE(rig.rec->events_since(seen),
                 QStringList({"message", "message", "batch", "system", "message", "batch", "joined", "history",
                              "message", "batch"}));
    // Messages that wait together come as one batch, but a batch must not cross another signal:
    // the notice closes {m1, m2}, the new "joined" closes {m3}, and m4 stands alone. Joining
    // batches across these points would show messages on the wrong side of a notice or of a
    // cleared view.
    QCOMPARE(batches, QList<QStringList>({{"m1", "m2"}, {"m3"}, {"m4"}}));
    QStringList each;
    for (const ChatItem& item : rig.rec->messages)
        each << QString::fromStdString(item.text.value_or(""));
    QCOMPARE(each, QStringList({"m1", "m2", "m3", "m4"}));
}

void TestClientScripted::notice_and_other_fields()
{
    Rig rig;
    QVERIFY(rig.joined());
    const QByteArray notice = u8(R"({"type": "system", "text": "小明 加入了群聊", "ts": 1700000000.5})").toUtf8();
    QVERIFY(rig.conn->send_body(notice));
    QTRY_COMPARE(rig.rec->systems.size(), 1);
    QCOMPARE(rig.rec->systems[0], ChatItem::from_json(*parse_json(notice.toStdString())));
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(1));
    Json rows = client_rows(*rig.client);
    QCOMPARE(rows[0]["kind"], Json("system"));
    // A notice has no sender, so both sender columns are null instead of empty or 0.
    QVERIFY(rows[0]["nickname"].is_null());
    QVERIFY(rows[0]["cid"].is_null());
    QCOMPARE(rows[0]["text"], Json(u8("小明 加入了群聊").toStdString()));
    QCOMPARE(rows[0]["ts"].get<double>(), 1700000000.5);

    // Booleans are stored as 1 and 0; an empty kind falls back to text; a
    // given kind is kept; a "ts" of null means now.
    QVERIFY(rig.conn->send_body(
            R"({"type": "message", "cid": 9, "nickname": false, "kind": "", "text": true, "ts": null})"));
    QVERIFY(rig.conn->send_body(
            R"({"type": "message", "cid": 9, "nickname": "n", "kind": "image", "image": "QUJD", "name": "a.png", "ts": 5})"));
    QTRY_COMPARE(rig.rec->messages.size(), 2);
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(3));
    rows = client_rows(*rig.client);
    QCOMPARE(rows[1]["kind"], Json("text"));
    // 1 and 0 as the text columns hold them.
    QCOMPARE(rows[1]["text"], Json("1"));
    QCOMPARE(rows[1]["nickname"], Json("0"));
    // The bound is the time of the notice above. A null "ts" stored as 0 or as null would fail
    // here; the current time passes.
    QVERIFY(rows[1]["ts"].get<double>() > 1700000000.0);
    QCOMPARE(rows[2]["kind"], Json("image"));
    QCOMPARE(rows[2]["image"], Json("QUJD"));
    QVERIFY(rows[2]["text"].is_null());
    // This row is last although its time, 5, is the smallest of the three: the rows come back in
    // the order stored, not sorted by time.
    QCOMPARE(rows[2]["ts"].get<double>(), 5.0);
    QCOMPARE(rig.rec->statuses(), QStringList({"connecting", "connected"}));
}

void TestClientScripted::avatar_and_unknown_messages_change_nothing()
{
    Rig rig;
    QVERIFY(rig.joined());
    const qsizetype seen = rig.rec->events.size();
    // None of the five bodies up to "chat" may cause a signal, a row or a disconnection: an avatar
    // change, an unknown type, no type, a type that is not a string, and a type meant for the
    // other direction.
    QVERIFY(rig.conn->send_body(R"({"type": "avatar", "cid": 2, "avatar": {"mode": "color"}})"));
    QVERIFY(rig.conn->send_body(R"({"type": "bogus", "text": "x"})"));
    QVERIFY(rig.conn->send_body(R"({"text": "no type"})"));
    QVERIFY(rig.conn->send_body(R"({"type": 5})"));
    QVERIFY(rig.conn->send_body(R"({"type": "chat", "text": "wrong way"})"));
    // Serves as an end marker. Messages are handled in order, so once this notice is seen the ones
    // before it have been dealt with, and its arrival shows that the connection survived them.
    QVERIFY(rig.conn->send_body(R"({"type": "system", "text": "after", "ts": 1.0})"));
    QTRY_COMPARE(rig.rec->events_since(seen), QStringList({"system"}));
    // The log follows the window; then nothing more comes into it.
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(1));
    QTest::qWait(100);
    QCOMPARE(client_rows(*rig.client).size(), std::size_t(1));
}

void TestClientScripted::message_before_joined_is_handled()
{
    Rig rig;
    QVERIFY(rig.up());
    // The server has not sent "joined" yet. Receiving does not depend on it, in contrast to chat
    // texts and images, which the client holds back until then.
    QVERIFY(rig.conn->send_body(R"({"type": "message", "cid": 2, "kind": "text", "text": "early", "ts": 1.0})"));
    QTRY_COMPARE(rig.rec->events, QStringList({"connecting", "connected", "message"}));
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(1));
}

void TestClientScripted::malformed_ends_connection_data()
{
    QTest::addColumn<QByteArray>("body");
    // Rows expected in the chat log after the connection has ended. History rows are stored one by
    // one without a rollback, so those ahead of the bad item remain.
    QTest::addColumn<int>("rows_kept");
    QTest::newRow("history a string") << QByteArray(R"({"type": "joined", "cid": 1, "history": "rows"})") << 0;
    QTest::newRow("history an object") << QByteArray(R"({"type": "joined", "cid": 1, "history": {"a": 1}})") << 0;
    QTest::newRow("history item not an object") << QByteArray(R"({"type": "joined", "cid": 1, "history": [1]})") << 0;
    // The first item is good and is kept; the second has an object as its text, which no text
    // column can take. The result is one row and no history signal.
    QTest::newRow("second item unstorable")
            << QByteArray(R"({"type": "joined", "cid": 1, "history": [{"kind": "text", "text": "ok", "ts": 1.0}, {"text": {"a": 1}}]})")
            << 1;
    // The third item would be storable, but handling stops at the 7 before it, so one row remains
    // and not two.
    QTest::newRow("second item not an object")
            << QByteArray(R"({"type": "joined", "cid": 1, "history": [{"kind": "text", "text": "ok", "ts": 1.0}, 7, {"text": "after"}]})")
            << 1;
    // Passes the member's own checks, but the chat log cannot bind it.
    QTest::newRow("third item refused by the log")
            << QByteArray(R"({"type": "joined", "cid": 1, "history": [{"text": "a", "ts": 1.0}, {"text": "b", "ts": 2.0}, {"cid": 18446744073709551615, "text": "c"}, {"text": "d"}]})")
            << 2;
    QTest::newRow("message text an object")
            << QByteArray(R"({"type": "message", "cid": 2, "kind": "text", "text": {"a": 1}, "ts": 1.0})") << 0;
    QTest::newRow("message kind an array")
            << QByteArray(R"({"type": "message", "cid": 2, "kind": ["text"], "text": "x", "ts": 1.0})") << 0;
    QTest::newRow("message cid an array") << QByteArray(R"({"type": "message", "cid": [], "text": "x"})") << 0;
    QTest::newRow("message nickname an object")
            << QByteArray(R"({"type": "message", "cid": 2, "nickname": {}, "text": "x"})") << 0;
    QTest::newRow("message ts an object") << QByteArray(R"({"type": "message", "cid": 2, "text": "x", "ts": {}})") << 0;
    QTest::newRow("message image an array") << QByteArray(R"({"type": "message", "kind": "image", "image": [1]})") << 0;
    QTest::newRow("system text an array") << QByteArray(R"({"type": "system", "text": ["x"], "ts": 1.0})") << 0;
    // The same number in a live message: nothing is stored, and the window is not shown a message
    // that the log cannot hold.
    QTest::newRow("cid beyond 64 bits") << QByteArray(R"({"type": "message", "cid": 18446744073709551615, "text": "x"})") << 0;
}

void TestClientScripted::malformed_ends_connection()
{
    QFETCH(QByteArray, body);
    QFETCH(int, rows_kept);
    Rig rig;
    QVERIFY(rig.up());
    QTRY_COMPARE(rig.rec->statuses(), QStringList({"connecting", "connected"}));
    QVERIFY(rig.conn->send_body(body));
    // The closing comes from the client: the test keeps its own end open, so the malformed body is
    // the sole reason for the connection to end.
    QVERIFY(rig.conn->wait_closed());
    QTRY_COMPARE(rig.rec->statuses(), QStringList({"connecting", "connected", "disconnected"}));
    // A rejected body must leave no trace in the window: the check comes before the signal, also
    // for a history whose first rows have already been written to the log.
    QVERIFY(!rig.rec->events.contains("message"));
    QVERIFY(!rig.rec->events.contains("system"));
    QVERIFY(!rig.rec->events.contains("history"));
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(rows_kept));

    // A new attempt after the pause, with a new join.
    QVERIFY(rig.accept());
    QCOMPARE(parse_json(rig.join_body.toStdString())->at("type"), Json("join"));
    QTRY_COMPARE(rig.rec->statuses(),
                 QStringList({"connecting", "connected", "disconnected", "connecting", "connected"}));
}

void TestClientScripted::send_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent");
    QTest::newRow("word in blanks") << "  word \t\n" << "word";
    // Trimming follows Unicode blanks: U+3000 and U+00A0 go from the front, U+2029 and U+0085 from
    // the end. The plain space between the two words is inside the text and stays.
    QTest::newRow("wide blanks") << u8("\u3000\u00A0词 语\u2029\u0085") << u8("词 语");
    QTest::newRow("inner line breaks stay") << "a\n\nb" << "a\n\nb";
    QTest::newRow("astral") << u8(" \U0001F600 ") << u8("\U0001F600");
    // U+200B has no width but is not white space by Unicode's definition, so it counts as content
    // and is sent.
    QTest::newRow("zero width space is text") << u8("\u200B") << u8("\u200B");
    // An empty expected text means that no frame may go out. The control character U+001F counts
    // as a blank here, like the carriage return and the line feed.
    QTest::newRow("blanks only") << u8(" \u3000\u001F\r\n") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestClientScripted::send_text()
{
    QFETCH(QString, text);
    QFETCH(QString, sent);
    Rig rig;
    QVERIFY(rig.joined());
    rig.client->send_text(text);
    if (sent.isEmpty()) {
        QVERIFY(rig.conn->silent_for(300));
        return;
    }
    Json expected = Json::object();
    expected["type"] = "chat";
    expected["text"] = sent.toStdString();
    QCOMPARE(rig.conn->read_body(), std::optional<QByteArray>(bytes(to_line(expected))));
}

void TestClientScripted::send_without_connection_waits_for_joined()
{
    Rig rig;
    QVERIFY(rig.make());
    // Before start, and so before any connection: kept for later.
    rig.client->send_text("early");
    rig.client->send_image("QUJD");
    // Both calls are queued, and the count is known at once, without a worker or a connection.
    QCOMPARE(rig.client->pending_count(), std::size_t(2));
    rig.client->start();
    QVERIFY(rig.accept());
    // Nothing but the join frame until the member has joined.
    QVERIFY(rig.conn->silent_for(300));
    QVERIFY(rig.conn->send_msg(joined_msg(1, Json::array())));
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json{{"type", "chat"}, {"text", "early"}}));
    QCOMPARE(rig.conn->read_json(),
             std::optional<Json>(Json{{"type", "image"}, {"data", "QUJD"}, {"name", "image"}}));

    // Being written to the socket does not take a text or an image off the queue. The first two
    // were sent on this connection but not confirmed by a relayed message, so they are still held
    // when the client stops.
    rig.client->stop();
    QVERIFY(rig.conn->wait_closed());
    rig.client->send_text("late");
    rig.client->send_image("QUJD", "x.png");
    // Sending while stopped adds to the queue but must not open a connection by itself.
    QVERIFY(!rig.listener.accept_one(300));
    // Neither of the first two came back relayed, and the new connection's
    // history does not hold them: all four go again, in order.
    rig.client->start();
    QVERIFY(rig.accept());
    QVERIFY(rig.conn->send_msg(joined_msg(2, Json::array())));
    QStringList texts;
    for (int i = 0; i < 4; ++i) {
        const std::optional<Json> frame = rig.conn->read_json();
        QVERIFY(frame);
        texts << QString::fromStdString(to_line(*frame));
    }
    QCOMPARE(texts, QStringList({R"({"type": "chat", "text": "early"})",
                                 R"({"type": "image", "data": "QUJD", "name": "image"})",
                                 R"({"type": "chat", "text": "late"})",
                                 R"({"type": "image", "data": "QUJD", "name": "x.png"})"}));
}

void TestClientScripted::join_frame_comes_before_any_other()
{
    // Texts sent while the worker connects wait for "joined"; none may
    // come before the join frame, and all come in order.
    Rig rig;
    QVERIFY(rig.make());
    rig.client->start();
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    // Races send_text() against the connecting worker. processEvents() is needed for "connected"
    // to reach the recorder and end the loop. The connection can complete before accept() is
    // called below, because the listening socket's backlog takes it.
    while (!rig.rec->events.contains("connected") && clock.elapsed() < NET_WAIT_MS) {
        rig.client->send_text(QStringLiteral("race %1").arg(sent));
        ++sent;
        QCoreApplication::processEvents();
    }
    for (int i = 0; i < 50; ++i)
        rig.client->send_text(QStringLiteral("after %1").arg(i));
    QVERIFY(rig.accept());
    QCOMPARE(parse_json(rig.join_body.toStdString())->at("type"), Json("join"));
    // Even after "connected" and the join frame, the queued texts stay back until the server
    // answers with "joined".
    QVERIFY(rig.conn->silent_for(200));
    QVERIFY(rig.conn->send_msg(joined_msg(1, Json::array())));
    // The order of the calls is kept across the change of state: first every text of the race, 0
    // to sent - 1, then the 50 sent after "connected".
    for (int i = 0; i < sent; ++i) {
        const std::optional<Json> frame = rig.conn->read_json();
        QVERIFY(frame);
        QCOMPARE(frame->at("text"), Json(QStringLiteral("race %1").arg(i).toStdString()));
    }
    for (int i = 0; i < 50; ++i) {
        const std::optional<Json> frame = rig.conn->read_json();
        QVERIFY(frame);
        QCOMPARE(frame->at("text"), Json(QStringLiteral("after %1").arg(i).toStdString()));
    }
    // Guards the test itself: with no text sent during the race, the loop above would have checked
    // nothing.
    QVERIFY(sent > 0);
}

void TestClientScripted::send_image()
{
    Rig rig;
    QVERIFY(rig.joined());
    // An empty image is dropped without a frame, like a text of blanks.
    rig.client->send_image(QString());
    QVERIFY(rig.conn->silent_for(200));
    rig.client->send_image("iVBORw0KGgo=");
    QCOMPARE(rig.conn->read_body(),
             std::optional<QByteArray>(R"({"type": "image", "data": "iVBORw0KGgo=", "name": "image"})"));
    // The name goes out unchanged: the server cuts it.
    const QString name = QString(70, QChar(0x56FE)) + " .png";
    rig.client->send_image("QUJD", name);
    const std::optional<Json> frame = rig.conn->read_json();
    QVERIFY(frame);
    QCOMPARE(frame->at("name"), Json(name.toStdString()));
}

void TestClientScripted::update_avatar()
{
    Json red = Json::object();
    red["mode"] = "color";
    red["color"] = "#E53935";
    red["image"] = "";

    Rig rig;
    QVERIFY(rig.make());
    // Without connection nothing is sent; the next join carries it.
    rig.client->update_avatar(red);
    QCOMPARE(rig.client->avatar(), red);
    rig.client->start();
    QVERIFY(rig.accept());
    QCOMPARE(parse_json(rig.join_body.toStdString())->at("avatar"), red);
    // Waits until the client reports its connection, so that the update below goes out as a frame
    // of its own instead of in the next join.
    QTRY_COMPARE(rig.rec->statuses(), QStringList({"connecting", "connected"}));

    // A value that is not an object is replaced by the default avatar, both in the frame and in
    // the getter. No "joined" has been sent here, so an avatar change does not wait for it as
    // texts and images do.
    rig.client->update_avatar(Json::array({1, 2}));
    QCOMPARE(rig.conn->read_body(),
             std::optional<QByteArray>(
                     R"({"type": "avatar", "avatar": {"mode": "auto", "color": "#1565C0", "image": ""}})"));
    QCOMPARE(rig.client->avatar(), default_avatar());

    rig.client->update_avatar(red);
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json{{"type", "avatar"}, {"avatar", red}}));
    QVERIFY(rig.conn->silent_for(200));
}

void TestClientScripted::stalled_server_ends_the_connection()
{
    // A server that stops reading: the sending window must get its thread
    // back, and the connection, which may now hold half a frame, is
    // replaced by a new one.
    Rig rig;
    QVERIFY(rig.make());
    // Shortens the limit on a blocked write, so the test need not sit through the normal one. It
    // is set before start() so that the first connection already uses it.
    rig.client->set_write_timeout(std::chrono::milliseconds(300));
    rig.client->start();
    QVERIFY(rig.accept());
    // With little room on the receiving side, the unread data soon fills the buffers at both ends,
    // and the client's write blocks.
    rig.conn->set_small_receive_buffer();
    QVERIFY(rig.conn->send_msg(joined_msg(1, Json::array())));
    QTRY_COMPARE(rig.rec->events, QStringList({"connecting", "connected", "joined", "history"}));
    const QString big(8 * 1024 * 1024, QLatin1Char('A'));
    // Each image is 8 MiB of text, so up to four give 32 MiB, which the server leaves unread. The
    // loop ends early once the loss is seen; qWait() runs the event loop so that "disconnected"
    // can be recorded.
    for (int i = 0; i < 4 && !rig.rec->events.contains("disconnected"); ++i) {
        rig.client->send_image(big);
        QTest::qWait(100);
    }
    QTRY_COMPARE(rig.rec->statuses(), QStringList({"connecting", "connected", "disconnected"}));
    // Keeps the stalled connection alive, since accept() would otherwise destroy it. The new
    // connection must come while the old one is still open and unread at the server's end.
    std::unique_ptr<RawFrameConn> stalled = std::move(rig.conn);
    QVERIFY(rig.accept());
    QTRY_COMPARE(rig.rec->statuses(),
                 QStringList({"connecting", "connected", "disconnected", "connecting", "connected"}));
    QCOMPARE(parse_json(rig.join_body.toStdString())->at("type"), Json("join"));
}

void TestClientScripted::stop_while_connected_emits_nothing_more()
{
    Rig rig;
    QVERIFY(rig.joined());
    const qsizetype seen = rig.rec->events.size();
    rig.client->stop();
    QVERIFY(rig.conn->wait_closed());
    QVERIFY(!rig.listener.accept_one(300));
    // Gives signals still queued by the worker a chance to be delivered. A stop asked for by the
    // user is silent: not even "disconnected" may follow.
    QTest::qWait(200);
    QCOMPARE(rig.rec->events.size(), seen);
}

void TestClientScripted::stop_then_start_leaves_one_connection()
{
    Rig rig;
    QVERIFY(rig.joined());
    // Moved out because accept() replaces conn. The test must hold the first connection itself to
    // see the client close it.
    std::unique_ptr<RawFrameConn> first = std::move(rig.conn);
    QTest::qWait(50);
    const qsizetype seen = rig.rec->events.size();

    // No wait between the two calls: the worker of the first run may still be ending when the
    // second run begins. Its leftovers must not mix with the new run's signals.
    rig.client->stop();
    rig.client->start();
    QVERIFY(rig.accept());
    QVERIFY(first->wait_closed());
    // No "disconnected" comes first: the ended run stays silent, and the window sees just the new
    // run's statuses.
    QTRY_COMPARE(rig.rec->events_since(seen), QStringList({"connecting", "connected"}));
    QVERIFY(!rig.listener.accept_one(500));
    QVERIFY(rig.conn->send_msg(joined_msg(2, Json::array())));
    QTRY_COMPARE(rig.rec->events_since(seen), QStringList({"connecting", "connected", "joined", "history"}));
    QVERIFY(rig.conn->silent_for(200));
    QCOMPARE(rig.rec->events_since(seen).size(), 4);
}

void TestClientScripted::reconnects_after_lost_server()
{
    Rig rig;
    const Json history = Json::array({history_row(1, 1, "a", "kept", 10.0)});
    QVERIFY(rig.joined(history));
    const qsizetype lost = rig.rec->events.size();
    rig.conn->close();
    QTRY_COMPARE(rig.rec->events_since(lost), QStringList({"disconnected"}));
    // The timeout is raised to 6000 ms because the pause before a new attempt uses up much of the
    // macro's usual 5 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(rig.rec->events_since(lost), QStringList({"disconnected", "connecting", "connected"}),
                              6000);
    // The pause between the loss and the next attempt, measured loosely.
    const qint64 pause = rig.rec->ms_between(lost, lost + 1);
    QVERIFY2(pause >= 2500 && pause <= 4500, qPrintable(QString::number(pause)));

    QVERIFY(rig.accept());
    QVERIFY(rig.conn->send_msg(joined_msg(2, history)));
    QTRY_COMPARE(rig.rec->events_since(lost),
                 QStringList({"disconnected", "connecting", "connected", "joined", "history"}));
    QCOMPARE(rig.rec->joined.last()["cid"], Json(2));
    QCOMPARE(rig.rec->histories.last(), items_of(history));
    // The same history has now been delivered twice, yet there is one row: the second "joined"
    // cleared the log before storing it again.
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(1));
}

void TestClientScripted::refused_address_retries()
{
    QTemporaryDir dir;
    // Nothing listens on this port, so each attempt is refused and no "connected" appears between
    // "connecting" and "disconnected".
    const std::uint16_t port = free_tcp_port();
    std::unique_ptr<ChatClient> client = make_client(dir, port);
    QVERIFY(client);
    ClientRecorder rec(client.get());
    // Locals die in reverse order, so rec would go before client while the worker may still be
    // signalling. Declared last, the guard runs first and ends the client while its recorder and
    // its directory still exist, also when a failed check returns early.
    const auto end = qScopeGuard([&] { client.reset(); });
    client->start();
    QTRY_COMPARE_WITH_TIMEOUT(rec.events,
                              QStringList({"connecting", "disconnected", "connecting", "disconnected"}), 8000);
    // Events 1 and 2 are the first "disconnected" and the second "connecting": a refused attempt
    // is followed by the same pause as a lost connection.
    const qint64 pause = rec.ms_between(1, 2);
    QVERIFY2(pause >= 2500 && pause <= 4500, qPrintable(QString::number(pause)));
    client->stop();
    const qsizetype seen = rec.events.size();
    QTest::qWait(3500);   // longer than the pause: proves nothing more comes
    QCOMPARE(rec.events.size(), seen);
}

void TestClientScripted::start_after_stop_while_waiting_connects_at_once()
{
    Rig rig;
    const std::uint16_t port = free_tcp_port();
    QVERIFY(rig.dir.isValid());
    // The client is built by hand instead of through rig.make(), because its port must stay
    // without a listener until the first attempt has failed.
    rig.client = make_client(rig.dir, port);
    QVERIFY(rig.client);
    rig.rec = std::make_unique<ClientRecorder>(rig.client.get());
    rig.client->start();
    QTRY_COMPARE(rig.rec->events, QStringList({"connecting", "disconnected"}));

    // The paused worker of the ended run must neither connect nor speak.
    rig.client->stop();
    // The listener opens on the very port the client already has, after stop() and before start(),
    // so the next attempt can succeed.
    QVERIFY(rig.listener.listen(port));
    rig.client->start();
    // The limit of 2000 ms is the point of the check: it lies below 2500 ms, the shortest pause
    // the other tests accept, so a start() that waited out the old pause would fail.
    QTRY_COMPARE_WITH_TIMEOUT(rig.rec->events, QStringList({"connecting", "disconnected", "connecting", "connected"}),
                              2000);
    QVERIFY(rig.accept());
    // Listens for longer than the pause, so a worker left over from the first run would wake up
    // within this time and be caught connecting.
    QVERIFY(!rig.listener.accept_one(3500));
    QCOMPARE(rig.rec->events.size(), 4);
}

void TestClientScripted::destroying_client_while_working_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("reading") << "reading";
    QTest::newRow("writing history") << "history";
    QTest::newRow("waiting") << "waiting";
}

void TestClientScripted::destroying_client_while_working()
{
    QFETCH(QString, state);
    Rig rig;
    if (state == "waiting") {
        QVERIFY(rig.dir.isValid());
        rig.client = make_client(rig.dir, free_tcp_port());
        QVERIFY(rig.client);
        rig.rec = std::make_unique<ClientRecorder>(rig.client.get());
        rig.client->start();
        QTRY_COMPARE(rig.rec->events, QStringList({"connecting", "disconnected"}));
        // Destroys the client while its worker sits in the pause between attempts. The recorder
        // outlives it and must still hold two events after more than the length of that pause.
        rig.client.reset();
        QTest::qWait(3500);
        QCOMPARE(rig.rec->events.size(), 2);
        return;
    }
    QVERIFY(rig.up());
    QTRY_COMPARE(rig.rec->statuses(), QStringList({"connecting", "connected"}));
    if (state == "history") {
        Json history = Json::array();
        // 200 rows of 1000 characters give the worker enough to store that the client is likely to
        // be destroyed in the middle of it.
        for (int i = 0; i < 200; ++i)
            history.push_back(history_row(i + 1, 1, "a", std::string(1000, 'x'), i));
        QVERIFY(rig.conn->send_msg(joined_msg(1, history)));
        // Queued behind the history as a probe: a worker that carried on after the client was gone
        // would go on to announce this notice.
        QVERIFY(rig.conn->send_body(R"({"type": "system", "text": "after", "ts": 1.0})"));
    }
    // A second owner of the chat log, taken before the client goes. It keeps the database object
    // alive past reset(), so it can be queried afterwards.
    const std::shared_ptr<ChatDB> db = rig.client->db();
    rig.client.reset();
    // The worker ends by itself and closes its connection; its chat log
    // stays usable by whoever still holds it.
    QVERIFY(rig.conn->wait_closed());
    QTest::qWait(100);
    QVERIFY(db->recent("default").has_value());
    QVERIFY(!rig.rec->events.contains("system"));
}

// Supplies main() with a QCoreApplication: the signals need an event loop, but no display is
// required. The .moc include below is needed because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestClientScripted)
#include "tst_client_scripted.moc"
