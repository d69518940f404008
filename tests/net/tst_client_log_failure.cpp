// A member whose own chat log cannot be written stays joined: messages
// still reach the window, the failure is reported once, and the next
// "joined" writes the log again.

#include "network/client.h"
#include "storage/db.h"
#include "support/client_support.h"
#include "support/net_support.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Another connection to the member's log that holds its write lock, as a
// second program on the same file would; the member's writes fail once
// their busy wait runs out.
class WriteLockHolder {
public:
    bool take(const QString& path)
    {
        if (sqlite3_open(path.toUtf8().constData(), &_db) != SQLITE_OK)
            return false;
        return sqlite3_exec(_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    void release()
    {
        if (_db) {
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(_db);
            _db = nullptr;
        }
    }
    ~WriteLockHolder() { release(); }
    // The rows committed in the log, read through this connection: the
    // member's own store waits for the lock meanwhile.
    long long rows() const
    {
        sqlite3_stmt* s = nullptr;
        long long n = -1;
        if (sqlite3_prepare_v2(_db, "SELECT count(*) FROM messages", -1, &s, nullptr) == SQLITE_OK
            && sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return n;
    }

private:
    sqlite3* _db = nullptr;
};

Json message(int cid, const char* text)
{
    return Json{{"type", "message"}, {"cid", cid}, {"nickname", "b"}, {"kind", "text"}, {"text", text}, {"ts", 10.0}};
}

} // namespace

class TestClientLogFailure : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void failing_log_keeps_the_member_joined();
    void failing_burst_reports_once_after_the_window_has_it();
    void busy_log_does_not_hold_the_window_back();
};

void TestClientLogFailure::initTestCase()
{
    static QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
}

void TestClientLogFailure::failing_log_keeps_the_member_joined()
{
    QTemporaryDir dir;
    RawListener listener;
    QVERIFY(listener.listen());
    std::unique_ptr<ChatClient> client = make_client(dir, listener.port());
    QVERIFY(client);
    ClientRecorder rec(client.get());
    int failures = 0;
    QObject::connect(client.get(), &ChatClient::log_failed, &rec, [&] {
        ++failures;
        rec.events << QStringLiteral("log failed");
    });
    const auto end = qScopeGuard([&] { client.reset(); });

    WriteLockHolder holder;
    QVERIFY(holder.take(dir.filePath("member.db")));
    client->start();
    std::unique_ptr<RawFrameConn> conn = listener.accept_one();
    QVERIFY(conn && conn->read_type("join"));
    const Json history = Json::array({history_row(1, 2, "b", "old", 5.0)});
    QVERIFY(conn->send_msg(joined_msg(1, history)));
    QVERIFY(conn->send_msg(message(2, "one")));
    QVERIFY(conn->send_msg(message(2, "two")));
    // The history and the messages behind it reach the window while the
    // log's write of the history still waits for the lock.
    QTRY_COMPARE_WITH_TIMEOUT(rec.events, QStringList({"connecting", "connected", "joined", "history", "message",
                                                       "message", "log failed"}),
                              15000);
    QCOMPARE(rec.histories[0], items_of(history));
    QCOMPARE(rec.messages[1].to_json()["text"], Json("two"));
    // Still joined: nothing closed, nothing sent but what the member says.
    QVERIFY(conn->silent_for(300));
    client->send_text(QStringLiteral("still here"));
    QCOMPARE(conn->read_json(), std::optional<Json>(Json{{"type", "chat"}, {"text", "still here"}}));
    QCOMPARE(failures, 1);

    // The next "joined" tries the log again, and it works now.
    holder.release();
    const Json later = Json::array({history_row(1, 2, "b", "old", 5.0), history_row(2, 2, "b", "one", 10.0)});
    QVERIFY(conn->send_msg(joined_msg(1, later)));
    QTRY_COMPARE(rec.histories.size(), 2);
    QVERIFY(conn->send_msg(message(2, "three")));
    QTRY_COMPARE(rec.messages.size(), 3);
    QTRY_COMPARE(client_rows(*client).size(), std::size_t(3));
    const Json rows = client_rows(*client);
    QCOMPARE(rows[2]["text"], Json("three"));
    QCOMPARE(failures, 1);
    QCOMPARE(rec.statuses(), QStringList({"connecting", "connected"}));
}

void TestClientLogFailure::failing_burst_reports_once_after_the_window_has_it()
{
    ClientRig rig;
    QVERIFY(rig.make());
    int failures = 0;
    QObject::connect(rig.client.get(), &ChatClient::log_failed, rig.rec.get(), [&] {
        ++failures;
        rig.rec->events << QStringLiteral("log failed");
    });
    rig.client->start();
    rig.conn = rig.listener.accept_one();
    QVERIFY(rig.conn && rig.conn->read_type("join"));
    QVERIFY(rig.conn->send_msg(joined_msg(1, Json::array())));
    QVERIFY(rig.conn->send_msg(message(2, "kept")));
    QTRY_COMPARE(rig.rec->messages.size(), 1);
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(1));

