/*
 * Turns the signals of a ChatClient into lists a test can compare, and builds the clients and JSON
 * messages such tests need. Each connected lambda stores what the signal brought and then logs the
 * event with its time through one shared function. A rig is put together in a fixed order: the
 * listener, a client aimed at its port, then the recorder, all before the caller starts the
 * client.
 */
#include "support/client_support.h"

#include "storage/db.h"

#include <QTemporaryDir>
#include <QThread>

namespace quorrin::test {

ClientRecorder::ClientRecorder(ChatClient* client, QObject* parent) : QObject(parent)
{
    // Started before the connections, so every recorded time has a valid origin.
    _clock.start();
    connect(client, &ChatClient::status_changed, this, [this](ConnStatus status) {
        _record(QString::fromLatin1(to_word(status)));
    });
    connect(client, &ChatClient::joined, this, [this](const Json& msg) {
        joined << msg;
        _record(QStringLiteral("joined"));
    });
    connect(client, &ChatClient::history_received, this, [this](const SharedChatItems& items) {
        histories << *items;
        _record(QStringLiteral("history"));
    });
    connect(client, &ChatClient::message_received, this, [this](const ChatItem& msg) {
        messages << msg;
        _record(QStringLiteral("message"));
    });
    connect(client, &ChatClient::system_received, this, [this](const ChatItem& msg) {
        systems << msg;
        _record(QStringLiteral("system"));
    });
}

void ClientRecorder::_record(const QString& event)
{
    // The flag is never set back, so a single delivery on a foreign thread marks the whole run.
    if (QThread::currentThread() != thread())
        delivered_on_own_thread = false;
    // Both lists grow together: index n in one is the same event as index n in the other, which
    // ms_between() relies on.
    events << event;
    times_ms << _clock.elapsed();
}

QStringList ClientRecorder::statuses() const
{
    QStringList out;
    for (const QString& e : events) {
        if (e == QLatin1String("connecting") || e == QLatin1String("connected")
            || e == QLatin1String("disconnected"))
            out << e;
    }
    return out;
}

std::vector<ChatItem> items_of(const Json& rows)
{
    return chat_items_from_json(rows);
}

std::unique_ptr<ChatClient> make_client(const QTemporaryDir& dir, int port, const QString& nickname,
                                        const QString& room, const Json& avatar,
                                        const QString& log_name)
{
    return ChatClient::create(nickname, QStringLiteral("127.0.0.1"), dir.filePath(log_name), port,
                              room, avatar);
}

bool ClientRig::make(const QString& nickname, const QString& room, const Json& avatar)
{
    // A port of 0 means not listening yet, so a second make() keeps the listener it has.
    if (!dir.isValid() || (!listener.port() && !listener.listen()))
        return false;
    client = make_client(dir, listener.port(), nickname, room, avatar);
    if (!client)
        return false;
    // Attached while the client is still idle, so not even the first "connecting" is missed.
    rec = std::make_unique<ClientRecorder>(client.get());
    return true;
}

Json history_row(int id, int cid, const std::string& nickname, const std::string& text, double ts,
                 const std::string& room)
{
    Json row = Json::object();
    row["id"] = id;
    row["room"] = room;
    row["cid"] = cid;
    row["nickname"] = nickname;
    row["kind"] = "text";
    row["text"] = text;
    row["image"] = nullptr;
    row["avatar"] = default_avatar();
    row["ts"] = ts;
    return row;
}

Json joined_msg(int cid, const Json& history)
{
    Json msg = Json::object();
    msg["type"] = "joined";
    msg["cid"] = cid;
    msg["nickname"] = "n";
    msg["history"] = history;
    return msg;
}

Json client_rows(const ChatClient& client)
{
    const std::optional<Json> rows = client.db()->recent(client.room().toStdString(), 100000);
    if (!rows)
        qWarning("the member's log could not be read: %s", client.db()->last_error().c_str());
    // A failed read gives a null value rather than an empty array, so it can't pass for an empty
    // log.
    return rows ? *rows : Json();
}

} // namespace quorrin::test
