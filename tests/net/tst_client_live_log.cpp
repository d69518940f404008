// The member's log of live messages, written in groups behind the window:
// a burst ends in the log with the rows, ids and values that writing each
// message on its own gives, in the order the messages came, around every
// bound of a group and around a "joined" that rewrites the log.

#include "network/client.h"
#include "storage/db.h"
#include "support/client_support.h"
#include "support/net_support.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// One client joined to a host played by hand, with an empty history.
struct Rig : ClientRig {
    bool joined()
    {
        if (!make())
            return false;
        client->start();
        conn = listener.accept_one();
        if (!conn || !conn->read_type("join") || !conn->send_msg(joined_msg(1, Json::array())))
            return false;
        return QTest::qWaitFor([&] { return rec->events.contains("history"); }, NET_WAIT_MS);
    }
};

// The i-th live message of a burst: texts (Chinese, astral, without a
// kind, a boolean), pictures and notices, every one with its own time.
Json live_message(int i, int picture_bytes)
{
    const double ts = 1700000000.0 + i * 0.25;
    switch (i % 6) {
    case 0:
        return Json {{"type", "message"}, {"cid", 2}, {"nickname", "小明"}, {"kind", "text"},
                     {"text", "第 " + std::to_string(i) + " 条 \U0001F600"}, {"ts", ts}, {"avatar", default_avatar()}};
    case 1:
        return Json {{"type", "system"}, {"text", "成员 " + std::to_string(i) + " 加入了群聊"}, {"ts", ts}};
    case 2:
        return Json {{"type", "message"}, {"cid", 3}, {"nickname", "b"}, {"text", "no kind " + std::to_string(i)},
                     {"ts", ts}};
    case 3:
        return Json {{"type", "message"}, {"cid", 4}, {"nickname", "c"}, {"kind", "image"},
                     {"image", std::string(std::size_t(picture_bytes), 'Q')}, {"name", "p.png"}, {"ts", ts}};
    case 4:
        return Json {{"type", "message"}, {"cid", 1}, {"nickname", false}, {"kind", "text"}, {"text", true},
                     {"ts", ts}};
    default:
        return Json {{"type", "message"}, {"cid", 5}, {"nickname", "d"}, {"kind", "emoji"}, {"text", "x"},
                     {"ts", std::int64_t(1700000000) + i}};
    }
}

// The row writing `msg` on its own gives, built from the message by hand.
NewRow reference_row(const Json& msg)
{
    const auto column = [&](const char* key) -> Json {
        if (!msg.contains(key))
            return nullptr;
        const Json& v = msg.at(key);
        return v.is_boolean() ? Json(v.get<bool>() ? 1 : 0) : v;
    };
    NewRow row;
    row.room = "default";
    row.kind = msg.contains("kind") ? msg.at("kind").get<std::string>()
                                    : (msg.at("type") == Json("system") ? "system" : "text");
    row.nickname = column("nickname");
    row.text = column("text");
    row.image = column("image");
    row.ts = column("ts");
    row.cid = column("cid");
    return row;
}

// Every row of a log of one message at a time, as a fresh log holds them.
Json reference_rows(const QTemporaryDir& dir, const std::vector<Json>& messages)
{
    const std::shared_ptr<ChatDB> db = ChatDB::open(dir.filePath("reference.db").toStdString());
    if (!db)
        return Json();
    for (const Json& msg : messages)
        if (!db->add(reference_row(msg)))
            return Json();
    return db->recent("default", 100000).value_or(Json());
}

QByteArray frames_of(const std::vector<Json>& messages)
{
    QByteArray all;
    for (const Json& msg : messages) {
        const std::string body = to_line(msg);
        all += frame_bytes(QByteArray(body.data(), qsizetype(body.size())));
    }
    return all;
}

} // namespace

class TestClientLiveLog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void burst_is_logged_as_one_by_one_data();
    void burst_is_logged_as_one_by_one();
    void rows_before_joined_are_written_before_it_rewrites();
    void rows_come_after_the_window_has_them();
};

void TestClientLiveLog::initTestCase()
{
    static QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
}

void TestClientLiveLog::burst_is_logged_as_one_by_one_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("picture_bytes");
    QTest::newRow("one") << 1 << 8;
    // A group holds 256 rows at most.
    QTest::newRow("255") << 255 << 8;
    QTest::newRow("256") << 256 << 8;
    QTest::newRow("257") << 257 << 8;
    QTest::newRow("1,000") << 1000 << 8;
    // ... and 8 MB of texts and pictures.
    QTest::newRow("pictures past the bytes") << 24 << (3 << 20);
}

