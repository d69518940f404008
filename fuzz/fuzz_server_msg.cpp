// The group server's handling of one received message. One real ChatServer
// listens on 127.0.0.1 (port 0) for the whole run. For each input a fresh
// connection joins, sends the input as one frame body and half-closes; the
// server must then end the connection by itself, having written only
// well-formed frames, the first of them "joined". Every 64 inputs a fresh
// member must still be able to join.

#include "fuzz_util.h"

#include "network/server.h"
#include "platform/socket.h"
#include "network/frame_io.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "storage/db.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

using namespace quorrin;

namespace {

ChatServer* server = nullptr;
std::uint16_t port = 0;
std::size_t inputs = 0;

constexpr auto CONNECT_TIMEOUT = std::chrono::milliseconds(5000);
constexpr int REPLY_TIMEOUT_SECONDS = 10;

void set_receive_timeout(net::socket_t fd)
{
    fuzz::set_receive_timeout(fd, REPLY_TIMEOUT_SECONDS);
}

bool send_raw(net::socket_t fd, std::string_view bytes)
{
    return net::send_all(fd, bytes.data(), bytes.size());
}

std::string join_frame(const char* nickname)
{
    Json join = Json::object();
    join["type"] = "join";
    join["nickname"] = nickname;
    join["room"] = "default";
    join["avatar"] = default_avatar();
    return encode(join);
}

// Everything the server writes until it closes the connection.
std::string read_to_end(net::socket_t fd)
{
    std::string all;
    char buf[65536];
    for (;;) {
        bool timed_out = false;
        const long long n = fuzz::recv_once(fd, buf, sizeof buf, &timed_out);
        if (n > 0) {
            all.append(buf, std::size_t(n));
            continue;
        }
        if (n == 0)
            return all;
        if (timed_out)
            fuzz::fail("the server kept the connection open after the member half-closed it");
        return all;   // reset by the server: also an end
    }
}

void check_replies(std::string_view bytes)
{
    bool first = true;
    while (!bytes.empty()) {
        fuzz::check(bytes.size() >= HEADER, "the server wrote a cut header");
        const auto len = fuzz::read_header(reinterpret_cast<const unsigned char*>(bytes.data()));
        fuzz::check(len >= 1 && len <= MAX_FRAME, "the server wrote a length every reader refuses");
        fuzz::check(bytes.size() - HEADER >= len, "the server wrote a cut body");
        const auto msg = decode_body(bytes.substr(HEADER, len));
        fuzz::check(msg.has_value(), "the server wrote a body every reader refuses");
        if (first)
            fuzz::check(message_type(*msg) == T_JOINED, "the first frame to a joining member is not joined");
        first = false;
        bytes.remove_prefix(HEADER + len);
    }
    fuzz::check(!first, "the server sent no joined");
}

void probe_fresh_join()
{
    const net::socket_t fd = net::connect_tcp("127.0.0.1", port, CONNECT_TIMEOUT);
    fuzz::check(fd != net::INVALID_SOCKET_FD, "the server no longer accepts connections");
    set_receive_timeout(fd);
    fuzz::check(send_raw(fd, join_frame("probe")), "cannot send a join to the server");
    const auto reply = recv_msg(fd);
    fuzz::check(reply && message_type(*reply) == T_JOINED, "the server no longer answers a join");
    net::close_socket(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    const std::string dir = fuzz::make_temp_dir("server");
    std::string error;
    server = ChatServer::create(dir + "/chatlog_host.db", 0, "default", "127.0.0.1", &error).release();
    // Stopped and freed as the process ends: its workers are joined first.
    std::atexit([] {
        delete server;
        server = nullptr;
    });
    if (!server)
        fuzz::fail(("cannot create the server: " + error).c_str());
    if (!server->start(&error))
        fuzz::fail(("cannot start the server: " + error).c_str());
    port = server->bound_port();
    probe_fresh_join();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Keep the history a joining member receives short, so that every
    // input costs about the same.
    if (++inputs % 16 == 0)
        server->db()->clear_room("default");

    const net::socket_t fd = net::connect_tcp("127.0.0.1", port, CONNECT_TIMEOUT);
    fuzz::check(fd != net::INVALID_SOCKET_FD, "the server does not accept a connection");
    set_receive_timeout(fd);
    const std::string body(reinterpret_cast<const char*>(data), size);
    // The server may end the connection early (a refused frame); a failed
    // send is then expected and the reply is still read to its end.
    if (send_raw(fd, join_frame("fuzz")))
        (void)send_raw(fd, fuzz::frame_header(std::uint32_t(size)) + body);
    fuzz::shutdown_write(fd);
    check_replies(read_to_end(fd));
    net::close_socket(fd);

    if (inputs % 64 == 0)
        probe_fresh_join();
    return 0;
}
