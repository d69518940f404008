#include "network/server_history.h"

#include "network/history_frame.h"

#include "config/constants.h"
#include "protocol/frame.h"
#include "protocol/json.h"

namespace quorrin {

namespace {

// `text` shared, its size counted in `alive` for as long as it lives. The
// count and the text share one allocation.
SharedText counted_text(std::string text, const std::shared_ptr<std::atomic<long long>>& alive)
{
    struct Counted {
        Counted(std::string t, const std::shared_ptr<std::atomic<long long>>& a) : text(std::move(t)), alive(a)
        {
            *alive += static_cast<long long>(text.size());
        }
        ~Counted() { *alive -= static_cast<long long>(text.size()); }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        const std::string text;
        const std::shared_ptr<std::atomic<long long>> alive;
    };
    auto counted = std::make_shared<const Counted>(std::move(text), alive);
    return SharedText(counted, &counted->text);
}

// The text of one history row inside "joined", counted while it lives.
SharedText history_text(const Json& row, const std::shared_ptr<std::atomic<long long>>& alive)
{
    return counted_text(history_row_line(row), alive);
}

} // namespace

ServerHistory::ServerHistory(std::shared_ptr<ChatDB> db, std::string room)
    : _db(std::move(db)), _room(std::move(room)), _room_line(to_line(Json(_room)))
{
}

void ServerHistory::_trim_locked()
{
    while (!_texts.empty() && (_texts.size() > std::size_t(HISTORY_LIMIT) || _bytes > MAX_FRAME)) {
        _bytes -= _texts.front()->size() + (_texts.size() > 1 ? 2 : 0);
        _texts.pop_front();
    }
}

std::optional<std::vector<SharedText>> ServerHistory::_taken()
{
    const auto now = _db->version();
    if (!now)
        return std::vector<SharedText>();
    std::lock_guard guard(_lock);
    if (_valid && _version == *now)
        return std::vector<SharedText>(_texts.begin(), _texts.end());
    return std::nullopt;
}

std::optional<std::vector<SharedText>> ServerHistory::texts()
{
    if (auto cached = _taken(); cached && !cached->empty())
        return cached;
    // Joiners that come together wait for one reading of the store and
    // share its texts, instead of each holding a copy of its own.
    std::lock_guard refilling(_refill_lock);
    if (!_db->version())
        return std::nullopt;
    if (auto cached = _taken(); cached)
        return cached;
    ChatDB::Version read;
    // Stored bytes never exceed a row's text, so this fetches every row
    // whose text could still fit into one frame.
    const auto rows = _db->recent(_room, HISTORY_LIMIT, MAX_FRAME, &read);
    const auto columns = _db->columns();
    if (!rows || !columns)
        return std::nullopt;
    std::deque<SharedText> texts;
    std::size_t bytes = 0;
    for (const Json& row : *rows) {
        texts.push_back(history_text(row, _alive));
        bytes += texts.back()->size() + (texts.size() > 1 ? 2 : 0);
    }
    std::vector<SharedText> out(texts.begin(), texts.end());
    std::lock_guard guard(_lock);
    _valid = true;
    _version = read;
    std::optional<RelayedRowLine> row_line = RelayedRowLine::for_columns(*columns);
    _row_line = row_line ? std::make_shared<const RelayedRowLine>(std::move(*row_line)) : nullptr;
    _texts = std::move(texts);
    _bytes = bytes;
    _trim_locked();
    return out;
}

void ServerHistory::append(const std::vector<std::int64_t>& ids, const std::vector<RelayedRow>& rows,
                           const ChatDB::Version& before, const ChatDB::Version& after)
{
    std::shared_ptr<const RelayedRowLine> row_line;
    {
        std::lock_guard guard(_lock);
        if (!_valid || !(_version == before))
            return;
        if (!_row_line) {
            _valid = false;   // a column this version does not write: read the file next time
            return;
        }
        row_line = _row_line;
    }
    // The cache keeps the newest HISTORY_LIMIT texts at most: those of a
    // bigger group's older rows would go again at once, unseen.
    const std::size_t first = ids.size() > std::size_t(HISTORY_LIMIT) ? ids.size() - std::size_t(HISTORY_LIMIT) : 0;
    std::vector<SharedText> texts;
    texts.reserve(ids.size() - first);
    for (std::size_t i = first; i < ids.size(); ++i)
        texts.push_back(
                counted_text(row_line->line(ids[i], _room_line, *rows[i].message, *rows[i].avatar_line), _alive));
    std::lock_guard guard(_lock);
    if (!_valid || !(_version == before))
        return;
    for (SharedText& text : texts) {
        _bytes += text->size() + (_texts.empty() ? 0 : 2);
        _texts.push_back(std::move(text));
    }
    _version = after;
    _trim_locked();
}

std::size_t ServerHistory::alive_bytes() const
{
    const long long alive = _alive->load();
    return alive > 0 ? std::size_t(alive) : 0;
}

std::size_t ServerHistory::cached_bytes()
{
    std::lock_guard guard(_lock);
    return _bytes;
}

std::size_t ServerHistory::pinned_bytes()
{
    long long cached;
    {
        std::lock_guard guard(_lock);
        cached = static_cast<long long>(_bytes);
    }
    const long long beyond = _alive->load() - cached;
    return beyond > 0 ? std::size_t(beyond) : 0;
}

} // namespace quorrin
