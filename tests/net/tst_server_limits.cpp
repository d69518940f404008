// What one careless or hostile connection may cost the group server: a
// member that stops reading or reads a trickle, a connection that never
// joins, a frame that never finishes, a vanished machine, an avatar that
// is too big. Each limit ends only the connection that broke it; members
// that keep up go on as before. Limits are shortened so that each case
// takes a second or two.

#include "network/client.h"   // Json as a test data column
#include "protocol/frame.h"
#include "storage/group_record.h"
#include "tst_server_fixture.h"

#include <QtTest>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

using namespace quorrin;
using namespace quorrin::test;
using namespace std::chrono_literals;

namespace {

Json picture(std::size_t bytes, const std::string& name)
{
    return Json {{"type", "image"}, {"data", std::string(bytes, 'P')}, {"name", name}};
}

// A member that joins with a tiny receive window and then reads nothing
// (or only what `trickle` tells it to).
std::unique_ptr<RawFrameConn> stalled_member(const ServerFixture& f, const std::string& nickname)
{
    auto c = std::make_unique<RawFrameConn>();
    if (!c->connect_to(f.port(), NET_WAIT_MS, 4096))
        return nullptr;
    if (!c->send_msg(Json {{"type", "join"}, {"nickname", nickname}}))
        return nullptr;
    return c;
}

// Reads from `m` until the notice "`nickname` 离开了群聊" came; other
// frames are skipped. False when it does not come within `timeout_ms`.
bool sees_departure(RawFrameConn& m, const std::string& nickname, int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const QString wanted = QString::fromStdString(nickname) + QStringLiteral(" 离开了群聊");
    while (std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const auto msg = m.read_json(int(std::max<long long>(1, left.count())));
        if (!msg)
            return false;
        if (qstr(msg->value("type", Json())) == "system" && qstr(msg->at("text")) == wanted)
            return true;
    }
    return false;
}

// A whole PNG header (signature and IHDR) of width × height, as Base64.
std::string png_b64(std::uint32_t w, std::uint32_t h)
{
    QByteArray b("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8)
            b.append(char((v >> s) & 0xFF));
    b.append("\x08\x06\x00\x00\x00\x00\x00\x00\x00", 9);
    return b.toBase64().toStdString();
}

// A JPEG start with an APP0 segment and a frame header of width × height.
std::string jpeg_b64(std::uint16_t w, std::uint16_t h)
{
    QByteArray b("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    b.append("\xFF\xC0\x00\x11\x08", 5);
    b.append(char(h >> 8)).append(char(h & 0xFF)).append(char(w >> 8)).append(char(w & 0xFF));
    b.append("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    return b.toBase64().toStdString();
}

Json image_avatar(const std::string& b64)
{
    return Json {{"mode", "image"}, {"color", "#1565C0"}, {"image", b64}};
}

// The accepted socket of this process whose peer is `local_port` on our
// side, found among the process's descriptors; -1 when there is none.
int accepted_socket_for(std::uint16_t server_port, std::uint16_t client_port)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2)
            continue;
        sockaddr_in local {}, peer {};
        socklen_t a = sizeof local, b = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 || local.sin_family != AF_INET
            || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0)
            continue;
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

class TestServerLimits : public QObject {
    Q_OBJECT
private slots:
    void member_behind_is_dropped_data();
    void member_behind_is_dropped();
    void joiners_share_one_history_data();
    void joiners_share_one_history();
    void pinned_history_holds_back_newcomers();
    void unjoined_connections_data();
    void unjoined_connections();
    void unfinished_frames_data();
    void unfinished_frames();
    void accepted_connections_have_keepalive();
    void avatars_data();
    void avatars();
    void log_is_written_with_full_sync();
};

void TestServerLimits::member_behind_is_dropped_data()
{
    QTest::addColumn<QString>("how");
    // Reads nothing: its frame makes no progress.
    QTest::newRow("stops reading") << "stops";
    // Reads a few KiB now and then: every read moves some bytes, but a
    // whole frame never gets out in time.
    QTest::newRow("reads a trickle") << "trickle";
    // Its queue passes the member's limit in bytes (the write time-out is
    // far away).
    QTest::newRow("queue too big") << "bytes";
    // Its oldest queued frame waits too long.
    QTest::newRow("queue too old") << "age";
    // The queues of all members together pass the server's budget: the
    // member furthest behind goes, the one that keeps up stays.
    QTest::newRow("all queues too big") << "all";
}

void TestServerLimits::member_behind_is_dropped()
{
    QFETCH(QString, how);
    ServerFixture f;
    ServerLimits limits;
    limits.write_timeout = 60s;
    if (how == "stops" || how == "trickle") {
        limits.write_timeout = 500ms;
        limits.min_send_rate = 1 << 20;
    } else if (how == "bytes") {
        limits.max_member_queue = 3 << 20;
    } else if (how == "age") {
        limits.max_queue_age = 600ms;
    } else {
        limits.max_all_queues = 2 << 20;
    }
    QVERIFY2(f.start(), f.error.c_str());
    f.server->set_limits(limits);
    auto sender = f.join("sender");
    QVERIFY(sender);
    auto slow = stalled_member(f, "slow");
    QVERIFY(slow);
    QVERIFY(slow->read_type("joined"));
    QVERIFY(sender->read_type("system"));

    std::atomic<bool> stop_trickle {false};
    std::thread trickle;
    if (how == "trickle") {
        trickle = std::thread([&] {
            char buf[2048];
            while (!stop_trickle.load()) {
                ::recv(slow->fd(), buf, sizeof buf, MSG_DONTWAIT);
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    // Pictures of 1 MiB: at 100 KiB/s none gets out within the time-out
    // plus its size at 1 MiB/s.
    bool gone = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; !gone && i < 80 && std::chrono::steady_clock::now() < until; ++i) {
        QVERIFY(sender->send_msg(picture(1 << 20, std::to_string(i))));
        while (true) {
            const auto msg = sender->read_json(10000);
            QVERIFY(msg);
            if (qstr(msg->at("type")) == "system") {
                QCOMPARE(qstr(msg->at("text")), QStringLiteral("slow 离开了群聊"));
                gone = true;
                continue;
            }
            QCOMPARE(qstr(msg->at("name")), QString::number(i));
            break;
        }
        if (how == "age")
            std::this_thread::sleep_for(100ms);
    }
    stop_trickle = true;
    if (trickle.joinable())
        trickle.join();
    QVERIFY2(gone, "the member behind was not dropped");
    // The sender kept up all along and is still served.
    QVERIFY(sender->send_msg(chat("仍在")));
    QCOMPARE(qstr(sender->read_type("message")->at("text")), QStringLiteral("仍在"));
}

void TestServerLimits::joiners_share_one_history_data()
{
    QTest::addColumn<int>("between");   // connections that come and go before the last joiner
    QTest::newRow("joiners together") << 0;
    // Each connection takes a member id, and the server writes a block of
    // them to the file at a time: that write is no change of the messages.
    QTest::newRow("across blocks of member ids") << 2 * GroupRecord::BLOCK + 5;
}

void TestServerLimits::joiners_share_one_history()
{
    QFETCH(int, between);
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    // More than the kernel takes into a connection's send buffer, so that
    // the stalled joiners' frames keep their rows.
    constexpr std::size_t PICTURE = 2 << 20;
    for (int i = 0; i < 4; ++i) {
        NewRow row;
        row.room = std::string(DEFAULT_ROOM);
        row.kind = std::string(KIND_IMAGE);
        row.nickname = "old";
        row.image = std::string(PICTURE, char('a' + i));
        QVERIFY(f.server->db()->add(row));
    }
    // Joiners that read nothing: each one's "joined" stays queued.
    std::vector<std::unique_ptr<RawFrameConn>> joiners;
    for (int i = 0; i < 6; ++i) {
        joiners.push_back(stalled_member(f, "j" + std::to_string(i)));
        QVERIFY(joiners.back());
    }
    // The joiners hold the history before the others come.
    QTRY_VERIFY(f.server->usage().history_bytes >= 4 * PICTURE);
    for (int i = 0; i < between; ++i) {
        auto passing = f.connect();
        QVERIFY(passing);
        QVERIFY(passing->send_msg(Json {{"type", "members"}}));
    }
    auto watcher = f.join("watcher");
    QVERIFY(watcher);
    const auto usage = f.server->usage();
    QVERIFY(usage.cached_history_bytes >= 4 * PICTURE);
    // One copy of the history, however many are waiting for it.
    QVERIFY2(usage.history_bytes <= usage.cached_history_bytes + (64 << 10),
             qPrintable(QStringLiteral("%1 held for a history of %2")
                                .arg(usage.history_bytes)
                                .arg(usage.cached_history_bytes)));
    // And every stalled joiner still gets its whole history once it reads.
    for (auto& j : joiners) {
        const auto joined = j->read_type("joined", 60000);
        QVERIFY(joined);
        QCOMPARE(joined->at("history").size(), std::size_t(4));
    }
}

void TestServerLimits::pinned_history_holds_back_newcomers()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    ServerLimits limits;
    limits.max_pinned_history = 1 << 20;
    limits.write_timeout = 1500ms;
    f.server->set_limits(limits);
    for (int i = 0; i < 3; ++i) {
        NewRow row;
        row.room = std::string(DEFAULT_ROOM);
        row.kind = std::string(KIND_IMAGE);
        row.image = std::string(1 << 20, char('a' + i));
        QVERIFY(f.server->db()->add(row));
    }
    auto stalled = stalled_member(f, "stalled");
    QVERIFY(stalled);
    QTRY_VERIFY(f.server->usage().history_bytes >= (3 << 20));
    // Another writer of the file changes it: the cache is read afresh and
    // the stalled joiner alone keeps the old rows alive.
    QVERIFY(f.server->db()->clear_room(std::string(DEFAULT_ROOM)));
    auto first = f.join("first");   // refills the cache (now empty)
    QVERIFY(first);
    QVERIFY(f.server->usage().history_bytes >= (3 << 20));
    auto refused = f.connect();
    QVERIFY(refused);
    QVERIFY(refused->send_msg(Json {{"type", "join"}, {"nickname", "late"}}));
    QVERIFY(refused->wait_closed());
    // Once the stalled joiner is dropped, newcomers are welcome again.
    QVERIFY(sees_departure(*first, "stalled", 10000));
    QTRY_VERIFY(f.server->usage().history_bytes < (1 << 20));
    QVERIFY(f.join("later"));
}

void TestServerLimits::unjoined_connections_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("silent: closed after the join time-out") << "silent";
    QTest::newRow("avatar only: closed after the join time-out") << "avatar";
    QTest::newRow("too many from one address") << "address";
    QTest::newRow("too many in all") << "all";
}

void TestServerLimits::unjoined_connections()
{
    QFETCH(QString, how);
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    ServerLimits limits;
    // Long enough that, on a busy machine, no one times out before the
    // newest connection is admitted.
    limits.join_timeout = how == "silent" || how == "avatar" ? 400ms : 4000ms;
    limits.max_unjoined_per_address = how == "address" ? 3 : 100;
    limits.max_unjoined = how == "all" ? 3 : 100;
    f.server->set_limits(limits);
    // Members that joined are never the ones dropped.
    auto member = f.join("member");
    QVERIFY(member);

    if (how == "silent" || how == "avatar") {
        auto idle = f.connect();
        QVERIFY(idle);
        if (how == "avatar")
            QVERIFY(idle->send_msg(Json {{"type", "avatar"}, {"avatar", default_avatar()}}));
        QVERIFY(idle->wait_closed(3000));
    } else {
        std::vector<std::unique_ptr<RawFrameConn>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(f.connect());
            QVERIFY(idle.back());
        }
        QTRY_COMPARE(f.server->usage().unjoined, 3);
        // One more beyond the limit is admitted; the oldest makes room.
        auto newest = f.connect();
        QVERIFY(newest);
        QVERIFY(idle.front()->wait_closed(3000));
        QVERIFY(newest->silent_for(100));
        QCOMPARE(f.server->usage().unjoined, 3);
        // The others go at their time-out; then newcomers are admitted.
        QVERIFY(newest->wait_closed(8000));
        QTRY_COMPARE(f.server->usage().unjoined, 0);
    }
    QVERIFY(f.join("newcomer"));
    QVERIFY(member->send_msg(chat("还在")));
    QCOMPARE(qstr(member->read_type("message")->at("text")), QStringLiteral("还在"));
}

void TestServerLimits::unfinished_frames_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("body stops") << "stall";
    QTest::newRow("body trickles after the first MiB") << "slow";
    QTest::newRow("largest unfinished body past the budget") << "budget";
}

void TestServerLimits::unfinished_frames()
{
    QFETCH(QString, how);
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    ServerLimits limits;
    limits.body_stall = 400ms;
    limits.body_rate_after = 256 << 10;
    limits.min_body_rate = 1 << 20;
    limits.max_unfinished = 3 << 20;
    if (how == "budget")
        limits.body_stall = 30s;
    f.server->set_limits(limits);
    auto member = f.join("member");
    auto quiet = f.join("quiet");
    QVERIFY(member && quiet);
    QVERIFY(member->read_type("system"));

    auto bad = f.join("bad");
    QVERIFY(bad);
    const QByteArray head = R"({"type": "chat", "text": ")";
    constexpr int BODY = 8 << 20;
    if (how == "stall") {
        QVERIFY(bad->send_raw(frame_header(BODY) + head + QByteArray(1000, 'x')));
    } else if (how == "slow") {
        QVERIFY(bad->send_raw(frame_header(BODY) + head + QByteArray(300 << 10, 'x')));
        for (int i = 0; i < 40 && bad->send_raw(QByteArray(1024, 'x')); ++i)
            std::this_thread::sleep_for(50ms);
    } else {
        auto smaller = f.join("smaller");
        QVERIFY(smaller);
        QVERIFY(smaller->send_raw(frame_header(BODY) + head + QByteArray(512 << 10, 'x')));
        QTRY_VERIFY(f.server->usage().unfinished_bytes >= (512 << 10));
        QVERIFY(bad->send_raw(frame_header(BODY) + head + QByteArray(3 << 20, 'x')));
    }
    QVERIFY(sees_departure(*member, "bad", 5000));
    // Only that one went.
    if (!member->silent_for(300)) {
        const auto next = member->read_json();
        QVERIFY(next);
        QFAIL(to_line(*next).c_str());
    }
    // A member silent between frames is not touched by any of this.
    QVERIFY(quiet->send_msg(chat("安静")));
    QCOMPARE(qstr(member->read_type("message")->at("text")), QStringLiteral("安静"));
}

