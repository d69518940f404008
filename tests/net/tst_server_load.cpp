// The group server under hostile and heavy conditions: garbage from many
// connections, a member that stops reading, pictures that would make frames
// nobody accepts, and accept failing for want of descriptors.

#include "tst_server_fixture.h"

#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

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

// One burst of bad input on a fresh connection, chosen by `rng`.
void send_garbage(std::uint16_t port, std::mt19937& rng)
{
    RawFrameConn c;
    if (!c.connect_to(port, 2000))
        return;
    std::uniform_int_distribution<int> kind(0, 7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> len(1, 300);
    QByteArray junk(len(rng), '\0');
    for (char& ch : junk)
        ch = char(byte(rng));
    switch (kind(rng)) {
    case 0: c.send_raw(junk); break;                                   // no framing at all
    case 1: c.send_body(junk); break;                                  // framed garbage
    case 2: c.send_raw(frame_header(0xFFFFFFF0u) + junk); break;       // hostile length
    case 3: c.send_raw(frame_bytes(R"({"type": "chat", "text": "cut)").left(12)); break;   // cut short
    case 4:                                                            // joins, then breaks the frame
        c.send_msg(Json {{"type", "join"}, {"nickname", "noise"}});
        c.send_body("[" + junk.toHex() + "]");
        break;
    case 5: c.send_json(R"({"type": "chat", "text": 12})"); break;    // malformed, not joined
    case 6: c.send_json(R"({"type": "avatar", "avatar": "x"})"); c.send_raw(junk); break;
    default: c.send_raw(frame_header(40) + "{\"type\": \"join\""); break;   // body never completes
    }
    c.silent_for(1);   // give the bytes a moment; then the connection is dropped
}

} // namespace

class TestServerLoad : public QObject {
    Q_OBJECT
private slots:
    void garbage_from_many_connections_while_chatting();
    void slow_member_delays_nobody_and_is_ended();
    void joined_stays_within_max_frame();
    void message_that_no_member_could_accept_is_dropped();
    void accept_survives_running_out_of_descriptors();
};

void TestServerLoad::garbage_from_many_connections_while_chatting()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto a = f.join("steady");
    QVERIFY(a);
    std::atomic<int> running_noise {8};
    std::vector<std::thread> noise;
    for (int t = 0; t < 8; ++t) {
        noise.emplace_back([&, t] {
            std::mt19937 rng(1234u + unsigned(t));
            for (int i = 0; i < 150; ++i)
                send_garbage(f.port(), rng);
            --running_noise;
        });
    }
    // Chat for as long as the noise lasts, and at least 100 messages.
    int sent = 0;
    while ((running_noise.load() > 0 || sent < 100) && sent < 100000) {
        QVERIFY(a->send_msg(chat("稳定 " + std::to_string(sent))));
        const auto msg = a->read_type("message", 10000);
        QVERIFY2(msg, qPrintable(QString::number(sent)));
        QCOMPARE(qstr(msg->at("text")), QStringLiteral("稳定 %1").arg(sent));
        ++sent;
    }
    for (auto& t : noise)
        t.join();
    // Every stored row is the steady member's.
    const Json rows = f.history();
    QCOMPARE(rows.size(), std::size_t(std::min(sent, HISTORY_LIMIT)));
    // And the server still admits newcomers.
    Json joined;
    auto b = f.join("late", &joined);
    QVERIFY(b);
    QCOMPARE(joined.at("history").size(), std::size_t(std::min(sent, HISTORY_LIMIT)));
    QCOMPARE(qstr(joined.at("history").back().at("text")), QStringLiteral("稳定 %1").arg(sent - 1));
}

