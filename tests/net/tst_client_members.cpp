// The member's side of the member list and of changing the nickname:
// against a scripted host (also one that knows neither) and a real server.

#include "network/client.h"
#include "network/server.h"
#include "support/client_support.h"
#include "support/net_support.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Adds to ClientRig a record of the member lists the client hands over. A test calls make() first,
// then up(), which plays the host's side until the join has been read; anything the test wants set
// before the join, such as watching or a new nickname, goes between the two.
struct Rig : ClientRig {
    std::unique_ptr<QObject> context;   // outlives the client, like the recorder
    QList<MemberList> lists;
    // Goes false at the first list handed over on another thread than the context's and stays
    // false. It is also true while no list has come, so check it only after a list is known to be
    // there.
    bool own_thread = true;

    // Hides ClientRig::make and calls it first, since the connection needs the client. The client
    // is not started here, so no list can come before the recording is in place.
    bool make(const QString& nickname = QStringLiteral("小明"))
    {
        if (!ClientRig::make(nickname))
            return false;
        context = std::make_unique<QObject>();
        // With context as the receiver, Qt's automatic connection runs the lambda in the context's
        // thread even when the signal is emitted from another one, so lists needs no lock.
        QObject::connect(client.get(), &ChatClient::members_received, context.get(),
                         [this](const MemberList& list) {
                             own_thread = own_thread && QThread::currentThread() == context->thread();
                             lists << list;
                         });
        return true;
    }
    // Started, accepted, join read; `join` receives it.
    bool up(Json* join = nullptr)
    {
        client->start();
        conn = listener.accept_one();
        if (!conn)
            return false;
        // This takes the join off the connection: the next read in a test gets whatever the client
        // sent after it.
        auto first = conn->read_json();
        if (!first || first->value("type", "") != "join")
            return false;
        if (join)
            *join = *first;
        return true;
    }
    // A derived struct's own members are destroyed before its base's, so without this the context
    // and lists would go while the client in ClientRig still lived. Stopping and resetting the
    // client here keeps the order right. The check is for a rig whose make() failed or was never
    // called.
    ~Rig()
    {
        if (client)
            client->stop();
        client.reset();
    }
};

Json entry(int cid, const std::string& nickname)
{
    return Json {{"cid", cid}, {"nickname", nickname}, {"avatar", default_avatar()}};
}

} // namespace

// Each test, and each data row, builds its own Rig, so no connection, list or nickname carries
// over from one to the next.
class TestClientMembers : public QObject {
    Q_OBJECT
private slots:
    void watching_asks_after_every_join();
    void a_client_that_does_not_watch_asks_nothing();
    void list_is_handed_over_typed();
    void malformed_list_is_dropped_whole_data();
    void malformed_list_is_dropped_whole();
    void nickname_is_sent_when_connected_and_joins_later();
    void nickname_while_disconnected_goes_with_the_next_join();
    void real_server_lists_and_renames();
};

void TestClientMembers::watching_asks_after_every_join()
{
    Rig rig;
    QVERIFY(rig.make());
    rig.client->watch_members();   // before start: nothing to send yet
    QVERIFY(rig.up());
    auto ask = rig.conn->read_json();
    QCOMPARE(ask, std::optional<Json>(Json {{"type", "members"}}));
    QVERIFY(rig.conn->silent_for(200));
    // After a lost connection the new one asks again.
    rig.conn->close();
    // The test does nothing to reconnect: the client must come back by itself, and the longer wait
    // leaves room for that.
    rig.conn = rig.listener.accept_one(10000);
    QVERIFY(rig.conn);
    QCOMPARE(rig.conn->read_json().value_or(Json()).value("type", ""), std::string("join"));
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json {{"type", "members"}}));
}

void TestClientMembers::a_client_that_does_not_watch_asks_nothing()
{
    Rig rig;
    QVERIFY(rig.make());
    QVERIFY(rig.up());
    QVERIFY(rig.conn->silent_for(300));
    // Watching once connected asks at once, and only once.
    rig.client->watch_members();
    // The second call must add nothing: one request is read below, and the silence after it shows
    // that no other follows.
    rig.client->watch_members();
    QCOMPARE(rig.conn->read_json(), std::optional<Json>(Json {{"type", "members"}}));
    QVERIFY(rig.conn->silent_for(200));
}

