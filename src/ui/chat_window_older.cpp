// ChatWindow: the rows before the oldest shown, added above the view: asked
// from the host a page at a time when the view reaches its top, or read
// from the member's own log down to a search match.

#include "ui/chat_window.h"

#include "network/client.h"
#include "storage/db.h"
#include "ui/chat_page.h"
#include "ui/chat_search.h"
#include "ui/message_model.h"

#include <QTimer>

#include <memory>
#include <set>
#include <vector>

namespace quorrin {

std::optional<quint64> ChatWindow::_shown_match(const TextMatch& match) const
{
    if (!match.cid.is_number())
        return std::nullopt;
    const auto it = _shown.find({match.cid.get<double>(), match.ts});
    if (it == _shown.end() || !_page_chat->find_row(it->second))
        return std::nullopt;
    return it->second;
}

std::optional<quint64> ChatWindow::_load_match(const TextMatch& match)
{
    // The rows missing from the view are the log's oldest; they are read
    // newest first, a page at a time, from where the last reading stopped,
    // down to the match, and shown above everything in one go.
    const std::shared_ptr<ChatDB> db = _client->db();
    if (!db || !match.cid.is_number())
        return std::nullopt;
    constexpr int PAGE = 200;
    const std::string room = _client->room().toStdString();
    auto pages = std::make_shared<std::vector<std::vector<ChatItem>>>();   // newest page first
    while (_log_cursor > match.id) {
        const std::optional<Json> page = db->before(room, _log_cursor, PAGE);
        if (!page || !page->is_array()) {
            _toast(QStringLiteral("无法读取聊天记录"));
            return std::nullopt;
        }
        if (page->empty()) {
            _log_cursor = 0;
            break;
        }
        const Json* oldest = find_member(page->front(), "id");
        const std::int64_t next = oldest && oldest->is_number_integer() ? oldest->get<std::int64_t>() : 0;
        if (next >= _log_cursor)   // a log that goes nowhere must not loop
            break;
        _log_cursor = next;
        pages->push_back(chat_items_from_json(*page));
    }
    std::vector<const ChatItem*> items;
    for (auto page = pages->rbegin(); page != pages->rend(); ++page)
        for (const ChatItem& item : *page)
            items.push_back(&item);
    _prepend_items(items, std::move(pages));
    return _shown_match(match);
}

std::vector<quint64> ChatWindow::_prepend_items(const std::vector<const ChatItem*>& items,
                                                std::shared_ptr<const void> owner)
{
    // Rows already shown are left out by their key, as a history after a
    // reconnection is; rows without a key could be shown already and are
    // left out too.
    std::vector<const ChatItem*> rows;
    std::set<std::pair<double, double>> taken;
    for (const ChatItem* item : items) {
        const auto key = item->key();
        if (!key || _shown.count(*key) || !taken.insert(*key).second)
            continue;
        rows.push_back(item);
    }
    if (rows.empty())
        return {};
    BuiltRows built = _build_rows(rows, owner);

    const std::vector<quint64> ids = _page_chat->add_older_rows(std::move(built.rows));
    for (size_t i = 0; i < rows.size(); ++i)
        _shown.emplace(*rows[i]->key(), ids[i]);
    _fill_pictures(built, ids);
    _search->refresh_highlights();
    return ids;
}

void ChatWindow::ask_older()
{
    if (_older_asked || _older_done || _page_chat->item_count() == 0)
        return;
    if (!_oldest_id || *_oldest_id <= 1 || !request_older) {
        _no_older();
        return;
    }
    _older_asked = true;
    _asked_before = *_oldest_id;
    request_older(*_oldest_id);
    _older_wait->start(older_wait_ms);
}

void ChatWindow::on_older(const std::vector<ChatItem>& items)
{
    if (!_older_asked)
        return;   // too late, or never asked: the time-out already said so
    _older_wait->stop();
    _older_asked = false;
    // The pictures decoded after the rows are shown are read from a copy
    // that the loader keeps.
    const auto kept = std::make_shared<const std::vector<ChatItem>>(items);
    std::vector<const ChatItem*> rows;
    for (const ChatItem& item : *kept)
        rows.push_back(&item);
    const std::optional<std::int64_t> before = _oldest_id;
    _note_host_ids(rows);
    const bool added = !_prepend_items(rows, kept).empty();
    // Rows that were all shown already still move the oldest id down; an
    // answer that neither adds nor moves has nothing older.
    if (!added && _oldest_id == before)
        _no_older();
}

void ChatWindow::_no_older()
{
    if (_older_done)
        return;
    _older_done = true;
    _toast(QStringLiteral("没有更早的消息"));
}

void ChatWindow::_note_host_ids(const std::vector<const ChatItem*>& items)
{
    for (const ChatItem* item : items) {
        // Only messages count: a malformed row must not move the next request.
        if (!item->key() || !item->id || *item->id <= 0)
            continue;
        if (!_oldest_id || *item->id < *_oldest_id)
            _oldest_id = *item->id;
    }
}

} // namespace quorrin
