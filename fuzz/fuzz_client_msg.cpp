// A member's handling of one received message. A tiny scripted server on
// 127.0.0.1 (port 0) stands in for the group: for each input the one
// ChatClient of the run is started, its connection accepted, its join
// frame read, the input sent as one frame body, and our side half-closed.
// The client must act on the message (or refuse it) and then let the
// connection go by itself; its signals are delivered to this thread and
// their payloads read, as the chat window would. The client is stopped
// after each input, so the next input meets a fresh connection.

#include "fuzz_util.h"

#include "network/client.h"
#include "platform/socket.h"
#include "network/frame_io.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "storage/db.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using namespace quorrin;

namespace {

ChatClient* client = nullptr;
net::socket_t listener = net::INVALID_SOCKET_FD;
std::size_t inputs = 0;
std::size_t delivered = 0;   // written by the slots below, on this thread

constexpr int TIMEOUT_SECONDS = 10;

void set_receive_timeout(net::socket_t fd)
{
    fuzz::set_receive_timeout(fd, TIMEOUT_SECONDS);
}

net::socket_t accept_client()
{
    fuzz::check(net::wait_readable(listener, std::chrono::seconds(TIMEOUT_SECONDS)),
                "the client did not connect");
    const net::socket_t fd = net::accept_conn(listener, nullptr);
    fuzz::check(fd != net::INVALID_SOCKET_FD, "accepting the client failed");
    return fd;
}

// Waits for the client to let the connection go.
void wait_for_close(net::socket_t fd)
{
    char buf[4096];
    for (;;) {
        bool timed_out = false;
        const long long n = fuzz::recv_once(fd, buf, sizeof buf, &timed_out);
        if (n == 0)
            return;
        if (n > 0)
            continue;   // the client sends nothing after its join; ignore it if it does
        if (timed_out)
            fuzz::fail("the client kept the connection after the server closed it");
        return;
    }
}

void touch(const Json& payload)
{
    // What the window does first with every payload: read it.
    delivered += payload.is_object() || payload.is_array() ? payload.size() + 1 : 1;
}

void touch_items(const SharedChatItems& items)
{
    delivered += items->size() + 1;
}

void touch_item(const ChatItem& item)
{
    delivered += item.nickname.size() + item.image.size() + 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    const std::string dir = fuzz::make_temp_dir("client");
    static int app_argc = 1;
    static char name[] = "fuzz_client_msg";
    static char* app_argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(app_argc, app_argv);
    static auto* receiver = new QObject;

    std::string error;
    listener = net::listen_tcp("127.0.0.1", 0, 16, &error);
    if (listener == net::INVALID_SOCKET_FD)
        fuzz::fail(("cannot listen: " + error).c_str());
    QString qerror;
    // Never destroyed: workers of ended runs may still be finishing when
    // the process ends, as in the program.
    client = ChatClient::create(
            QStringLiteral("fuzz"), QStringLiteral("127.0.0.1"),
            QString::fromStdString(dir + "/chatlog_127_0_0_1.db"), net::local_port(listener),
            QStringLiteral("default"), nullptr, &qerror).release();
    if (!client)
        fuzz::fail(("cannot create the client: " + qerror.toStdString()).c_str());
    QObject::connect(client, &ChatClient::status_changed, receiver,
                     [](ConnStatus s) { delivered += to_word(s).size(); });
    QObject::connect(client, &ChatClient::joined, receiver, touch);
    QObject::connect(client, &ChatClient::history_received, receiver, touch_items);
    QObject::connect(client, &ChatClient::message_received, receiver, touch_item);
    QObject::connect(client, &ChatClient::system_received, receiver, touch_item);
    QObject::connect(client, &ChatClient::members_received, receiver, [](const MemberList& list) {
        for (const MemberInfo& m : list)
            delivered += std::size_t(m.nickname.size()) + (m.avatar.is_object() ? 1 : 0);
    });
    (void)app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (++inputs % 64 == 0)
        fuzz::check(client->db()->clear_room("default"), "the member's chat log cannot be cleared");

    client->start();
    const net::socket_t fd = accept_client();
    set_receive_timeout(fd);
    const auto join = recv_msg(fd);
    fuzz::check(join && message_type(*join) == T_JOIN, "the first frame of the client is not join");

    const std::string frame = fuzz::frame_header(std::uint32_t(size))
            + std::string(reinterpret_cast<const char*>(data), size);
    (void)net::send_all(fd, frame.data(), frame.size());
    fuzz::shutdown_write(fd);
    wait_for_close(fd);
    net::close_socket(fd);

    client->stop();
    QCoreApplication::processEvents();
    return 0;
}
