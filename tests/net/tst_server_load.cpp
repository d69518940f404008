// The group server under hostile and heavy conditions: garbage from many
// connections, a member that stops reading, and accept failing for want of
// descriptors.

#include "tst_server_fixture.h"

#include <QtTest>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// How long a newcomer keeps trying after the noise, as members retry on
// their own; well past what a loaded two-core machine needs.
constexpr qint64 ADMIT_WAIT_MS = 60000;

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
#ifndef _WIN32   // descriptor limits (setrlimit) are POSIX
    void accept_survives_running_out_of_descriptors();
#endif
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
    // And the server still admits newcomers, as a member that retries on
    // its own sees it: a slow machine may still be taking in the noise
    // that the last connections left in its queue.
    Json joined;
    std::unique_ptr<RawFrameConn> b;
    QElapsedTimer waited;
    waited.start();
    int tries = 0;
    while (!b && waited.elapsed() < ADMIT_WAIT_MS) {
        b = f.join("late", &joined);
        ++tries;
    }
    QVERIFY(b);
    qInfo("the newcomer was admitted after %lld ms (%d tries)", qlonglong(waited.elapsed()), tries);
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
    // A small window: the server's send buffer (at most a few MiB) plus a
    // few KiB at the member fill up long before 10 MiB of pictures are out.
    auto slow = std::make_unique<RawFrameConn>();
    QVERIFY(slow->connect_to(f.port(), NET_WAIT_MS, 4096));
    QVERIFY(slow->send_msg(Json {{"type", "join"}, {"nickname", "slow"}}));
    // From here on `slow` reads nothing.
    // Two handlers announce these two arrivals, in either order.
    QStringList arrivals;
    for (int i = 0; i < 2; ++i) {
        const auto arrival = sender->read_type("system");
        QVERIFY(arrival);
        arrivals << qstr(arrival->at("text"));
    }
    arrivals.sort();
    QCOMPARE(arrivals, QStringList({QStringLiteral("reader 加入了群聊"), QStringLiteral("slow 加入了群聊")}));
    // The reader may also get the sender's own arrival notice, when it
    // joined while the sender's handler was still announcing the sender;
    // that notice may come before or after any later one.
    const QString sender_arrived = QStringLiteral("sender 加入了群聊");
    auto notice = reader->read_type("system");
    QVERIFY(notice);
    if (qstr(notice->at("text")) == sender_arrived)
        notice = reader->read_type("system");
    QVERIFY(notice);
    QCOMPARE(qstr(notice->at("text")), QStringLiteral("slow 加入了群聊"));

    constexpr int PICTURES = 40;
    const std::string data(256 << 10, 'Q');
    bool slow_left = false;
    for (int i = 0; i < PICTURES; ++i) {
        QVERIFY(sender->send_msg(Json {{"type", "image"}, {"data", data}, {"name", std::to_string(i)}}));
        // Both readers get every picture, in order, while `slow` is stuck.
        for (RawFrameConn* m : {sender.get(), reader.get()}) {
            while (true) {
                const auto msg = m->read_json(10000);
                QVERIFY2(msg, qPrintable(QString::number(i)));
                if (qstr(msg->at("type")) == "system") {
                    if (m == reader.get() && qstr(msg->at("text")) == sender_arrived)
                        continue;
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
        auto notice = reader->read_type("system", 10000);
        if (notice && qstr(notice->at("text")) == sender_arrived)
            notice = reader->read_type("system", 10000);
        QVERIFY(notice);
        QCOMPARE(qstr(notice->at("text")), QStringLiteral("slow 离开了群聊"));
    }
    // The departure notice shows that its handler ended, which only the
    // writer's shutdown could cause: `slow` never closed its side.
}

#ifndef _WIN32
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
#endif

QTEST_GUILESS_MAIN(TestServerLoad)
#include "tst_server_load.moc"
