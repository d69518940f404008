#pragma once

// ChatClient: one member's connection to a group. A receive worker
// ("client-recv") connects, joins, mirrors everything received into the
// member's chat log and hands it to the GUI thread as queued signals; it
// reconnects RECONNECT_INTERVAL seconds after every loss while running.

#include "config/constants.h"
#include "protocol/json.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace quorrin {

class ChatDB;

class ChatClient : public QObject {
    Q_OBJECT
public:
    // Opens the member's chat log at `db_path`. nullptr on failure, with a
    // one-line reason in `error`. `avatar` that is not an object becomes a
    // copy of DEFAULT_AVATAR.
    static std::unique_ptr<ChatClient> create(const QString& nickname, const QString& host,
                                              const QString& db_path, int port = DEFAULT_PORT,
                                              const QString& room = QString::fromUtf8(DEFAULT_ROOM),
                                              const Json& avatar = nullptr,
                                              QString* error = nullptr);
    ~ChatClient() override;   // stops the run; a finishing worker emits nothing into us

    void start();
    void stop();

    // How long one write to the server may make no progress before the
    // connection is given up (default WRITE_TIMEOUT); a stalled server
    // must not freeze the window that writes. Applies to connections
    // opened afterwards; tests shorten it.
    static constexpr std::chrono::milliseconds WRITE_TIMEOUT {10000};
    void set_write_timeout(std::chrono::milliseconds timeout);

    void send_text(const QString& text);
    void send_image(const QString& data_b64, const QString& name = QStringLiteral("image"));
    void update_avatar(const Json& avatar);

    QString nickname() const;
    QString host() const;
    int port() const;
    QString room() const;
    Json avatar() const;
    std::shared_ptr<ChatDB> db() const;

    // Kept here for the chat window; the client never reads it.
    bool sound_enabled = true;

    struct State;   // shared with the receive workers; defined in client.cpp

signals:
    void status_changed(const QString& status);          // "connecting", "connected", "disconnected"
    void joined(const quorrin::Json& msg);               // whole "joined" message
    void history_received(const quorrin::Json& items);   // its "history" array, oldest first
    void message_received(const quorrin::Json& msg);     // whole "message"
    void system_received(const quorrin::Json& msg);      // whole "system" notice

private:
    explicit ChatClient(std::shared_ptr<State> state);
    std::shared_ptr<State> _state;
};

} // namespace quorrin

Q_DECLARE_METATYPE(quorrin::Json)