void TestClientLiveLog::burst_is_logged_as_one_by_one()
{
    QFETCH(int, count);
    QFETCH(int, picture_bytes);
    Rig rig;
    QVERIFY(rig.joined());
    std::vector<Json> messages;
    for (int i = 0; i < count; ++i)
        messages.push_back(live_message(i, picture_bytes));
    // Sent at once: most of it is waiting in the reader together.
    QVERIFY(rig.conn->send_raw(frames_of(messages)));
    const auto window_has = [&] { return rig.rec->messages.size() + rig.rec->systems.size(); };
    QTRY_COMPARE_WITH_TIMEOUT(window_has(), qsizetype(count), 4 * NET_WAIT_MS);
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(count));

    const Json expected = reference_rows(rig.dir, messages);
    QCOMPARE(expected.size(), std::size_t(count));
    const Json rows = client_rows(*rig.client);
    for (int i = 0; i < count; ++i)
        QCOMPARE(rows[std::size_t(i)], expected[std::size_t(i)]);
    QCOMPARE(rig.rec->statuses(), QStringList({"connecting", "connected"}));
}

void TestClientLiveLog::rows_before_joined_are_written_before_it_rewrites()
{
    Rig rig;
    QVERIFY(rig.joined());
    const std::vector<Json> before {live_message(0, 8), live_message(1, 8), live_message(2, 8)};
    const Json history = Json::array({history_row(7, 2, "a", "kept", 5.0)});
    const std::vector<Json> after {live_message(3, 8), live_message(4, 8)};
    QByteArray all = frames_of(before);
    const std::string joined = to_line(joined_msg(1, history));
    all += frame_bytes(QByteArray(joined.data(), qsizetype(joined.size())));
    all += frames_of(after);
    const qsizetype seen = rig.rec->events.size();
    QVERIFY(rig.conn->send_raw(all));
    QTRY_COMPARE(rig.rec->events_since(seen),
                 QStringList({"message", "system", "message", "joined", "history", "message", "message"}));
    // The log is the history and what came after it; the messages before
    // it were written first and cleared by it, not added after it. (The
    // three rows before it are in the log for a moment too.)
    const auto rewritten = [&] {
        Json rows = client_rows(*rig.client);
        return rows.is_array() && rows.size() == 3 && rows[0]["text"] == Json("kept") ? rows : Json();
    };
    Json rows;
    QTRY_VERIFY((rows = rewritten(), !rows.is_null()));
    QCOMPARE(rows[1]["image"], after[0]["image"]);
    QCOMPARE(rows[2]["text"], Json("1"));
    QVERIFY(rows[0]["id"].get<std::int64_t>() > std::int64_t(before.size()));
    QVERIFY(rows[1]["id"].get<std::int64_t>() > rows[0]["id"].get<std::int64_t>());
}

void TestClientLiveLog::rows_come_after_the_window_has_them()
{
    // The host's own messages come back settled: the delivered event for
    // the outbox item precedes the message, as before.
    Rig rig;
    QVERIFY(rig.joined());
    QList<qulonglong> delivered;
    QObject::connect(rig.client.get(), &ChatClient::pending_delivered, rig.rec.get(),
                     [&](qulonglong id) {
                         delivered << id;
                         rig.rec->events << "delivered";
                     });
    rig.client->send_text(QStringLiteral("mine"));
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json {{"type", "chat"}, {"text", "mine"}}));
    const qsizetype seen = rig.rec->events.size();
    std::vector<Json> burst {live_message(0, 8)};
    burst.push_back(Json {{"type", "message"}, {"cid", 1}, {"nickname", "tester"}, {"kind", "text"},
                          {"text", "mine"}, {"ts", 1700000100.0}});
    burst.push_back(live_message(1, 8));
    QVERIFY(rig.conn->send_raw(frames_of(burst)));
    QTRY_COMPARE(rig.rec->events_since(seen), QStringList({"message", "delivered", "message", "system"}));
    QCOMPARE(delivered.size(), 1);
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(3));
    QCOMPARE(client_rows(*rig.client), reference_rows(rig.dir, burst));
}

QTEST_GUILESS_MAIN(TestClientLiveLog)
#include "tst_client_live_log.moc"
