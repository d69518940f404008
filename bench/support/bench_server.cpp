/*
 * Starts a chat host in this process and connects members to it one at a time, handing back plain
 * descriptors that the caller closes with close_all.
 */
#include "bench_server.h"

#include "bench_host.h"
#include "bench_net.h"
#include "bench_table.h"
#include "config/allocator.h"

#include <sys/socket.h>

namespace quorrin::bench {

void begin_host_scenario()
{
    return_large_blocks_to_system();
    print_header();
}

std::unique_ptr<ChatServer> start_host(const ScratchDir& dir)
{
    // Port 0 asks for a free port.
    auto server = ChatServer::create(dir.file("chatlog_host.db"), 0, std::string(DEFAULT_ROOM), "127.0.0.1");
    if (!server || !server->start())
        return nullptr;
    return server;
}

std::vector<int> join_members(std::uint16_t port, int count, const std::string& prefix,
                              const std::function<void(int, int)>& before_join)
{
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = connect_loopback(port);
        // Runs between connect and join, so socket options set here already apply when the join
        // reply arrives.
        if (fd >= 0 && before_join)
            before_join(i, fd);
        if (fd < 0 || !join_on(fd, prefix + std::to_string(i))) {
            // `fd` is not in the list yet, so it is closed separately; close_fd ignores -1.
            close_fd(fd);
            close_all(fds);
            return {};
        }
        fds.push_back(fd);
    }
    return fds;
}

void shrink_receive_buffer(int fd, int bytes)
{
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void close_all(const std::vector<int>& fds)
{
    for (const int fd : fds)
        close_fd(fd);
}

} // namespace quorrin::bench
