// The member list: who is here, sent to the members that ask for it after
// every arrival, departure, new avatar and new nickname, with bursts of
// changes coalesced into one list; and changing the nickname.

#include "tst_server_fixture.h"

#include "network/server_members.h"

#include <QElapsedTimer>
#include <QtTest>

#include <vector>

using namespace quorrin;
using namespace quorrin::test;

namespace {

constexpr int LIST_WAIT_MS = 3000;   // a list follows a change well within a second

Json avatar_of(const std::string& color)
{
    return Json {{"mode", "color"}, {"color", color}, {"image", ""}};
}

// Joins `nickname` and asks for the member list, as a current member does.
std::unique_ptr<RawFrameConn> watcher(const ServerFixture& fx, const std::string& nickname,
                                      Json* joined = nullptr, const Json& avatar = nullptr)
{
    auto c = fx.connect();
    if (!c)
        return nullptr;
    Json join {{"type", "join"}, {"nickname", nickname}, {"room", "default"}};
    if (!avatar.is_null())
        join["avatar"] = avatar;
    if (!c->send_msg(join) || !c->send_msg(Json {{"type", "members"}}))
        return nullptr;
    auto reply = c->read_json();
    if (!reply || reply->value("type", "") != "joined")
        return nullptr;
    if (joined)
        *joined = *reply;
    return c;
}

// The nicknames of a "members" message, in order.
QStringList names(const Json& list)
{
    QStringList out;
    for (const Json& m : list.at("members"))
        out << qstr(m.at("nickname"));
    return out;
}

// Reads lists until one holds `expected` (the names in order).
std::optional<Json> list_with(RawFrameConn& c, const QStringList& expected)
{
    QDeadlineTimer deadline(LIST_WAIT_MS);
    while (!deadline.hasExpired()) {
        auto list = c.read_type("members", int(qMax<qint64>(1, deadline.remainingTime())));
        if (!list)
            return std::nullopt;
        if (names(*list) == expected)
            return list;
    }
    return std::nullopt;
}

// Reads `c`'s frames until it has both the arrival notice of `nickname`
// and a list holding `expected`. The list may go out before the notice:
// a list already due when the newcomer was added holds it too.
bool heard_arrival(RawFrameConn& c, const std::string& nickname, const QStringList& expected)
{
    const QString notice = qstr(nickname) + QStringLiteral(" 加入了群聊");
    QDeadlineTimer deadline(LIST_WAIT_MS);
    bool noticed = false;
    bool listed = false;
    while (!(noticed && listed) && !deadline.hasExpired()) {
        auto frame = c.read_json(int(qMax<qint64>(1, deadline.remainingTime())));
        if (!frame)
            return false;
        const std::string type = frame->value("type", "");
        if (type == "system" && qstr(frame->value("text", "")) == notice)
            noticed = true;
        else if (type == "members" && names(*frame) == expected)
            listed = true;
    }
    return noticed && listed;
}

// Watchers 甲 and then 乙, once 甲 has heard 乙 arrive and has the list of
// both; both null when either does not get that far.
ServerFixture::Pair two_watchers(const ServerFixture& fx)
{
    ServerFixture::Pair p {watcher(fx, "甲"), watcher(fx, "乙")};
    if (!p.a || !p.b || !heard_arrival(*p.a, "乙", {"甲", "乙"}))
        return {};
    return p;
}

} // namespace

class TestServerMembers : public QObject {
    Q_OBJECT
private slots:
    void list_follows_joined_in_order_of_arrival();
    void departure_updates_the_list();
    void avatar_change_updates_the_list();
    void members_that_do_not_ask_get_no_list();
    void burst_of_arrivals_costs_few_lists();
    void nickname_change_is_announced_and_used();
    void nickname_is_settled_as_join_settles_it_data();
    void nickname_is_settled_as_join_settles_it();
    void nickname_that_is_not_text_is_ignored_data();
    void nickname_that_is_not_text_is_ignored();
    void nickname_before_join_is_ignored();
    void closing_host_announces_no_departures();
};

