// Older history: asking the host for the rows before the oldest one the
// member shows, and taking its answer to the window and into the log.

#include "network/client_state.h"

#include "protocol/frame.h"
#include "protocol/older_history.h"

#include <algorithm>
#include <set>

namespace quorrin {

namespace {
using State = ChatClient::State;
} // namespace

// The host's answer for older rows. One that this connection did not ask
// for, or whose "history" is no array, is dropped; so are rows without an
// id below the answer's "before", repeated ones and those the log cannot
// hold. None of these ends the connection.
void _on_older(State& st, std::uint64_t my_run, const Json& msg)
{
    const std::optional<std::int64_t> before = older_history_before(msg);
    if (!before || !st.is_current(my_run))
        return;
    {
        std::lock_guard guard(st.lock);
        if (st.older_asked.erase(*before) == 0)
            return;
    }
    const Json* given = find_member(msg, "history");
    if (!given || !given->is_array())
        return;
    std::vector<std::pair<std::int64_t, std::size_t>> order;   // id, place in the answer
    std::set<std::int64_t> seen;
    std::vector<std::optional<NewRow>> rows(given->size());
    for (std::size_t i = 0; i < given->size(); ++i) {
        const Json& item = (*given)[i];
        if (!item.is_object())
            continue;
        const std::optional<std::int64_t> id = positive_id(find_member(item, "id"));
        if (!id || *id >= *before || !seen.insert(*id).second)
            continue;
        rows[i] = _row_of(st, item);
        // A row without its time stamp is shown but not logged: the log
        // tells its rows apart by it, and would take one stamped now anew
        // with every answer.
        if (const Json* ts = find_member(item, "ts"); rows[i] && (!ts || !ts->is_number()))
            rows[i]->ts = nullptr;
        if (rows[i])
            order.emplace_back(*id, i);
    }
    std::sort(order.begin(), order.end());
    Json items = Json::array();
    std::vector<NewRow> taken;
    taken.reserve(order.size());
    for (const auto& [id, i] : order) {
        items.push_back((*given)[i]);
        taken.push_back(std::move(*rows[i]));
    }
    {
        std::lock_guard guard(st.older_lock);
        st.older.emplace_back(*before, chat_items_from_json(items));
    }
    _emit_event(st, my_run, [&](ChatClient* c) { emit c->_older_waiting(); });
    // The log is a mirror and may trail the window; a later run rewrites
    // it from its own "joined".
    if (taken.empty())
        return;
    st.log_writes->post([state = st.shared_from_this(), my_run, taken = std::move(taken)] {
        if (state->is_current(my_run) && state->log_ok.load() && !state->db->add_older(state->room, taken))
            _log_failed(*state, my_run);
    });
}

void ChatClient::request_older(std::int64_t before_id)
{
    if (before_id <= 0)
        return;
    std::string frame = encode(older_history_request(before_id));
    std::lock_guard guard(_state->lock);
    if (!_state->writer || !_state->writer->joined_locked())
        return;
    if (!_state->older_asked.insert(before_id).second)
        return;
    _state->writer->enqueue_locked(std::move(frame));
}

} // namespace quorrin