void TestClientMembers::list_is_handed_over_typed()
{
    Rig rig;
    QVERIFY(rig.make());
    QVERIFY(rig.up());
    // The avatar is compared as the same JSON that was sent. The second entry has none, which must
    // arrive as null and not cost the entry or the list.
    const Json red {{"mode", "color"}, {"color", "#EF4444"}, {"image", ""}};
    QVERIFY(rig.conn->send_msg(Json {{"type", "members"},
                                     {"members", Json::array({Json {{"cid", 3}, {"nickname", "甲"}, {"avatar", red}},
                                                              Json {{"cid", 9}, {"nickname", "乙😀"}}})}}));
    QTRY_COMPARE(rig.lists.size(), 1);
    QVERIFY(rig.own_thread);
    const MemberList& list = rig.lists[0];
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].cid, 3);
    QCOMPARE(list[0].nickname, QStringLiteral("甲"));
    QCOMPARE(list[0].avatar, red);
    QCOMPARE(list[1].cid, 9);
    QCOMPARE(list[1].nickname, QString::fromUtf8("乙😀"));
    QVERIFY(list[1].avatar.is_null());
}

void TestClientMembers::malformed_list_is_dropped_whole_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("entries");   // -1: dropped
    // Builds a list with cids 1 to n, with a comma before every entry but the first, so many(2)
    // holds cids 1 and 2. 10000 entries is the longest list accepted; one more drops it all.
    auto many = [](int n) {
        QByteArray out = R"({"type": "members", "members": [)";
        for (int i = 0; i < n; ++i)
            out += (i ? ", " : "") + QByteArray(R"({"cid": )") + QByteArray::number(i + 1) + R"(, "nickname": "m"})";
        return out + "]}";
    };
    // An empty list is valid and is handed over with 0 entries, unlike -1, where nothing is handed
    // over.
    QTest::newRow("empty list") << QByteArray(R"({"type": "members", "members": []})") << 0;
    QTest::newRow("10000 entries") << many(10000) << 10000;
    QTest::newRow("10001 entries") << many(10001) << -1;
    QTest::newRow("missing") << QByteArray(R"({"type": "members"})") << -1;
    QTest::newRow("an object") << QByteArray(R"({"type": "members", "members": {"cid": 1}})") << -1;
    QTest::newRow("a string") << QByteArray(R"({"type": "members", "members": "x"})") << -1;
    // The first entry is good and the second is a bare number: the good one must not be handed
    // over alone.
    QTest::newRow("entry not an object") << QByteArray(R"({"type": "members", "members": [{"cid": 1, "nickname": "a"}, 2]})") << -1;
    QTest::newRow("cid a string") << QByteArray(R"({"type": "members", "members": [{"cid": "1", "nickname": "a"}]})") << -1;
    QTest::newRow("cid a fraction") << QByteArray(R"({"type": "members", "members": [{"cid": 1.5, "nickname": "a"}]})") << -1;
    // This is 2^64 - 1, a valid JSON integer that does not fit a signed 64-bit cid.
    QTest::newRow("cid too large") << QByteArray(R"({"type": "members", "members": [{"cid": 18446744073709551615, "nickname": "a"}]})") << -1;
    QTest::newRow("cid missing") << QByteArray(R"({"type": "members", "members": [{"nickname": "a"}]})") << -1;
    QTest::newRow("nickname a number") << QByteArray(R"({"type": "members", "members": [{"cid": 1, "nickname": 5}]})") << -1;
    QTest::newRow("nickname null") << QByteArray(R"({"type": "members", "members": [{"cid": 1, "nickname": null}]})") << -1;
    QTest::newRow("odd avatar kept") << QByteArray(R"({"type": "members", "members": [{"cid": 1, "nickname": "a", "avatar": 7}]})") << 1;
}

void TestClientMembers::malformed_list_is_dropped_whole()
{
    QFETCH(QByteArray, body);
    QFETCH(int, entries);
    Rig rig;
    QVERIFY(rig.make());
    QVERIFY(rig.up());
    // A good list first shows that lists do arrive on this connection, and gives the count to
    // compare with: it stays 1 if the body is dropped and becomes 2 if it is accepted.
    QVERIFY(rig.conn->send_msg(Json {{"type", "members"}, {"members", Json::array({entry(1, "before")})}}));
    QTRY_COMPARE(rig.lists.size(), 1);
    QVERIFY(rig.conn->send_body(body));
    // A notice after it: once it is handed over, a list before it would
    // have been too.
    QVERIFY(rig.conn->send_msg(Json {{"type", "system"}, {"text", "marker"}, {"ts", 1.0}}));
    QTRY_COMPARE(rig.rec->systems.size(), 1);
    // No waiting is needed here, as the marker has already come. For "10001 entries" the count is
    // still 1; for "empty list" it is 2 and the last list has size 0.
    QCOMPARE(rig.lists.size(), entries < 0 ? 1 : 2);
    if (entries >= 0)
        QCOMPARE(rig.lists.back().size(), entries);
    // A bad list costs only itself: the connection stays up.
    QVERIFY(!rig.rec->events.contains(QStringLiteral("disconnected")));
}