    // The log fails while a burst is being gathered: the window has every
    // message, the failure is reported once, and nothing of it is written.
    WriteLockHolder holder;
    QVERIFY(holder.take(rig.dir.filePath("member.db")));
    const qsizetype seen = rig.rec->events.size();
    QByteArray burst;
    for (const char* text : {"b", "c", "d", "e"})
        burst += frame_bytes(QByteArray::fromStdString(to_line(message(2, text))));
    QVERIFY(rig.conn->send_raw(burst));
    QTRY_COMPARE_WITH_TIMEOUT(rig.rec->events_since(seen),
                              QStringList({"message", "message", "message", "message", "log failed"}), 15000);
    QCOMPARE(holder.rows(), 1);
    holder.release();

    // Writes stay stopped until the next "joined", which writes again.
    QVERIFY(rig.conn->send_msg(message(2, "f")));
    QTRY_COMPARE(rig.rec->messages.size(), 6);
    QTest::qWait(100);
    QCOMPARE(client_rows(*rig.client).size(), std::size_t(1));
    QVERIFY(rig.conn->send_msg(joined_msg(1, Json::array({history_row(1, 2, "b", "kept", 10.0)}))));
    QVERIFY(rig.conn->send_msg(message(2, "g")));
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(2));
    QCOMPARE(client_rows(*rig.client)[1]["text"], Json("g"));
    QCOMPARE(failures, 1);
}

void TestClientLogFailure::busy_log_does_not_hold_the_window_back()
{
    ClientRig rig;
    QVERIFY(rig.make());
    int failures = 0;
    QObject::connect(rig.client.get(), &ChatClient::log_failed, rig.rec.get(), [&] { ++failures; });
    rig.client->start();
    rig.conn = rig.listener.accept_one();
    QVERIFY(rig.conn && rig.conn->read_type("join"));
    QVERIFY(rig.conn->send_msg(joined_msg(1, Json::array())));
    // The window has the history before the log is written: a live row
    // in the log shows that the history's write is over too.
    QVERIFY(rig.conn->send_msg(message(2, "zero")));
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(1));

    // Another program writes the log for a moment: messages that came
    // together reach the window meanwhile, and so does one that comes
    // while the write of their rows waits; the rows follow once it is done.
    WriteLockHolder holder;
    QVERIFY(holder.take(rig.dir.filePath("member.db")));
    QByteArray both;
    for (const char* text : {"one", "two"})
        both += frame_bytes(QByteArray::fromStdString(to_line(message(2, text))));
    QVERIFY(rig.conn->send_raw(both));
    QTRY_COMPARE(rig.rec->messages.size(), 3);
    QVERIFY(rig.conn->send_msg(message(2, "three")));
    // Within the log's busy wait: a window held behind it would hear of the
    // failure first.
    QTRY_COMPARE(rig.rec->messages.size(), 4);
    QCOMPARE(failures, 0);
    QCOMPARE(holder.rows(), 1);
    holder.release();
    QTRY_COMPARE(client_rows(*rig.client).size(), std::size_t(4));
    QCOMPARE(client_rows(*rig.client)[3]["text"], Json("three"));
    QCOMPARE(failures, 0);
}

QTEST_GUILESS_MAIN(TestClientLogFailure)
#include "tst_client_log_failure.moc"
