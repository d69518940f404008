// A member's outbox at the server, over a loopback connection of its own:
// frames queued singly, as a list shared by members and as a frame of
// pieces reach the wire as the same bytes in the same order, and a list
// counts against the member's limits as its frames would one by one.

#include "network/server_outbox.h"
#include "platform/socket.h"
#include "platform/worker_set.h"
#include "protocol/frame.h"
#include "support/net_support.h"

#include <QtTest>

#ifdef _WIN32
#include "support/winsock_support.h"
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quorrin;
using namespace quorrin::test;
using namespace std::chrono_literals;

namespace {

SharedFrame text_frame(const std::string& text)
{
    return std::make_shared<const std::string>(encode(Json {{"type", "message"}, {"text", text}}));
}

std::vector<SharedFrame> text_frames(const std::string& prefix, int count, std::size_t size = 8)
{
    std::vector<SharedFrame> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(text_frame(prefix + std::to_string(i) + std::string(size, 'x')));
    return frames;
}

std::string joined_of(const std::vector<SharedFrame>& frames)
{
    std::string all;
    for (const SharedFrame& frame : frames)
        all += *frame;
    return all;
}

// A "joined" of two rows, and its bytes as they go out.
SharedPieces joined_pieces()
{
    auto joined = std::make_shared<PieceFrame>();
    const std::string body_head = R"({"type": "joined", "history": [)";
    const std::string body_tail = "]}";
    joined->rows = {std::make_shared<const std::string>(R"({"id": 1})"),
                    std::make_shared<const std::string>(R"({"id": 2})")};
    const std::size_t body = body_head.size() + joined->rows[0]->size() + 2 + joined->rows[1]->size() + body_tail.size();
    append_header(joined->head, std::uint32_t(body));
    joined->head += body_head;
    joined->tail = body_tail;
    return joined;
}

std::string bytes_of(const PieceFrame& pieces)
{
    return pieces.head + *pieces.rows[0] + std::string(PieceFrame::SEPARATOR) + *pieces.rows[1] + pieces.tail;
}

// Exactly `n` bytes from `fd`; nullopt when they do not come in time.
std::optional<std::string> read_bytes(int fd, std::size_t n, int timeout_ms = NET_WAIT_MS)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        pollfd p {static_cast<decltype(pollfd::fd)>(fd), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        const auto r = ::recv(fd, buf, static_cast<int>(std::min(sizeof buf, n - got.size())), 0);
        if (r <= 0)
            return std::nullopt;
        got.append(buf, std::size_t(r));
    }
    if (got.size() < n)
        return std::nullopt;
    return got;
}

// An outbox whose writer sends to `reader`. Small buffers on both ends
// keep what the reader has not taken from hiding in them.
struct OutboxPipe {
    net::socket_t listener = net::INVALID_SOCKET_FD;
    RawFrameConn reader;
    std::shared_ptr<SharedBudget> budget;
    platform::WorkerSet workers;
    std::shared_ptr<ServerOutbox> out;

    bool open(const ServerLimits& limits, bool small_buffers = false)
    {
        listener = net::listen_tcp("127.0.0.1", 0, 1, nullptr);
        if (listener == net::INVALID_SOCKET_FD
            || !reader.connect_to(net::local_port(listener), 2000, small_buffers ? 4096 : 0))
            return false;
        const net::socket_t fd = net::accept_conn(listener, nullptr);
        if (fd == net::INVALID_SOCKET_FD)
            return false;
        if (small_buffers) {
            const int size = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
        }
        budget = std::make_shared<SharedBudget>(limits.max_all_queues);
        out = std::make_shared<ServerOutbox>(fd, limits, budget);
        return out->start_writer(workers);
    }
    ~OutboxPipe()
    {
        if (out)
            out->finish();
        reader.close();   // a writer stuck on the reader fails and ends
        workers.join_all();
        net::close_socket(listener);
    }
};

ServerLimits patient_limits()
{
    ServerLimits limits;
    limits.write_timeout = 60s;
    return limits;
}

} // namespace

class TestServerOutbox : public QObject {
    Q_OBJECT
private slots:
    void bytes_on_the_wire_data();
    void bytes_on_the_wire();
    void list_at_the_member_limit_data();
    void list_at_the_member_limit();
    void list_counts_for_the_queue_age_data();
    void list_counts_for_the_queue_age();
    void list_frames_are_released_one_by_one();
};

void TestServerOutbox::bytes_on_the_wire_data()
{
    // What is queued, in order: f = one frame, s = frames as one span,
    // l = frames as one list, j = "joined" (queued while held back: it
    // goes before everything queued after hold()).
    QTest::addColumn<QString>("steps");
    QTest::newRow("a list alone") << "l";
    QTest::newRow("frames, spans and lists") << "f l s l f";
    QTest::newRow("a list held back behind joined") << "l h l f j";
}

