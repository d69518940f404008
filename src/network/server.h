#pragma once

// ChatServer: the group. Accepts members on a TCP port, gives every
// connection a member id, stores texts and pictures in its chat log and
// relays them, relays avatar changes and announces arrivals and departures.

#include "config/constants.h"
#include "network/server_limits.h"
#include "protocol/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorrin {

class ChatDB;

class ChatServer {
public:
    // Opens the chat log at `db_path` and makes the listening socket.
    // nullptr on failure, with a one-line reason in `error`.
    static std::unique_ptr<ChatServer> create(const std::string& db_path,
                                              int port = DEFAULT_PORT,
                                              const std::string& room = std::string(DEFAULT_ROOM),
                                              const std::string& host = "0.0.0.0",
                                              std::string* error = nullptr);
    ~ChatServer();   // stops the server

    // Binds, listens (backlog 128) and starts the accept worker. False, with
    // a one-line reason, when binding or listening fails.
    bool start(std::string* error = nullptr);
    // Closes the listening socket, ends every member's connection (each
    // handler stores what it had taken first), joins every worker of the
    // server and closes the chat log. Once stopped, the server stays so.
    void stop();

    // The port actually listened on (differs from `port` when it was 0).
    std::uint16_t bound_port() const;

    // How long a write to one member may make no progress before that
    // member's connection is ended (default 20 s). Applies to connections
    // accepted afterwards; tests shorten it.
    void set_write_timeout(std::chrono::milliseconds timeout);
    static constexpr std::chrono::milliseconds DEFAULT_WRITE_TIMEOUT {20000};
    // Every bound on what one connection may cost (the write time-out
    // among them). Applies to connections accepted afterwards; the shared
    // budgets change at once.
    void set_limits(const ServerLimits& limits);
    ServerLimits limits() const;
    std::shared_ptr<ChatDB> db() const;

    // Called on a handler's thread when storing a message fails, with the
    // reason in one line; once, until a message is stored again. Set it
    // before start().
    void set_store_failure_handler(std::function<void(const std::string& reason)> handler);

    // What the server holds right now, for monitoring and tests.
    struct Usage {
        std::size_t queued_bytes = 0;       // members' queues, "joined" left out
        std::size_t unfinished_bytes = 0;   // buffers of frames still arriving
        std::size_t history_bytes = 0;      // history texts alive (cache and "joined" being sent)
        std::size_t cached_history_bytes = 0;
        int unjoined = 0;                   // connections that have not sent "join"
    };
    Usage usage() const;

    struct State;   // shared with the workers; defined in server_state.h

private:
    explicit ChatServer(std::shared_ptr<State> state);
    std::shared_ptr<State> _state;
};

} // namespace quorrin