void TestServerLimits::accepted_connections_have_keepalive()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto member = f.join("member");
    QVERIFY(member);
    const int fd = accepted_socket_for(f.port(), local_port_of(member->fd()));
    QVERIFY(fd >= 0);
    int on = 0, idle = 0;
    socklen_t len = sizeof on;
    QVERIFY(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len) == 0);
    QCOMPARE(on, 1);
    len = sizeof idle;
    QVERIFY(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len) == 0);
    QVERIFY(idle <= 10);
}

void TestServerLimits::avatars_data()
{
    QTest::addColumn<Json>("avatar");
    QTest::addColumn<bool>("kept");
    const Json colour {{"mode", "color"}, {"color", "#123456"}, {"image", ""}};
    QTest::newRow("colour") << colour << true;
    QTest::newRow("PNG 1x1") << image_avatar(png_b64(1, 1)) << true;
    QTest::newRow("PNG 512x512") << image_avatar(png_b64(512, 512)) << true;
    QTest::newRow("PNG 513x10") << image_avatar(png_b64(513, 10)) << false;
    QTest::newRow("PNG 10x513") << image_avatar(png_b64(10, 513)) << false;
    QTest::newRow("PNG 5500x5500") << image_avatar(png_b64(5500, 5500)) << false;
    QTest::newRow("JPEG 300x200") << image_avatar(jpeg_b64(300, 200)) << true;
    QTest::newRow("JPEG 600x20") << image_avatar(jpeg_b64(600, 20)) << false;
    QTest::newRow("GIF") << image_avatar(QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13).toBase64().toStdString())
                         << false;
    QTest::newRow("not a picture") << image_avatar("bm90IGEgcGljdHVyZQ==") << false;
    QTest::newRow("cut PNG header") << image_avatar(png_b64(1, 1).substr(0, 16)) << false;
    QTest::newRow("image not a string") << Json {{"mode", "image"}, {"image", 5}} << false;
    Json padded = image_avatar(png_b64(8, 8));
    padded["note"] = std::string(256 << 10, 'n');
    QTest::newRow("over 256 KiB once written") << padded << false;
    Json just = image_avatar(png_b64(8, 8));
    just["note"] = std::string((256 << 10) - to_line(just).size() - 30, 'n');
    QTest::newRow("just within 256 KiB") << just << true;
}

