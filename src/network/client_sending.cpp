// What the member sends: texts and pictures through the outbox, avatar
// and nickname changes, the wish for member lists, and what the outbox
// holds while pending.

#include "network/client_state.h"

#include "config/text_rules.h"
#include "protocol/frame.h"
#include "protocol/member_messages.h"

#include <algorithm>

namespace quorrin {

namespace {

using State = ChatClient::State;

// Tells the current connection's writer that the outbox has item `id`.
void _poke_writer(State& st, std::uint64_t id)
{
    std::lock_guard guard(st.lock);
    // Recorded even when no writer exists, so that a connection joining later can be told how far
    // the outbox goes. The maximum keeps the mark from going back: with 7 stored, an id of 5
    // leaves 7.
    st.last_item_id = std::max(st.last_item_id, id);
    if (st.writer)
        st.writer->poke_locked(id);
}

} // namespace

void ChatClient::send_text(const QString& text)
{
    const QString trimmed = trim_text(text);
    if (trimmed.isEmpty())
        return;
    // Added before the poke and outside the client's mutex: the writer may act on the mark at once
    // and must then find the item in the outbox.
    const ClientOutbox::Item item = _state->outbox->add_text(trimmed.toStdString());
    emit pending_added(qulonglong(item.id), ClientOutbox::to_chat_item(item));
    _poke_writer(*_state, item.id);
}

void ChatClient::send_image(const QString& data_b64, const QString& name)
{
    if (data_b64.isEmpty())
        return;
    const ClientOutbox::Item item = _state->outbox->add_image(data_b64.toStdString(), name.toStdString());
    emit pending_added(qulonglong(item.id), ClientOutbox::to_chat_item(item));
    _poke_writer(*_state, item.id);
}

void ChatClient::update_avatar(const Json& avatar)
{
    // Anything but an object is replaced before both uses, so the frame and the value kept for
    // later joins agree.
    const Json value = avatar.is_object() ? avatar : default_avatar();
    Json msg = Json::object();
    msg["type"] = T_AVATAR;
    msg["avatar"] = value;
    std::string frame = encode(msg);
    std::lock_guard guard(_state->lock);
    _state->avatar = value;
    if (_state->writer)
        _state->writer->enqueue_locked(std::move(frame));
}

std::vector<ChatClient::PendingItem> ChatClient::pending_items() const
{
    std::vector<PendingItem> out;
    for (const ClientOutbox::Item& item : _state->outbox->items())
        out.push_back(PendingItem{item.id, ClientOutbox::to_chat_item(item)});
    return out;
}

std::size_t ChatClient::pending_count() const
{
    return _state->outbox->size();
}

void ChatClient::drop_pending()
{
    // Marks already in the writer's queue stay there; one for which take_next finds no item is
    // passed over.
    _state->outbox->clear();
}

QString ChatClient::outbox_note() const
{
    return _state->outbox_note;
}

void ChatClient::watch_members()
{
    std::string frame = encode(Json {{"type", T_MEMBERS}});
    std::lock_guard guard(_state->lock);
    // A repeated call queues nothing: the first has already queued the request or left it to the
    // next join.
    if (_state->wants_members)
        return;
    _state->wants_members = true;
    if (_state->writer)
        _state->writer->enqueue_locked(std::move(frame));
}

void ChatClient::update_nickname(const QString& nickname)
{
    const QString nick = nickname.isEmpty() ? QStringLiteral("匿名") : nickname;
    // Cut while still a QString, before the conversion, so the limit does not count UTF-8 bytes;
    // the value kept is the value sent.
    const std::string value = cut_chars(nick, MAX_NICKNAME_CHARS).toStdString();
    Json msg = Json::object();
    msg["type"] = T_NICKNAME;
    msg["nickname"] = value;
    std::string frame = encode(msg);
    std::lock_guard guard(_state->lock);
    _state->nickname = value;
    if (_state->writer)
        _state->writer->enqueue_locked(std::move(frame));
}

} // namespace quorrin