void TestServerMembers::list_follows_joined_in_order_of_arrival()
{
    ServerFixture fx;
    QVERIFY(fx.start());
    Json joined;
    auto a = watcher(fx, "甲", &joined, avatar_of("#111111"));
    QVERIFY(a);
    // The first frame after "joined" is the list, with a itself.
    auto first = a->read_json(LIST_WAIT_MS);
    QVERIFY(first);
    QCOMPARE(qstr(first->at("type")), QStringLiteral("members"));
    QCOMPARE(member_names(*first), QStringList({"type", "members"}));
    QCOMPARE(first->at("members").size(), std::size_t(1));
    const Json& me = first->at("members").at(0);
    QCOMPARE(member_names(me), QStringList({"cid", "nickname", "avatar"}));
    QCOMPARE(me.at("cid"), joined.at("cid"));
    QCOMPARE(qstr(me.at("nickname")), QStringLiteral("甲"));
    QCOMPARE(me.at("avatar"), avatar_of("#111111"));

    auto b = watcher(fx, "乙");
    QVERIFY(b);
    QVERIFY(list_with(*a, {"甲", "乙"}));
    auto b_list = b->read_type("members", LIST_WAIT_MS);
    QVERIFY(b_list);
    QCOMPARE(names(*b_list), QStringList({"甲", "乙"}));
    // An avatar that is not an object travels as the default one.
    QCOMPARE(b_list->at("members").at(1).at("avatar"), default_avatar());
}

void TestServerMembers::departure_updates_the_list()
{
    ServerFixture fx;
    QVERIFY(fx.start());
    auto [a, b] = two_watchers(fx);
    QVERIFY(a && b);
    b->close();
    QVERIFY(list_with(*a, {"甲"}));
}

void TestServerMembers::avatar_change_updates_the_list()
{
    ServerFixture fx;
    QVERIFY(fx.start());
    auto [a, b] = two_watchers(fx);
    QVERIFY(a && b);
    QVERIFY(b->send_msg(Json {{"type", "avatar"}, {"avatar", avatar_of("#EF4444")}}));
    QDeadlineTimer deadline(LIST_WAIT_MS);
    bool seen = false;
    while (!seen && !deadline.hasExpired()) {
        auto list = a->read_type("members", int(qMax<qint64>(1, deadline.remainingTime())));
        QVERIFY(list);
        seen = list->at("members").at(1).at("avatar") == avatar_of("#EF4444");
    }
    QVERIFY(seen);
}

void TestServerMembers::members_that_do_not_ask_get_no_list()
{
    ServerFixture fx;
    QVERIFY(fx.start());
    auto old = fx.join("旧");
    QVERIFY(old);
    auto a = watcher(fx, "甲");
    QVERIFY(a);
    QVERIFY(list_with(*a, {"旧", "甲"}));   // it is listed all the same
    auto notice = old->read_json();
    QVERIFY(notice);
    QCOMPARE(qstr(notice->at("text")), QStringLiteral("甲 加入了群聊"));
    QVERIFY(old->silent_for(400));
}

