#pragma once

// A group server on 127.0.0.1, port 0, with its chat log in a temporary
// folder, and members that speak the wire protocol by hand.

#include "network/server.h"
#include "storage/db.h"
#include "support/net_support.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorrin::test {

struct ServerFixture {
    QTemporaryDir dir;
    std::unique_ptr<ChatServer> server;
    std::string error;

    bool start(std::chrono::milliseconds write_timeout = ChatServer::DEFAULT_WRITE_TIMEOUT)
    {
        server = ChatServer::create(dir.filePath("chatlog_host.db").toStdString(), 0,
                                    std::string(DEFAULT_ROOM), "127.0.0.1", &error);
        if (!server)
            return false;
        server->set_write_timeout(write_timeout);
        return server->start(&error);
    }
    ~ServerFixture()
    {
        if (server)
            server->stop();
    }
    std::uint16_t port() const { return server->bound_port(); }

    std::unique_ptr<RawFrameConn> connect() const
    {
        auto c = std::make_unique<RawFrameConn>();
        if (!c->connect_to(port()))
            return nullptr;
        return c;
    }

    // Connects, sends "join" with `nickname` (no member when null) and
    // `avatar` (none when null) and returns the connection once "joined"
    // came; `joined` receives that message.
    std::unique_ptr<RawFrameConn> join(const Json& nickname, Json* joined = nullptr,
                                       const Json& avatar = nullptr) const
    {
        auto c = connect();
        if (!c)
            return nullptr;
        Json msg {{"type", "join"}};
        if (!nickname.is_null())
            msg["nickname"] = nickname;
        msg["room"] = "default";
        if (!avatar.is_null())
            msg["avatar"] = avatar;
        if (!c->send_msg(msg))
            return nullptr;
        auto reply = c->read_type("joined");
        if (!reply)
            return nullptr;
        if (joined)
            *joined = *reply;
        return c;
    }

    // True once the server has done all that `c`'s earlier frames asked
    // for: a connection's frames are handled in order, and an answer for
    // older rows goes back only after those before it are done.
    static bool settled(RawFrameConn& c)
    {
        return c.send_msg(Json {{"type", "history"}, {"before", 1}}) && c.read_type("history").has_value();
    }

    // Members "a" and then "b", with b's arrival notice already read off
    // a's connection, so that what each reads next is what the test sends;
    // both null when either does not get that far. b joins once a's own
    // arrival has been announced, so it never hears of it.
    struct Pair {
        std::unique_ptr<RawFrameConn> a, b;
    };
    Pair join_pair(Json* a_joined = nullptr) const
    {
        Pair p {join("a", a_joined), nullptr};
        if (!p.a || !settled(*p.a))
            return {};
        p.b = join("b");
        if (!p.b || !p.a->read_type("system"))
            return {};
        return p;
    }

    Json history() const { return server->db()->recent(std::string(DEFAULT_ROOM)).value_or(Json()); }
};

// Stored rows as the host writes them into "joined" and "history": a row
// nested deeper than a member's reader takes inside the frame carries its
// avatar as text.
inline std::vector<std::string> relayed_row_texts(const Json& rows)
{
    std::vector<std::string> texts;
    for (Json row : rows) {
        std::string text = to_line(row);
        if (nesting_depth(text) > MAX_JSON_DEPTH - 2) {
            row["avatar"] = to_line(row["avatar"]);
            text = to_line(row);
        }
        texts.push_back(text);
    }
    return texts;
}

inline Json chat(const std::string& text) { return Json {{"type", "chat"}, {"text", text}}; }

inline QStringList member_names(const Json& obj)
{
    QStringList out;
    for (const auto& [k, v] : obj.items())
        out << QString::fromStdString(k);
    return out;
}

inline QString qstr(const Json& v)
{
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(to_line(v));
}

} // namespace quorrin::test
