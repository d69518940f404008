// On the wire: "joined" names the group the same way across restarts of
// the server on one chat log, and differently for another log; member ids
// go on above every id handed out before, also above those in the rows of
// a log written by an earlier version and across two servers on one log.

#include "protocol/frame.h"
#include "tst_server_fixture.h"

#include <QtTest>

#include <set>

using namespace quorrin;
using namespace quorrin::test;

namespace {

std::unique_ptr<ChatServer> start_server(const std::string& path)
{
    auto server = ChatServer::create(path, 0, std::string(DEFAULT_ROOM), "127.0.0.1");
    if (!server || !server->start())
        return nullptr;
    return server;
}

// Joins `server` as `nickname`; its "joined" (null when none came).
Json join(const ChatServer& server, const char* nickname)
{
    RawFrameConn conn;
    if (!conn.connect_to(server.bound_port())
        || !conn.send_msg(Json {{"type", "join"}, {"nickname", nickname}, {"room", "default"}}))
        return nullptr;
    return conn.read_type("joined").value_or(Json());
}

} // namespace

class TestServerIdentity : public QObject {
    Q_OBJECT
private slots:
    void group_and_ids_survive_a_restart();
    void a_log_of_an_earlier_version_goes_on_above_its_ids();
    void two_servers_on_one_log_never_share_an_id();
};

void TestServerIdentity::group_and_ids_survive_a_restart()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("chatlog_host.db").toStdString();
    std::set<int> ids;
    std::string group;
    for (int run = 0; run < 3; ++run) {
        auto server = start_server(path);
        QVERIFY(server);
        for (int i = 0; i < 2; ++i) {
            const Json joined = join(*server, "甲");
            QVERIFY(joined.is_object());
            QVERIFY2(ids.insert(joined.at("cid").get<int>()).second, to_line(joined.at("cid")).c_str());
            const std::string named = joined.at("group_id").get<std::string>();
            if (group.empty())
                group = named;
            QCOMPARE(named, group);
        }
        server->stop();
    }
    QCOMPARE(*ids.begin(), 1);   // a new log still counts from 1

    QTemporaryDir other_dir;
    auto other = start_server(other_dir.filePath("chatlog_host.db").toStdString());
    QVERIFY(other);
    const Json joined = join(*other, "乙");
    QVERIFY(joined.at("group_id").get<std::string>() != group);
    other->stop();
}

void TestServerIdentity::a_log_of_an_earlier_version_goes_on_above_its_ids()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("chatlog_host.db").toStdString();
    {
        // Rows as an earlier version left them: ids from 1 in every run.
        auto db = ChatDB::open(path);
        QVERIFY(db);
        for (int cid : {1, 2, 1, 7, 3}) {
            NewRow row;
            row.room = std::string(DEFAULT_ROOM);
            row.kind = std::string(KIND_TEXT);
            row.nickname = "旧";
            row.text = "earlier";
            row.cid = cid;
            QVERIFY(db->add(row));
        }
    }
    auto server = start_server(path);
    QVERIFY(server);
    const Json joined = join(*server, "新");
    QCOMPARE(joined.at("cid").get<int>(), 8);
    QCOMPARE(joined.at("history").size(), std::size_t(5));
    server->stop();
}

void TestServerIdentity::two_servers_on_one_log_never_share_an_id()
{
    // Leaving a hosted group and creating one again in the same run opens a
    // second server on the same log while the first still serves.
    QTemporaryDir dir;
    const std::string path = dir.filePath("chatlog_host.db").toStdString();
    auto first = start_server(path);
    auto second = start_server(path);
    QVERIFY(first && second);
    std::set<int> ids;
    for (int i = 0; i < 40; ++i) {
        for (ChatServer* server : {first.get(), second.get()}) {
            const Json joined = join(*server, "丙");
            QVERIFY(joined.is_object());
            QVERIFY2(ids.insert(joined.at("cid").get<int>()).second, to_line(joined.at("cid")).c_str());
        }
    }
    QCOMPARE(join(*first, "丁").at("group_id"), join(*second, "丁").at("group_id"));
    first->stop();
    second->stop();
}

QTEST_GUILESS_MAIN(TestServerIdentity)
#include "tst_server_identity.moc"