void TestServerOutbox::bytes_on_the_wire()
{
    QFETCH(QString, steps);
    OutboxPipe pipe;
    QVERIFY(pipe.open(patient_limits()));
    std::string before_hold, after_hold, joined;
    bool held = false;
    int n = 0;
    for (const QString& step : steps.split(' ')) {
        std::string& expected = held ? after_hold : before_hold;
        const std::string name = step.toStdString() + std::to_string(n++) + " ";
        if (step == "f") {
            const SharedFrame frame = text_frame(name);
            pipe.out->enqueue({&frame, 1});
            expected += *frame;
        } else if (step == "s") {
            const auto frames = text_frames(name, 3);
            pipe.out->enqueue(frames);
            expected += joined_of(frames);
        } else if (step == "l") {
            const auto frames = text_frames(name, 5);
            expected += joined_of(frames);
            pipe.out->enqueue(frame_list(frames));
        } else if (step == "h") {
            pipe.out->hold();
            held = true;
        } else {
            const SharedPieces pieces = joined_pieces();
            joined = bytes_of(*pieces);
            // Waits until it is out, so the reader reads alongside.
            std::optional<std::string> got;
            std::thread reading([&] { got = read_bytes(pipe.reader.fd(), before_hold.size() + joined.size()); });
            QVERIFY(pipe.out->deliver_first(pieces));
            reading.join();
            QVERIFY(got);
            QCOMPARE(QByteArray::fromStdString(*got), QByteArray::fromStdString(before_hold + joined));
            before_hold.clear();
            held = false;
        }
    }
    const std::string rest = before_hold + after_hold;
    const auto got = read_bytes(pipe.reader.fd(), rest.size());
    QVERIFY(got);
    QCOMPARE(QByteArray::fromStdString(*got), QByteArray::fromStdString(rest));
    QTRY_COMPARE(pipe.out->pending_bytes(), std::size_t(0));
    QTRY_COMPARE(pipe.budget->total(), std::size_t(0));
}

void TestServerOutbox::list_at_the_member_limit_data()
{
    QTest::addColumn<int>("over");   // bytes the second list passes the limit by
    QTest::newRow("fills it exactly") << 0;
    QTest::newRow("one byte past it") << 1;
}

void TestServerOutbox::list_at_the_member_limit()
{
    QFETCH(int, over);
    const auto first = text_frames("a", 4, 100);
    const auto second = text_frames("b", 6, 100);
    ServerLimits limits = patient_limits();
    limits.max_member_queue = joined_of(first).size() + joined_of(second).size() - std::size_t(over);
    OutboxPipe pipe;
    QVERIFY(pipe.open(limits));
    // Held back, the writer takes nothing: both lists stay queued.
    pipe.out->hold();
    pipe.out->enqueue(frame_list(first));
    QCOMPARE(pipe.budget->total(), joined_of(first).size());
    pipe.out->enqueue(frame_list(second));
    if (over) {
        QVERIFY(pipe.reader.wait_closed());
        QCOMPARE(pipe.out->pending_bytes(), std::size_t(0));
        QCOMPARE(pipe.budget->total(), std::size_t(0));
        return;
    }
    QCOMPARE(pipe.out->pending_bytes(), std::size_t(limits.max_member_queue));
    QCOMPARE(pipe.budget->total(), std::size_t(limits.max_member_queue));
    const SharedPieces joined = joined_pieces();
    const std::string expected = bytes_of(*joined) + joined_of(first) + joined_of(second);
    std::optional<std::string> got;
    std::thread reading([&] { got = read_bytes(pipe.reader.fd(), expected.size()); });
    QVERIFY(pipe.out->deliver_first(joined));
    reading.join();
    QVERIFY(got);
    QCOMPARE(QByteArray::fromStdString(*got), QByteArray::fromStdString(expected));
    QTRY_COMPARE(pipe.budget->total(), std::size_t(0));
}

void TestServerOutbox::list_counts_for_the_queue_age_data()
{
    QTest::addColumn<int>("max_age_ms");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("older than allowed") << 200 << true;
    QTest::newRow("within the age allowed") << 600000 << false;
}

void TestServerOutbox::list_counts_for_the_queue_age()
{
    QFETCH(int, max_age_ms);
    QFETCH(bool, dropped);
    ServerLimits limits = patient_limits();
    limits.max_queue_age = std::chrono::milliseconds(max_age_ms);
    OutboxPipe pipe;
    QVERIFY(pipe.open(limits, true));
    // The reader takes nothing: the list stays in the writer's batch.
    const auto stuck = text_frames("s", 8, 64 << 10);
    pipe.out->enqueue(frame_list(stuck));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const SharedFrame late = text_frame("late");
    pipe.out->enqueue({&late, 1});
    if (dropped) {
        QVERIFY(pipe.reader.wait_closed());
        QTRY_COMPARE(pipe.budget->total(), std::size_t(0));
        return;
    }
    const std::string expected = joined_of(stuck) + *late;
    const auto got = read_bytes(pipe.reader.fd(), expected.size(), 60000);
    QVERIFY(got);
    QVERIFY(*got == expected);
}

void TestServerOutbox::list_frames_are_released_one_by_one()
{
#ifdef _WIN32
    // A Windows send hands over up to 256 KiB at once and returns when all
    // of it is taken, so these four frames are released together there.
    QSKIP("needs a send that returns with part of what it was given");
#endif
    OutboxPipe pipe;
    QVERIFY(pipe.open(patient_limits(), true));
    const auto frames = text_frames("r", 4, 64 << 10);
    const std::size_t size = frames[0]->size();
    pipe.out->enqueue(frame_list(frames));
    QCOMPARE(pipe.budget->total(), 4 * size);
    // The first frame read whole: the member owes the other three only,
    // though the list is not out.
    const auto first = read_bytes(pipe.reader.fd(), size);
    QVERIFY(first);
    QVERIFY(*first == *frames[0]);
    QTRY_VERIFY(pipe.out->pending_bytes() <= 3 * size);
    QVERIFY(pipe.out->pending_bytes() >= 2 * size);
    QCOMPARE(pipe.budget->total(), pipe.out->pending_bytes());
    const auto rest = read_bytes(pipe.reader.fd(), 3 * size, 60000);
    QVERIFY(rest);
    QTRY_COMPARE(pipe.budget->total(), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestServerOutbox)
#include "tst_server_outbox.moc"