void TestServerMembers::burst_of_arrivals_costs_few_lists()
{
    ServerFixture fx;
    QVERIFY(fx.start());
    // A hundred connections from one address, all waiting to join at once.
    ServerLimits limits = fx.server->limits();
    limits.max_unjoined_per_address = 200;
    limits.max_unjoined = 200;
    fx.server->set_limits(limits);
    auto first = watcher(fx, "first");
    QVERIFY(first);
    QVERIFY(list_with(*first, {"first"}));

    constexpr int N = 100;
    std::vector<std::unique_ptr<RawFrameConn>> crowd;
    for (int i = 0; i < N; ++i) {
        crowd.push_back(fx.connect());
        QVERIFY(crowd.back());
    }
    QStringList everyone {"first"};
    QElapsedTimer arriving;
    arriving.start();
    for (int i = 0; i < N; ++i) {
        const std::string nick = "m" + std::to_string(i);
        QVERIFY(crowd[i]->send_msg(Json {{"type", "join"}, {"nickname", nick}}));
        QVERIFY(crowd[i]->send_msg(Json {{"type", "members"}}));
    }
    // Every member ends with the whole list, and the burst cost each one
    // a handful of lists, not one per arrival.
    int lists = 0;
    bool complete = false;
    QDeadlineTimer deadline(30000);
    while (!complete && !deadline.hasExpired()) {
        auto list = first->read_type("members", int(qMax<qint64>(1, deadline.remainingTime())));
        QVERIFY(list);
        ++lists;
        complete = list->at("members").size() == std::size_t(N + 1);
    }
    QVERIFY(complete);
    const qint64 took = arriving.elapsed();
    qInfo("the first member got %d lists for %d arrivals in %lld ms", lists, N, qlonglong(took));
    // One list per arrival would be N. A list goes out at the end of each
    // delay that a change started, so however slowly this machine lets the
    // arrivals in (a sanitizer build, an emulator), there are at most as
    // many lists as delays fit into the time they took, and one more.
    const qint64 delay = MemberListNotifier::DEFAULT_DELAY.count();
    const int most_lists = int(took / delay) + 2;
    QVERIFY2(lists <= most_lists, qPrintable(QStringLiteral("%1 > %2").arg(lists).arg(most_lists)));
    for (int i = 0; i < N; ++i) {
        int got = 0;
        bool full = false;
        while (!full) {
            auto list = crowd[i]->read_type("members", 5000);
            QVERIFY(list);
            ++got;
            full = list->at("members").size() == std::size_t(N + 1);
        }
        QVERIFY2(got <= most_lists, qPrintable(QStringLiteral("%1 > %2").arg(got).arg(most_lists)));
    }
    // Once the burst is over no list but the whole one comes; the last
    // arrival notices may still be on their way behind it.
    while (auto late = first->read_json(400)) {
        if (qstr(late->at("type")) == QStringLiteral("members"))
            QCOMPARE(late->at("members").size(), std::size_t(N + 1));
        else
            QCOMPARE(qstr(late->at("type")), QStringLiteral("system"));
    }
}

void TestServerMembers::nickname_change_is_announced_and_used()
{
    ServerFixture fx;
    QVERIFY(fx.start());
    auto a = watcher(fx, "甲");
    Json b_joined;
    auto b = watcher(fx, "乙", &b_joined);
    QVERIFY(a && b);
    QVERIFY(heard_arrival(*a, "乙", {"甲", "乙"}));
    QVERIFY(b->send_msg(Json {{"type", "nickname"}, {"nickname", "  小红  "}}));
    // Everyone is told, the one who changed included.
    for (RawFrameConn* c : {a.get(), b.get()}) {
        // 乙 may still hear 甲's arrival: 甲 was joining when 乙 came in.
        auto notice = c->read_type("system");
        while (notice && qstr(notice->at("text")) == QStringLiteral("甲 加入了群聊"))
            notice = c->read_type("system");
        QVERIFY(notice);
        QCOMPARE(qstr(notice->at("text")), QStringLiteral("乙 改名为 小红"));
    }
    QVERIFY(list_with(*a, {"甲", "小红"}));
    QVERIFY(b->send_msg(chat("hi")));
    auto message = a->read_type("message");
    QVERIFY(message);
    QCOMPARE(qstr(message->at("nickname")), QStringLiteral("小红"));
    QCOMPARE(fx.history().back().at("nickname"), Json("小红"));
    // The same nickname again changes nothing.
    QVERIFY(b->send_msg(Json {{"type", "nickname"}, {"nickname", "小红"}}));
    QVERIFY(a->silent_for(400));
    b->close();
    auto left = a->read_type("system");
    QVERIFY(left);
    QCOMPARE(qstr(left->at("text")), QStringLiteral("小红 离开了群聊"));
}

void TestServerMembers::nickname_is_settled_as_join_settles_it_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("settled");   // {cid} stands for the member id
    QTest::newRow("blanks only") << QStringLiteral(" \u3000 ") << QStringLiteral("用户{cid}");
    QTest::newRow("empty") << QString() << QStringLiteral("用户{cid}");
    QTest::newRow("24 characters") << QString(24, QChar(u'字')) << QString(24, QChar(u'字'));
    QTest::newRow("25 characters") << QString(25, QChar(u'字')) << QString(24, QChar(u'字'));
    QTest::newRow("astral") << QString::fromUtf8("😀").repeated(30) << QString::fromUtf8("😀").repeated(24);
}

