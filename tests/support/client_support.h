#pragma once

// Helpers for tests of ChatClient.
//
//   ClientRecorder rec(client.get());      // records every signal, queued
//   client->start();
//   QTRY_COMPARE(rec.statuses(), QStringList({"connecting", "connected"}));
//
// The recorder lives on the test thread and connects through lambdas whose
// context is itself, so the worker's signals arrive as queued calls, the
// path the chat window uses; QTRY_* lets the event loop deliver them.

#include "network/client.h"
#include "protocol/json.h"
#include "support/net_support.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace quorrin::test {

class ClientRecorder : public QObject {
    Q_OBJECT
public:
    explicit ClientRecorder(ChatClient* client, QObject* parent = nullptr);

    // Every event in order of delivery: the status words themselves, and
    // "joined", "history", "message", "system" for the other signals.
    QStringList events;
    QList<qint64> times_ms;   // when each event arrived, since construction

    QList<Json> joined;
    QList<std::vector<ChatItem>> histories;
    QList<ChatItem> messages;
    QList<ChatItem> systems;

    // False once a slot ran on a thread other than this object's.
    bool delivered_on_own_thread = true;

    QStringList statuses() const;
    // Events from index `from` on.
    QStringList events_since(qsizetype from) const { return events.mid(from); }
    // Milliseconds between the `n`-th and the `m`-th event.
    qint64 ms_between(qsizetype n, qsizetype m) const { return times_ms.value(m) - times_ms.value(n); }

private:
    void _record(const QString& event);
    QElapsedTimer _clock;
};

// The items a history of these rows brings, as the client hands them on.
std::vector<ChatItem> items_of(const Json& rows);

// A client on 127.0.0.1:`port` with its chat log in `dir`.
std::unique_ptr<ChatClient> make_client(const QTemporaryDir& dir, int port,
                                        const QString& nickname = QStringLiteral("tester"),
                                        const QString& room = QStringLiteral("default"),
                                        const Json& avatar = nullptr,
                                        const QString& log_name = QStringLiteral("member.db"));

// One client pointed at one host that the test plays by hand on
// 127.0.0.1. The client goes first: the recorder outlives it, since a
// connection removed while a worker is emitting would leave Qt's slot
// object to that worker.
struct ClientRig {
    QTemporaryDir dir;
    RawListener listener;
    std::unique_ptr<ClientRecorder> rec;
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<RawFrameConn> conn;

    ClientRig() = default;
    ClientRig(const ClientRig&) = delete;
    ClientRig& operator=(const ClientRig&) = delete;
    ~ClientRig() { client.reset(); }

    // Listens (the first time) and makes the client with its recorder, not
    // started.
    bool make(const QString& nickname = QStringLiteral("tester"), const QString& room = QStringLiteral("default"),
              const Json& avatar = nullptr);
};

// A log row as the server hands it on in "joined".
Json history_row(int id, int cid, const std::string& nickname, const std::string& text, double ts,
                 const std::string& room = "default");
// {"type": "joined", "cid": cid, "nickname": "n", "history": history}
Json joined_msg(int cid, const Json& history);

// Every row of the member's chat log for the client's room, oldest first.
Json client_rows(const ChatClient& client);

} // namespace quorrin::test
