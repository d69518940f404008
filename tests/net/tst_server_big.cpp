// The group server with frames near MAX_FRAME: history that would not fit
// into one "joined", and pictures or avatars whose relay no member could
// accept. (Apart from the other server tests: these move hundreds of MiB.)

#include "tst_server_fixture.h"

#include "protocol/frame.h"

#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Waits for work on frames of many megabytes; sanitizer builds are slow.
constexpr int BIG_WAIT_MS = 120000;

// Base64 text of a picture of exactly MAX_IMAGE_BYTES: the largest a
// member sends.
constexpr std::size_t LARGEST_PICTURE_TEXT = 5592408;

NewRow picture_row(int i)
{
    NewRow r;
    r.room = std::string(DEFAULT_ROOM);
    r.kind = std::string(KIND_IMAGE);
    r.nickname = "p" + std::to_string(i);
    r.image = std::string(LARGEST_PICTURE_TEXT, char('A' + i % 26));
    r.cid = 1;
    r.avatar = default_avatar();
    return r;
}

} // namespace

class TestServerBig : public QObject {
    Q_OBJECT
private slots:
    void joined_stays_within_max_frame();
    void message_that_no_member_could_accept_is_dropped();
};

void TestServerBig::joined_stays_within_max_frame()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    constexpr int ROWS = 14;   // twelve of them already exceed MAX_FRAME
    for (int i = 0; i < ROWS; ++i)
        QVERIFY(f.server->db()->add(picture_row(i)));
    auto c = f.connect();
    QVERIFY(c);
    QVERIFY(c->send_msg(Json {{"type", "join"}, {"nickname", "newcomer"}}));
    const auto body = c->read_body(BIG_WAIT_MS, MAX_FRAME);   // refuses anything longer
    QVERIFY(body);
    QVERIFY(std::uint32_t(body->size()) <= MAX_FRAME);
    const auto joined = parse_json(std::string_view(body->constData(), std::size_t(body->size())));
    QVERIFY(joined);
    QCOMPARE(qstr(joined->at("type")), QStringLiteral("joined"));
    const Json& history = joined->at("history");
    // The newest rows that fit, oldest first, ending with the newest.
    QCOMPARE(history.size(), std::size_t(11));
    for (std::size_t i = 0; i < history.size(); ++i)
        QCOMPARE(history.at(i).at("id").get<int>(), int(ROWS - history.size() + i + 1));
    QCOMPARE(history.back().at("image").get_ref<const std::string&>(), picture_row(ROWS - 1).image.get<std::string>());
    // The member is fully joined.
    QVERIFY(c->send_msg(chat("进来了")));
    QVERIFY(c->read_type("message", BIG_WAIT_MS));
}

void TestServerBig::message_that_no_member_could_accept_is_dropped()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto [a, b] = f.join_pair();
    QVERIFY(a && b);
    // a's own arrival notice may reach b too when b joined before a's
    // handler got round to announcing a; nothing else can come to b.
    if (!b->silent_for(300)) {
        const auto notice = b->read_json();
        QVERIFY(notice);
        QCOMPARE(qstr(notice->at("text")), QStringLiteral("a 加入了群聊"));
    }
    // A frame of exactly MAX_FRAME: accepted from the member, but the
    // "message" built from it would be longer, and every member would
    // refuse it and lose its connection.
    const std::string head = R"({"type": "image", "data": ")";
    const std::string body = head + std::string(MAX_FRAME - head.size() - 2, 'A') + "\"}";
    QCOMPARE(body.size(), std::size_t(MAX_FRAME));
    QVERIFY(b->send_json(body));
    QVERIFY(a->silent_for(500));
    QVERIFY(b->silent_for(0));
    QVERIFY(f.history().empty());
    // Nobody lost the connection.
    // b's messages are handled in order: had the picture been relayed, it
    // would come before this one.
    QVERIFY(b->send_msg(chat("ok")));
    for (RawFrameConn* m : {a.get(), b.get()}) {
        const auto next = m->read_json(BIG_WAIT_MS);
        QVERIFY(next);
        QCOMPARE(qstr(next->at("type")), QStringLiteral("message"));
        QCOMPARE(qstr(next->at("text")), QStringLiteral("ok"));
    }
    // An avatar too large to relay is taken as the default one.
    const std::string avatar_head = R"({"type":"avatar","avatar":")";
    const std::string avatar = avatar_head + std::string(MAX_FRAME - avatar_head.size() - 2, 'B') + "\"}";
    QVERIFY(b->send_json(avatar));
    const auto changed = a->read_json(BIG_WAIT_MS);
    QVERIFY(changed);
    QCOMPARE(qstr(changed->at("type")), QStringLiteral("avatar"));
    QCOMPARE(changed->at("avatar"), default_avatar());
    QVERIFY(b->send_msg(chat("still")));
    const auto msg = a->read_json(BIG_WAIT_MS);
    QVERIFY(msg);
    QCOMPARE(qstr(msg->at("text")), QStringLiteral("still"));
    QCOMPARE(msg->at("avatar"), default_avatar());
}

QTEST_GUILESS_MAIN(TestServerBig)
#include "tst_server_big.moc"
