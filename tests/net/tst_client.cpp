// ChatClient against the real group server on 127.0.0.1, port 0: joining,
// the history mirror, the road of a text, notices between two members and
// a reconnect by stop and start.

#include "network/client.h"
#include "platform/worker_set.h"
#include "storage/db.h"
#include "support/client_support.h"
#include "support/net_support.h"
#include "tst_server_fixture.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Gives a literal's bytes unchanged as a std::string, so Chinese text can be compared with the
// strings inside Json. It relies on the literals being compiled as UTF-8.
std::string u8(const char* text)
{
    return text;
}

// A member of the fixture's group with its own log and recorder. The
// recorder outlives the client, so no connection is removed while the
// worker emits.
struct Member {
    // Declared before the client so that implicit destruction, which runs in reverse order, would
    // also end the client first. Keep this order if members are added.
    std::unique_ptr<ClientRecorder> rec;
    std::unique_ptr<ChatClient> client;

    bool make(const QTemporaryDir& dir, std::uint16_t port, const QString& nickname)
    {
        // The log is named after the nickname, so members that share one directory, such as "a"
        // and "b", write to "a.db" and "b.db". Assigning the client before the recorder also means
        // a second call would end the old client while its recorder still exists.
        client = make_client(dir, port, nickname, QStringLiteral("default"), nullptr,
                             nickname + QStringLiteral(".db"));
        if (!client)
            return false;
        // Connected before anything is started, so the recorder also catches the first
        // "connecting". The client is left idle for callers that check the whole sequence.
        rec = std::make_unique<ClientRecorder>(client.get());
        return true;
    }
    // Started and joined, history delivered.
    bool join(const QTemporaryDir& dir, std::uint16_t port, const QString& nickname)
    {
        if (!make(dir, port, nickname))
            return false;
        client->start();
        // "history" is the last event of a join, after "connecting", "connected" and "joined". The
        // log is written after that event, so callers that read rows still have to wait for them.
        // False on a timeout.
        return QTest::qWaitFor([&] { return rec->events.contains("history"); }, NET_WAIT_MS);
    }
    // The id of the latest join, since a rejoin brings a new one; null before the first. Save it
    // beforehand to compare across a restart.
    Json own_cid() const { return rec->joined.isEmpty() ? Json() : rec->joined.last()["cid"]; }
    ~Member() { client.reset(); }
};

// A row for the server's log with neither text nor image, which the caller fills in to suit the
// kind. The avatar is set explicitly so that the server's history has a non-null one to contrast
// with the member's log.
NewRow server_row(const std::string& kind, const std::string& nickname, int cid)
{
    NewRow row;
    row.room = std::string(DEFAULT_ROOM);
    row.kind = kind;
    row.nickname = nickname;
    row.cid = cid;
    Json avatar = default_avatar();
    avatar["color"] = "#E53935";
    row.avatar = avatar;
    return row;
}

} // namespace

class TestClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void joins_and_mirrors_the_history();
    void own_text_and_picture_come_back();
    void notices_and_relays_between_members();
    void stop_then_start_rejoins_once();
    void workers_are_joined_by_their_owner_data();
    void workers_are_joined_by_their_owner();

private:
    QTemporaryDir _home;
};

void TestClient::initTestCase()
{
    // Points the data home at a temporary directory before any case runs, so that nothing looked
    // up below it touches the user's own files.
    qputenv("XDG_DATA_HOME", QFile::encodeName(_home.path()));
}

