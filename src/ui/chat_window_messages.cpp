// ChatWindow: single items as rows: live messages as they come (and the
// sound and balloon for them), the bubbles of sent items the group has not
// confirmed yet, how any item becomes a row, and emptying the area.

#include "ui/chat_window.h"

#include "config/constants.h"
#include "config/mentions.h"
#include "config/text_rules.h"
#include "network/client.h"
#include "ui/chat_page.h"
#include "ui/chat_search.h"
#include "ui/day_label.h"
#include "ui/message_model.h"
#include "ui/picture_loader.h"
#include "ui/search_bar.h"
#include "ui/tray.h"

#include <QApplication>

#include <set>
#include <vector>

namespace quorrin {

namespace {

QString _qs(const std::string& text)
{
    return QString::fromStdString(text);
}

std::optional<QString> _qs(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return QString::fromStdString(*text);
}

// The time stamp as the bubbles take it.
Json _ts_of(const ChatItem& item)
{
    return item.ts ? Json(*item.ts) : Json();
}

// When the item was sent, as the bubble's "HH:MM" reads it; invalid
// without one.
QDateTime _stamp_of(const ChatItem& item)
{
    if (!item.ts || format_time(_ts_of(item)).isEmpty())
        return {};
    return stamp_time(*item.ts);
}

} // namespace

void ChatWindow::on_message(const ChatItem& item)
{
    on_messages({item});
}

void ChatWindow::on_messages(const std::vector<ChatItem>& items)
{
    // The same message may come by broadcast and in a history; show it once.
    std::vector<const ChatItem*> fresh;
    std::set<std::pair<double, double>> taken;
    for (const ChatItem& item : items) {
        const auto key = item.key();
        if (key && (_shown.count(*key) || !taken.insert(*key).second))
            continue;
        fresh.push_back(&item);
    }
    if (fresh.empty())
        return;
    std::vector<MessageRow> rows;
    rows.reserve(fresh.size());
    std::vector<bool> mentioned;
    mentioned.reserve(fresh.size());
    for (const ChatItem* item : fresh) {
        MessageRow row = _make_row(*item);
        if (item->is_picture())
            _picture_into(row, *item);
        mentioned.push_back(row.mention);
        rows.push_back(std::move(row));
    }
    // One insertion, one scroll and one repaint for the whole batch.
    const std::vector<quint64> ids = _page_chat->add_rows(std::move(rows), auto_scroll);
    for (size_t i = 0; i < fresh.size(); ++i)
        if (const auto key = fresh[i]->key())
            _shown.emplace(*key, ids[i]);
    _older_done = false;
    for (size_t i = 0; i < fresh.size(); ++i)
        if (!_is_own(*fresh[i]))
            _notify(*fresh[i], mentioned[i]);
}

void ChatWindow::_on_pending_added(qulonglong outbox_id, const ChatItem& shown)
{
    MessageRow row;
    row.nickname = _client->nickname();
    row.time = format_time(_ts_of(shown));
    row.stamp = _stamp_of(shown);
    row.text = _qs(shown.text).value_or(QString());
    row.avatar = Avatar::from_json(_client->avatar());
    row.own = true;
    row.pending = true;
    if (shown.is_picture()) {
        _picture_into(row, shown);
        row.picture_name = QString::fromStdString(shown.name);
    }
    _pending[outbox_id] = _page_chat->add_row(std::move(row), auto_scroll);
}

void ChatWindow::_on_pending_delivered(qulonglong id)
{
    // The relayed message (or the history that holds it) is drawn in its
    // place, where the group has it.
    const auto it = _pending.find(id);
    if (it == _pending.end())
        return;
    const quint64 row = it->second;
    _pending.erase(it);
    _page_chat->remove_row(row);
}

bool ChatWindow::is_pending_row(quint64 row_id) const
{
    for (const auto& [id, row] : _pending)
        if (row == row_id)
            return true;
    return false;
}

void ChatWindow::_move_pending_to_end()
{
    std::vector<quint64> rows;
    for (const auto& [id, row] : _pending)
        rows.push_back(row);
    _page_chat->move_rows_to_end(rows);
}

bool ChatWindow::_is_own(const ChatItem& item) const
{
    // An item without a member id is nobody's own, also before the first
    // "joined".
    return _own.contains(item.cid);
}

MessageRow ChatWindow::_make_row(const ChatItem& item) const
{
    MessageRow row;
    row.text = _qs(item.text).value_or(QString());
    if (item.is_notice()) {
        row.kind = MessageRow::Kind::notice;
        return row;
    }
    row.own = _is_own(item);
    if (row.own)
        row.avatar = Avatar::from_json(_client->avatar());
    else
        row.avatar = item.avatar;
    row.nickname = _qs(item.nickname);
    row.time = format_time(_ts_of(item));
    row.stamp = _stamp_of(item);
    if (item.is_picture()) {
        row.kind = MessageRow::Kind::picture;
        row.picture_name = QString::fromStdString(item.name);
    }
    if (!row.own)
        row.mention = mentions(row.text, _my_nickname.value_or(_client->nickname()), _others);
    return row;
}

void ChatWindow::_picture_into(MessageRow& row, const ChatItem& item)
{
    // An empty bubble unless the picture decodes.
    row.kind = MessageRow::Kind::text;
    std::vector<PictureLoader::Ready> ready_one =
        _pictures->ready_now({std::string_view(item.image)}, {true}, devicePixelRatioF());
    PictureLoader::Ready& ready = ready_one.front();
    if (!ready.image)
        return;
    row.kind = MessageRow::Kind::picture;
    row.picture_size = ready.image->deviceIndependentSize().toSize();
    row.bubble_picture = *std::move(ready.image);
    row.picture_bytes = std::move(ready.bytes);
}

quint64 ChatWindow::_render_item(const ChatItem& item, bool scroll)
{
    MessageRow row = _make_row(item);
    if (item.is_picture())
        _picture_into(row, item);
    return _page_chat->add_row(std::move(row), scroll);
}

void ChatWindow::clear_messages()
{
    _pictures->cancel_all();
    _search->clear();
    _page_chat->search_bar->hide();
    _page_chat->clear_items();
    _shown.clear();
    _log_cursor = INT64_MAX;
    _oldest_id.reset();
    _older_done = false;
    // Clearing the log does not unsend anything: pending items stay shown.
    _pending.clear();
    for (const ChatClient::PendingItem& pending : _client->pending_items())
        _on_pending_added(pending.outbox_id, pending.item);
}

void ChatWindow::_notify(const ChatItem& item, bool mention)
{
    // A mention always sounds, whatever the beep preference says.
    if ((_client->sound_enabled || mention) && play_tone)
        play_tone();
    QApplication::alert(this, 1000);
    if (window_active && window_active())
        return;
    ++_unread;
    if (mention)
        ++_mentions;
    _update_attention();
    if (notify_enabled && _tray->exists()) {
        QString sender = cut_chars(trim_text(_qs(item.nickname)), MAX_NICKNAME_CHARS);
        if (mention)
            sender += QStringLiteral("（有人@我）");
        if (show_notification)
            show_notification(sender, notification_text(item));
    }
}

} // namespace quorrin