void TestServerMembers::nickname_is_settled_as_join_settles_it()
{
    QFETCH(QString, given);
    QFETCH(QString, settled);
    ServerFixture fx;
    QVERIFY(fx.start());
    auto a = watcher(fx, "甲");
    Json joined;
    auto b = watcher(fx, "乙", &joined);
    QVERIFY(a && b);
    settled.replace(QStringLiteral("{cid}"), QString::number(joined.at("cid").get<int>()));
    QVERIFY(heard_arrival(*a, "乙", {"甲", "乙"}));
    QVERIFY(b->send_msg(Json {{"type", "nickname"}, {"nickname", given.toStdString()}}));
    auto notice = a->read_type("system");
    QVERIFY(notice);
    QCOMPARE(qstr(notice->at("text")), QStringLiteral("乙 改名为 ") + settled);
    QVERIFY(list_with(*a, {"甲", settled}));
}

void TestServerMembers::nickname_that_is_not_text_is_ignored_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("number") << QByteArray(R"({"type": "nickname", "nickname": 5})");
    QTest::newRow("null") << QByteArray(R"({"type": "nickname", "nickname": null})");
    QTest::newRow("missing") << QByteArray(R"({"type": "nickname"})");
    QTest::newRow("array") << QByteArray(R"({"type": "nickname", "nickname": ["x"]})");
    QTest::newRow("object") << QByteArray(R"({"type": "nickname", "nickname": {"a": 1}})");
    QTest::newRow("true") << QByteArray(R"({"type": "nickname", "nickname": true})");
}

void TestServerMembers::nickname_that_is_not_text_is_ignored()
{
    QFETCH(QByteArray, body);
    ServerFixture fx;
    QVERIFY(fx.start());
    auto [a, b] = two_watchers(fx);
    QVERIFY(a && b);
    QVERIFY(b->send_body(body));
    QVERIFY(b->send_msg(chat("still here")));
    auto message = a->read_json();   // no notice, no list before it
    QVERIFY(message);
    QCOMPARE(qstr(message->at("type")), QStringLiteral("message"));
    QCOMPARE(qstr(message->at("nickname")), QStringLiteral("乙"));
}

void TestServerMembers::nickname_before_join_is_ignored()
{
    ServerFixture fx;
    QVERIFY(fx.start());
    auto a = watcher(fx, "甲");
    QVERIFY(a && list_with(*a, {"甲"}));
    auto c = fx.connect();
    QVERIFY(c);
    QVERIFY(c->send_msg(Json {{"type", "nickname"}, {"nickname", "x"}}));
    QVERIFY(c->send_msg(Json {{"type", "join"}, {"nickname", "丙"}}));
    QVERIFY(c->read_type("joined"));
    auto notice = a->read_json();
    QVERIFY(notice);
    QCOMPARE(qstr(notice->at("text")), QStringLiteral("丙 加入了群聊"));
    QVERIFY(list_with(*a, {"甲", "丙"}));
}

void TestServerMembers::closing_host_announces_no_departures()
{
    // The host ends everyone's connection at once: no one left, so no one
    // may read that another member did before their own connection ends.
    ServerFixture fx;
    QVERIFY(fx.start());
    std::vector<std::unique_ptr<RawFrameConn>> members;
    for (int i = 0; i < 32; ++i) {
        members.push_back(fx.join("成员" + std::to_string(i)));
        QVERIFY(members.back());
    }
    fx.server->stop();
    for (const auto& member : members) {
        while (const auto frame = member->read_json()) {
            const QString text = frame->contains("text") ? qstr(frame->at("text")) : QString();
            QVERIFY2(!text.endsWith(QStringLiteral("离开了群聊")), qPrintable(text));
        }
        QVERIFY(member->wait_closed());
    }
}

QTEST_GUILESS_MAIN(TestServerMembers)
#include "tst_server_members.moc"