void TestClient::joins_and_mirrors_the_history()
{
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    NewRow text = server_row("text", u8("小明"), 1);
    text.text = u8("你好\n\"世界\"");
    // Written straight into the server's log before anyone connects, so the history holds exactly
    // these two rows and no notice of an arrival.
    QVERIFY(fx.server->db()->add(text));
    NewRow image = server_row("image", "b", 2);
    image.image = "iVBORw0KGgo=";
    QVERIFY(fx.server->db()->add(image));
    const Json server_history = fx.history();
    QCOMPARE(server_history.size(), std::size_t(2));

    QTemporaryDir dir;
    Member m;
    // The blanks around the nickname are deliberate: they show which side trims it.
    QVERIFY(m.make(dir, fx.port(), QString::fromUtf8(" 小明 ")));
    m.client->start();
    QTRY_COMPARE(m.rec->events, QStringList({"connecting", "connected", "joined", "history"}));
    QVERIFY(m.rec->delivered_on_own_thread);
    const Json joined = m.rec->joined[0];
    QCOMPARE(joined["type"], Json("joined"));
    QVERIFY(joined["cid"].get<int>() >= 1);
    QCOMPARE(joined["nickname"], Json(u8("小明")));   // the server trims; the client does not
    QCOMPARE(m.client->nickname(), QString::fromUtf8(" 小明 "));
    QCOMPARE(m.rec->histories[0], items_of(server_history));

    // The window has the history first; the log follows.
    QTRY_COMPARE(client_rows(*m.client).size(), std::size_t(2));
    const Json rows = client_rows(*m.client);
    QCOMPARE(rows.size(), std::size_t(2));
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& mine = rows[i];
        const Json& theirs = server_history[i];
        QCOMPARE(mine["room"], Json("default"));
        QCOMPARE(mine["cid"], theirs["cid"]);
        QCOMPARE(mine["nickname"], theirs["nickname"]);
        QCOMPARE(mine["kind"], theirs["kind"]);
        QCOMPARE(mine["text"], theirs["text"]);
        QCOMPARE(mine["image"], theirs["image"]);
        // The mirrored row keeps the server's time, not the time at which it was copied.
        QCOMPARE(mine["ts"], theirs["ts"]);
        // The log stores no avatar for a mirrored row, although the history it came from carries
        // one.
        QVERIFY(mine["avatar"].is_null());
        QVERIFY(!theirs["avatar"].is_null());
    }
}

void TestClient::own_text_and_picture_come_back()
{
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    QTemporaryDir dir;
    Member m;
    QVERIFY(m.join(dir, fx.port(), QStringLiteral("me")));

    // Two leading spaces and a trailing ideographic space (U+3000) must go, while the space before
    // the emoji stays. This also covers trimming beyond ASCII blanks.
    m.client->send_text(QString::fromUtf8("  你好 \U0001F600\u3000"));
    QTRY_COMPARE(m.rec->messages.size(), 1);
    const Json msg = m.rec->messages[0].to_json();
    QCOMPARE(msg["text"], Json(u8("你好 \U0001F600")));
    QCOMPARE(msg["cid"], m.own_cid());
    QCOMPARE(msg["nickname"], Json("me"));
    QCOMPARE(msg["kind"], Json("text"));

    m.client->send_image(QStringLiteral("iVBORw0KGgo="), QStringLiteral("cat.png"));
    QTRY_COMPARE(m.rec->messages.size(), 2);
    QCOMPARE(m.rec->messages[1].to_json()["kind"], Json("image"));
    QCOMPARE(m.rec->messages[1].to_json()["image"], Json("iVBORw0KGgo="));
    QCOMPARE(m.rec->messages[1].to_json()["name"], Json("cat.png"));

    // The window has the messages first; the log follows.
    QTRY_COMPARE(client_rows(*m.client).size(), std::size_t(2));
    const Json rows = client_rows(*m.client);
    QCOMPARE(rows[0]["text"], msg["text"]);
    QCOMPARE(rows[0]["ts"], msg["ts"]);
    QCOMPARE(rows[0]["cid"], msg["cid"]);
    QCOMPARE(rows[1]["image"], Json("iVBORw0KGgo="));
    QCOMPARE(fx.history().size(), std::size_t(2));
    // Still only the two statuses of the first join: neither message cost the connection.
    QCOMPARE(m.rec->statuses(), QStringList({"connecting", "connected"}));
}

