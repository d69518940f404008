#pragma once

// The part of listen_tcp that is the same on POSIX and Winsock: which
// address it binds, and the one line it reports when it cannot listen.

#ifdef _WIN32
#include "platform/win32_headers.h"
#else
#include <netinet/in.h>
#endif

#include <cstdint>
#include <optional>
#include <string>

namespace quorrin::net {

// The address to bind for `host` (empty: every interface); nullopt, with
// the reason in `error` when given, where `host` is no IPv4 address of this
// machine. On Windows Winsock must already be started.
std::optional<sockaddr_in> listen_address(const std::string& host, std::uint16_t port, std::string* error);

// Writes "cannot listen on <host>:<port>: <why>" into `error` when given.
void report_listen_failure(const std::string& host, std::uint16_t port, const std::string& why,
                           std::string* error);

} // namespace quorrin::net