void TestClientMembers::nickname_is_sent_when_connected_and_joins_later()
{
    Rig rig;
    QVERIFY(rig.make());
    QVERIFY(rig.up());
    rig.client->update_nickname(QStringLiteral("小红"));
    // The new name holds locally at once, without an answer from the host.
    QCOMPARE(rig.client->nickname(), QStringLiteral("小红"));
    // Compared as raw bytes, so key order, spacing and unescaped UTF-8 count here, which a
    // comparison of parsed JSON would not notice.
    auto sent = rig.conn->read_body();
    QCOMPARE(sent, std::optional<QByteArray>(QByteArray(R"({"type": "nickname", "nickname": "小红"})")));
    // A host that ignores it: the next join carries the new nickname.
    rig.conn->close();
    rig.conn = rig.listener.accept_one(10000);
    QVERIFY(rig.conn);
    auto join = rig.conn->read_json();
    QVERIFY(join);
    QCOMPARE(join->at("nickname"), Json("小红"));
}

void TestClientMembers::nickname_while_disconnected_goes_with_the_next_join()
{
    Rig rig;
    QVERIFY(rig.make());
    // Cut as at construction: 24 characters, an empty one is "匿名".
    rig.client->update_nickname(QString(30, QChar(u'名')));
    QCOMPARE(rig.client->nickname(), QString(24, QChar(u'名')));
    rig.client->update_nickname(QString());
    QCOMPARE(rig.client->nickname(), QStringLiteral("匿名"));
    // The last of the three names wins: the join carries only this one, and the silence below
    // shows that no separate nickname message is sent for the earlier ones.
    rig.client->update_nickname(QStringLiteral("阿明"));
    Json join;
    QVERIFY(rig.up(&join));
    QCOMPARE(join.at("nickname"), Json("阿明"));
    QVERIFY(rig.conn->silent_for(200));
}

void TestClientMembers::real_server_lists_and_renames()
{
    QTemporaryDir dir;
    // Port 0 lets the system choose a free port, read back through bound_port(). The server is
    // declared before the rig, so when a failed check returns early the rig and its client are
    // destroyed first.
    auto server = ChatServer::create(dir.filePath("host.db").toStdString(), 0, "default", "127.0.0.1");
    QVERIFY(server && server->start());
    Rig rig;
    QVERIFY(rig.make(QStringLiteral("甲")));
    // make() tied the rig's client to the scripted listener. That client is replaced before it was
    // ever started, and its signal connections went with it, so the recorder and the list
    // connection are made anew below. This connection does not update own_thread.
    rig.client.reset();
    rig.client = make_client(rig.dir, server->bound_port(), QStringLiteral("甲"), QStringLiteral("default"),
                             nullptr, QStringLiteral("real.db"));
    rig.rec = std::make_unique<ClientRecorder>(rig.client.get());
    QObject::connect(rig.client.get(), &ChatClient::members_received, rig.context.get(),
                     [&rig](const MemberList& list) { rig.lists << list; });
    rig.client->watch_members();
    rig.client->start();
    QTRY_COMPARE(rig.rec->joined.size(), 1);
    const qint64 me = rig.rec->joined[0].at("cid").get<qint64>();
    QTRY_VERIFY(!rig.lists.isEmpty());
    QCOMPARE(rig.lists.back().size(), 1);
    QCOMPARE(rig.lists.back()[0].cid, me);
    QCOMPARE(rig.lists.back()[0].nickname, QStringLiteral("甲"));

    rig.client->update_nickname(QStringLiteral("小甲"));
    QTRY_VERIFY(!rig.rec->systems.isEmpty());
    QCOMPARE(rig.rec->systems.back().to_json().at("text"), Json("甲 改名为 小甲"));
    // The notice and the new list are waited for separately, so this polls the latest list until
    // it has the new name. value(0) gives a default entry for an empty list, where [0] would be
    // out of range.
    QTRY_VERIFY(rig.lists.back().value(0).nickname == QStringLiteral("小甲"));
    // The client stops before the server, so it does not see a lost connection and try to join
    // again.
    rig.client->stop();
    server->stop();
}

QTEST_GUILESS_MAIN(TestClientMembers)
#include "tst_client_members.moc"
