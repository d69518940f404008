/*
 * Picks the address a listener binds by passive resolution, and words the failure text in one
 * place so that a failed lookup and a failed bind read alike.
 */
#include "platform/listen_address.h"

#include "platform/resolve_ipv4.h"

#include <vector>

namespace quorrin::net {

std::optional<sockaddr_in> listen_address(const std::string& host, std::uint16_t port, std::string* error)
{
    const std::vector<sockaddr_in> addrs = resolve_ipv4(host, port, true);
    if (addrs.empty()) {
        report_listen_failure(host, port, "not an IPv4 address of this machine", error);
        return std::nullopt;
    }
    // Where a name resolves to several addresses, the rest are ignored.
    return addrs.front();
}

void report_listen_failure(const std::string& host, std::uint16_t port, const std::string& why,
                           std::string* error)
{
    if (error)
        *error = "cannot listen on " + host + ':' + std::to_string(port) + ": " + why;
}

} // namespace quorrin::net