void TestClient::notices_and_relays_between_members()
{
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    QTemporaryDir dir;
    Member a;
    QVERIFY(a.join(dir, fx.port(), QStringLiteral("a")));
    Member b;
    QVERIFY(b.join(dir, fx.port(), QStringLiteral("b")));

    QTRY_COMPARE(a.rec->systems.size(), 1);
    QCOMPARE(a.rec->systems[0].to_json()["text"], Json(u8("b 加入了群聊")));
    // The group had no history when a joined, so the single row is the notice about b.
    QTRY_COMPARE(client_rows(*a.client).size(), std::size_t(1));
    Json rows = client_rows(*a.client);
    QCOMPARE(rows[0]["kind"], Json("system"));
    // A notice belongs to no member, so its row has neither nickname nor id.
    QVERIFY(rows[0]["nickname"].is_null());
    QVERIFY(rows[0]["cid"].is_null());
    QCOMPARE(rows[0]["ts"], a.rec->systems[0].to_json()["ts"]);

    b.client->send_text(QStringLiteral("hello"));
    QTRY_COMPARE(a.rec->messages.size(), 1);
    QCOMPARE(a.rec->messages[0].to_json()["cid"], b.own_cid());

    // An avatar change reaches a as an "avatar" message, which emits nothing.
    const qsizetype seen = a.rec->events.size();
    Json red = default_avatar();
    red["mode"] = "color";
    red["color"] = "#E53935";
    b.client->update_avatar(red);
    // The text serves as a marker: it follows the avatar change on the same connection, so once it
    // arrives the change has been handled too. A lone "message" since `seen` then proves that the
    // change emitted nothing, without waiting a fixed time.
    b.client->send_text(QStringLiteral("after"));
    QTRY_COMPARE(a.rec->events_since(seen), QStringList({"message"}));
    QCOMPARE(a.rec->messages[1].to_json()["avatar"], red);

    b.client->stop();
    QTRY_COMPARE(a.rec->systems.size(), 2);
    QCOMPARE(a.rec->systems[1].to_json()["text"], Json(u8("b 离开了群聊")));
    // The arrival, "hello", "after" and the departure; the avatar change leaves no row.
    QTRY_COMPARE(client_rows(*a.client).size(), std::size_t(4));
}

void TestClient::stop_then_start_rejoins_once()
{
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    QTemporaryDir dir;
    Member a;
    QVERIFY(a.join(dir, fx.port(), QStringLiteral("a")));
    a.client->send_text(QStringLiteral("kept"));
    QTRY_COMPARE(a.rec->messages.size(), 1);
    Member watcher;
    QVERIFY(watcher.join(dir, fx.port(), QStringLiteral("w")));
    // Waits for the watcher's arrival notice before `seen` is taken, or it could be counted among
    // the events of the rejoin.
    QTRY_COMPARE(a.rec->systems.size(), 1);

    const Json first_cid = a.own_cid();
    const qsizetype seen = a.rec->events.size();
    a.client->stop();
    a.client->start();
    // The server may handle the new connection's "join" before it notices
    // that the old one ended; then the old connection's departure notice
    // reaches the new one too, and the watcher hears the arrival first.
    const auto without_notices = [&] {
        QStringList events = a.rec->events_since(seen);
        events.removeAll(QStringLiteral("system"));
        return events;
    };
    const QStringList rejoin {"connecting", "connected", "joined", "history"};
    QTRY_COMPARE(without_notices(), rejoin);
    QVERIFY(a.own_cid().get<int>() > first_cid.get<int>());
    // Only "kept" comes back: the server's history holds no notices.
    QCOMPARE(a.rec->histories.last().size(), std::size_t(1));
    // The log follows the history; a departure notice that reaches the new
    // connection after the history is stored after it.
    const auto notices_after_history = [&] {
        const QStringList events = a.rec->events_since(seen);
        const qsizetype history_at = events.lastIndexOf(QStringLiteral("history"));
        return std::size_t(events.mid(history_at + 1).count(QStringLiteral("system")));
    };
    // The history replaces the log's earlier rows. Before the stop there were two, "kept" and the
    // watcher's arrival; afterwards there is one, or two if the old connection's departure is
    // heard late. The expected count is worked out anew on each try, as that notice may still
    // arrive.
    QTRY_COMPARE(client_rows(*a.client).size(), 1 + notices_after_history());

    // The watcher sees the old connection leave and one new one arrive.
    QTRY_COMPARE(watcher.rec->systems.size(), 2);
    QStringList heard {QString::fromStdString(watcher.rec->systems[0].to_json()["text"].get<std::string>()),
                       QString::fromStdString(watcher.rec->systems[1].to_json()["text"].get<std::string>())};
    // Sorted because either notice may come first.
    heard.sort();
    QStringList expected {QStringLiteral("a 加入了群聊"), QStringLiteral("a 离开了群聊")};
    expected.sort();
    QCOMPARE(heard, expected);
    // A second, unwanted rejoin would show only later, so the counts are checked again after a
    // pause.
    QTest::qWait(500);
    QCOMPARE(watcher.rec->systems.size(), 2);
    QCOMPARE(without_notices(), rejoin);
    QVERIFY(a.rec->events_since(seen).count(QStringLiteral("system")) <= 1);
}

