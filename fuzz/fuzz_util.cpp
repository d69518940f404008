/*
 * Gives the fuzz targets one set of process and socket helpers with two implementations, Winsock
 * and std::filesystem on Windows, POSIX calls elsewhere, chosen at compile time. Set-up failures
 * in the folder and socket pair helpers end the process through fail(), so callers get no error to
 * test. A target first sets a receive time-out, then loops on recv_once, which reports data, end
 * of stream and time-out separately. make_offscreen_home sits outside the platform split and
 * builds on make_temp_dir and set_env.
 */
#include "fuzz_util.h"

#ifdef _WIN32
#include <winsock2.h>
#include <chrono>
#include <filesystem>
#include <random>
#else
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorrin::fuzz {

#ifdef _WIN32

std::string make_temp_dir(const char* tag)
{
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path dir = base / ("quorrin-fuzz-" + std::string(tag) + "-" + std::to_string(random()));
        std::error_code error;
        // Returns false without an error when the folder already exists, so a name collision just
        // draws another number.
        if (std::filesystem::create_directory(dir, error))
            return dir.generic_string();
    }
    fail("cannot create a temporary folder");
}

void set_env(const char* name, const char* value)
{
    ::_putenv_s(name, value);
}

void set_receive_timeout(net::socket_t fd, int seconds)
{
    // Winsock takes this time-out as a DWORD in milliseconds, not a timeval: 10 seconds become
    // 10000.
    const DWORD ms = DWORD(seconds) * 1000;
    ::setsockopt(SOCKET(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void shutdown_write(net::socket_t fd)
{
    ::shutdown(SOCKET(fd), SD_SEND);
}

long long recv_once(net::socket_t fd, char* data, std::size_t size, bool* timed_out)
{
    *timed_out = false;
    for (;;) {
        // Winsock's length is an int, so a larger size is capped rather than turning negative; the
        // caller gets a short read.
        const int n = ::recv(SOCKET(fd), data, int(size > 0x7FFFFFFF ? 0x7FFFFFFF : size), 0);
        if (n >= 0)
            return n;
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR)
            continue;
        *timed_out = error == WSAETIMEDOUT;
        return -1;
    }
}

void socket_pair(net::socket_t fds[2])
{
    const net::socket_t listener = net::listen_tcp("127.0.0.1", 0, 1, nullptr);
    check(listener != net::INVALID_SOCKET_FD, "socket pair: listen");
    // Connecting before accepting on one thread does not deadlock: the listener's backlog
    // completes the connection.
    fds[1] = net::connect_tcp("127.0.0.1", net::local_port(listener), std::chrono::seconds(5));
    check(fds[1] != net::INVALID_SOCKET_FD, "socket pair: connect");
    fds[0] = net::accept_conn(listener, nullptr);
    check(fds[0] != net::INVALID_SOCKET_FD, "socket pair: accept");
    net::close_socket(listener);
}

#else

std::string make_temp_dir(const char* tag)
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X's in place, so templ afterwards holds the real folder name. An
    // empty TMPDIR counts as unset.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/quorrin-fuzz-" + tag + "-XXXXXX";
    if (!::mkdtemp(templ.data()))
        fail("cannot create a temporary folder");
    return templ;
}

void set_env(const char* name, const char* value)
{
    ::setenv(name, value, 1);
}

void set_receive_timeout(net::socket_t fd, int seconds)
{
    timeval tv {seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void shutdown_write(net::socket_t fd)
{
    ::shutdown(fd, SHUT_WR);
}

long long recv_once(net::socket_t fd, char* data, std::size_t size, bool* timed_out)
{
    *timed_out = false;
    for (;;) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n >= 0)
            return n;
        // A retry starts the receive time-out afresh.
        if (errno == EINTR)
            continue;
        *timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
        return -1;
    }
}

void socket_pair(net::socket_t fds[2])
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        fail("socketpair");
    fds[0] = sv[0];
    fds[1] = sv[1];
}

#endif

std::string make_offscreen_home(const char* tag)
{
    const std::string dir = make_temp_dir(tag);
    // Qt reads this when the GUI application object is constructed, so call this function before
    // that.
    set_env("QT_QPA_PLATFORM", "offscreen");
    set_env("XDG_DATA_HOME", dir.c_str());
#ifdef _WIN32
    set_env("APPDATA", dir.c_str());   // the base folder there
#endif
    set_env("XDG_CACHE_HOME", dir.c_str());
    set_env("XDG_CONFIG_HOME", dir.c_str());
    set_env("XDG_RUNTIME_DIR", dir.c_str());
    return dir;
}

} // namespace quorrin::fuzz