void TestServerLoad::slow_member_delays_nobody_and_is_ended()
{
    ServerFixture f;
    QVERIFY2(f.start(std::chrono::milliseconds(1000)), f.error.c_str());
    auto sender = f.join("sender");
    auto reader = f.join("reader");
    QVERIFY(sender && reader);
    // Normal buffers: 30 MiB of pictures fill them many times over, and the
    // final drain below stays quick.
    auto slow = std::make_unique<RawFrameConn>();
    QVERIFY(slow->connect_to(f.port()));
    QVERIFY(slow->send_msg(Json {{"type", "join"}, {"nickname", "slow"}}));
    // From here on `slow` reads nothing.
    QCOMPARE(qstr(sender->read_type("system")->at("text")), QStringLiteral("reader 加入了群聊"));
    QCOMPARE(qstr(sender->read_type("system")->at("text")), QStringLiteral("slow 加入了群聊"));
    QCOMPARE(qstr(reader->read_type("system")->at("text")), QStringLiteral("slow 加入了群聊"));

    constexpr int PICTURES = 30;
    const std::string data(1 << 20, 'Q');
    bool slow_left = false;
    for (int i = 0; i < PICTURES; ++i) {
        QVERIFY(sender->send_msg(Json {{"type", "image"}, {"data", data}, {"name", std::to_string(i)}}));
        // Both readers get every picture, in order, while `slow` is stuck.
        for (RawFrameConn* m : {sender.get(), reader.get()}) {
            while (true) {
                const auto msg = m->read_json(10000);
                QVERIFY2(msg, qPrintable(QString::number(i)));
                if (qstr(msg->at("type")) == "system") {
                    QCOMPARE(qstr(msg->at("text")), QStringLiteral("slow 离开了群聊"));
                    if (m == reader.get())
                        slow_left = true;
                    continue;
                }
                QCOMPARE(qstr(msg->at("name")), QString::number(i));
                QCOMPARE(msg->at("image").get_ref<const std::string&>().size(), data.size());
                break;
            }
        }
    }
    if (!slow_left) {
        const auto notice = reader->read_type("system", 10000);
        QVERIFY(notice);
        QCOMPARE(qstr(notice->at("text")), QStringLiteral("slow 离开了群聊"));
    }
    QVERIFY(slow->wait_closed(10000));
}

void TestServerLoad::joined_stays_within_max_frame()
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

void TestServerLoad::message_that_no_member_could_accept_is_dropped()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto a = f.join("a");
    auto b = f.join("b");
    QVERIFY(a && b);
    QVERIFY(a->read_type("system"));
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
    // The same holds for an avatar too large to relay.
    const std::string avatar_head = R"({"type":"avatar","avatar":")";
    const std::string avatar = avatar_head + std::string(MAX_FRAME - avatar_head.size() - 2, 'B') + "\"}";
    QVERIFY(b->send_json(avatar));
    QVERIFY(a->silent_for(500));
    QVERIFY(b->send_msg(chat("still")));
    const auto msg = a->read_json(BIG_WAIT_MS);
    QVERIFY(msg);
    QCOMPARE(qstr(msg->at("text")), QStringLiteral("still"));
    QCOMPARE(msg->at("avatar"), default_avatar());
}

void TestServerLoad::accept_survives_running_out_of_descriptors()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto a = f.join("a");
    QVERIFY(a);

    rlimit saved {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    // Find the highest descriptor in use and leave only a few above it.
    const int probe = ::dup(0);
    QVERIFY(probe >= 0);
    ::close(probe);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(probe + 6);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &tight) == 0);

    // Connect until this process (clients and server together) runs out;
    // the server's accept then fails for want of descriptors.
    std::vector<std::unique_ptr<RawFrameConn>> held;
    for (int i = 0; i < 20; ++i) {
        auto c = std::make_unique<RawFrameConn>();
        if (!c->connect_to(f.port(), 500))
            break;
        held.push_back(std::move(c));
    }
    QVERIFY(!held.empty());
    QTest::qWait(300);   // the accept worker meets the exhausted table meanwhile
    held.clear();
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);

    // The accept worker is still there: newcomers are admitted.
    Json joined;
    auto b = f.join("after", &joined);
    QVERIFY(b);
    QCOMPARE(qstr(a->read_type("system")->at("text")), QStringLiteral("after 加入了群聊"));
}

QTEST_GUILESS_MAIN(TestServerLoad)
#include "tst_server_load.moc"