// Each row sets whether a server listens, how often the client is started and whether its workers
// belong to a set that outlives it.
void TestClient::workers_are_joined_by_their_owner_data()
{
    QTest::addColumn<bool>("host_there");
    QTest::addColumn<int>("runs");
    QTest::addColumn<bool>("shared");
    QTest::newRow("joined") << true << 1 << false;
    QTest::newRow("between connect attempts") << false << 1 << false;
    QTest::newRow("runs ended before") << true << 3 << false;
    QTest::newRow("set of the application") << true << 2 << true;
}

// A worker holds what it shares with its client (the log among it) until
// it ends: once its owner has joined it, nothing holds the log any more.
void TestClient::workers_are_joined_by_their_owner()
{
    QFETCH(bool, host_there);
    QFETCH(int, runs);
    QFETCH(bool, shared);
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    // Read while the server still runs, so the client later tries a port that has just been
    // closed.
    const std::uint16_t port = fx.port();
    if (!host_there)
        fx.server->stop();   // nothing listens there any more
    QTemporaryDir dir;
    auto workers = shared ? std::make_shared<platform::WorkerSet>() : nullptr;
    QString error;
    auto client = ChatClient::create(QStringLiteral("w"), QStringLiteral("127.0.0.1"), dir.filePath("w.db"), port,
                                     QStringLiteral("default"), nullptr, &error, workers);
    QVERIFY2(client, qPrintable(error));
    auto rec = std::make_unique<ClientRecorder>(client.get());
    // There is no stop between runs, so a later start meets a client that has already joined. The
    // count must exceed i: the third run, with i = 2, needs a third "history", and an event left
    // from an earlier run cannot satisfy it.
    for (int i = 0; i < runs; ++i) {
        client->start();
        const QString reached = host_there ? QStringLiteral("history") : QStringLiteral("disconnected");
        QVERIFY(QTest::qWaitFor([&] { return rec->events.count(reached) > i; }, NET_WAIT_MS));
    }
    // A weak pointer observes the log without keeping it alive. It must be taken while the client
    // still exists.
    std::weak_ptr<ChatDB> log = client->db();
    // Without a shared set, destroying the client has to join its workers itself. With one, that
    // is left to join_all, and until then a worker may still hold the log.
    client.reset();
    if (shared)
        workers->join_all();
    // Checked at once rather than with a retry, since a worker that ended a little later would
    // mean it had not been joined.
    QVERIFY(log.expired());
}

// No window is needed, but the application object is: the waits above run its event loop, which
// delivers what the worker thread emits.
QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