void TestServerLimits::avatars()
{
    QFETCH(Json, avatar);
    QFETCH(bool, kept);
    const Json expected = kept ? avatar : default_avatar();
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto watcher = f.join("watcher");
    QVERIFY(watcher);
    // At "join"...
    auto a = f.join("a", nullptr, avatar);
    QVERIFY(a);
    QVERIFY(a->send_msg(chat("一")));
    QCOMPARE(watcher->read_type("message")->at("avatar"), expected);
    // ... and at "avatar" alike, relayed and used from then on.
    auto b = f.join("b");
    QVERIFY(b);
    QVERIFY(b->send_msg(Json {{"type", "avatar"}, {"avatar", avatar}}));
    QCOMPARE(watcher->read_type("avatar")->at("avatar"), expected);
    QVERIFY(b->send_msg(chat("二")));
    QCOMPARE(watcher->read_type("message")->at("avatar"), expected);
    const Json rows = f.history();
    QCOMPARE(rows.size(), std::size_t(2));
    for (const Json& row : rows)
        QCOMPARE(row.at("avatar"), expected);
    // The member was told nothing and keeps its connection.
    QVERIFY(b->read_type("message"));
    QVERIFY(b->silent_for(100));
}

void TestServerLimits::log_is_written_with_full_sync()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    QCOMPARE(f.server->db()->synchronous(), 2);   // FULL
    QTemporaryDir dir;
    const auto mirror = ChatDB::open(dir.filePath("chatlog_self.db").toStdString());
    QVERIFY(mirror);
    QCOMPARE(mirror->synchronous(), 1);   // NORMAL
}

QTEST_GUILESS_MAIN(TestServerLimits)
#include "tst_server_limits.moc"
