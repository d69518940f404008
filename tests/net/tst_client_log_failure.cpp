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
    // The history reaches the window before its log write is tried.
    QTRY_COMPARE_WITH_TIMEOUT(rec.events, QStringList({"connecting", "connected", "joined", "history", "log failed",
                                                       "message", "message"}),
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
    const Json rows = client_rows(*client);
    QCOMPARE(rows.size(), std::size_t(3));
    QCOMPARE(rows[2]["text"], Json("three"));
    QCOMPARE(failures, 1);
    QCOMPARE(rec.statuses(), QStringList({"connecting", "connected"}));
}

QTEST_GUILESS_MAIN(TestClientLogFailure)
#include "tst_client_log_failure.moc"
