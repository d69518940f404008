/*
 * Asks getaddrinfo for IPv4 stream addresses and copies them out, so that the caller has no list
 * to free.
 */
#include "platform/resolve_ipv4.h"

#ifndef _WIN32
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace quorrin::net {

std::vector<sockaddr_in> resolve_ipv4(const std::string& host, std::uint16_t port, bool passive)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    std::vector<sockaddr_in> out;
    // A null host with AI_PASSIVE gives the wildcard address; without the flag it gives loopback.
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list) != 0)
        return out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            // Copied rather than cast, as ai_addr points to a generic sockaddr.
            sockaddr_in a {};
            std::memcpy(&a, ai->ai_addr, sizeof a);
            out.push_back(a);
        }
    }
    ::freeaddrinfo(list);
    return out;
}

} // namespace quorrin::net
