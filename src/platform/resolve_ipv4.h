#pragma once

// Name resolution shared by the POSIX and Winsock socket bodies; both
// platforms have the same getaddrinfo.

#ifdef _WIN32
#include "platform/win32_headers.h"
#else
#include <netinet/in.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace quorrin::net {

// Resolves `host` to IPv4 addresses (`passive`: for binding, where an empty
// host means every interface); an empty list when it cannot. On Windows
// Winsock must already be started.
std::vector<sockaddr_in> resolve_ipv4(const std::string& host, std::uint16_t port, bool passive);

} // namespace quorrin::net
