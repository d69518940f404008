// What the receive worker does with each received message: a "joined"
// settles the outbox, hands its history to the window and rewrites the
// member's log from it; "message" and "system" are handed on live and
// their rows gathered for the log; "members" lists and answers for older rows are handed over too.

#include "network/client_state.h"

#include "protocol/frame.h"
#include "protocol/member_messages.h"

namespace quorrin {

namespace {
using State = ChatClient::State;
} // namespace

// Acts on one received message. False when the connection must end: a
// malformed message, or a "joined" whose run has ended.
bool _on_message(State& st, std::uint64_t my_run, Connection& conn, Json& msg)
{
    const std::string_view type = message_type(msg);
    // The log takes rows in the order their messages came: what is
    // gathered goes in before a "joined" rewrites it or older rows join it.
    if (type != T_MESSAGE && type != T_SYSTEM)
        _write_live_rows(st, my_run, conn);
    if (type == T_JOINED) {
        // The history is taken out of the message, not copied: it goes to
        // the window as items and to the log as rows; `joined` hands on
        // the rest.
        Json history = Json::array();
        if (const auto it = msg.find("history"); it != msg.end()) {
            if (!is_empty_value(*it))
                history = std::move(*it);
            msg.erase(it);
        }
        _emit_event(st, my_run, [&](ChatClient* c) { emit c->joined(msg); });
        if (!history.is_array())
            return false;
        // Items are taken in order up to the first one the log cannot
        // hold; a bad item ends the connection, after the valid ones
        // before it are written.
        std::size_t loggable = 0;
        while (loggable < history.size() && _loggable(history[loggable]))
            ++loggable;
        const bool malformed = loggable < history.size();
        // A later run clears and rewrites the log itself; writing now
        // would mix this old history into it.
        if (!st.is_current(my_run))
            return false;
        std::shared_ptr<const std::vector<ChatItem>> items;
        if (!malformed) {
            // What an earlier connection handed over and the host stored is
            // delivered; the rest goes again on this connection. The window
            // gets the history before the log is written: the log is a
            // mirror, and a history of pictures takes a while to write.
            for (const std::uint64_t id : st.outbox->settle_history(history, conn.number))
                _emit_event(st, my_run, [&](ChatClient* c) { emit c->pending_delivered(qulonglong(id)); });
            // Joined before the window hears of it: whatever the user sends
            // once the history shows goes out behind what is already queued
            // (an avatar change, say), in the order it was made.
            const Json* cid = find_member(msg, "cid");
            conn.own_cid = cid ? *cid : Json();
            {
                std::lock_guard guard(st.lock);
                conn.writer->set_joined_locked(*conn.own_cid, st.last_item_id);
            }
            // The pictures' texts move from the message into the items;
            // the log rows below copy them from there.
            items = std::make_shared<const std::vector<ChatItem>>(chat_items_from_json(std::move(history)));
            _emit_event(st, my_run, [&](ChatClient* c) {
                st.queue_history(items);
                emit c->_history_waiting();
            });
        }
        // Every item is an object here, so item i is row i.
        std::vector<NewRow> rows;
        rows.reserve(loggable);
        for (std::size_t i = 0; i < loggable; ++i) {
            rows.push_back(*_row_of(st, history[i]));
            if (items && (*items)[i].is_picture())
                rows.back().image = (*items)[i].image;
        }
        // Every "joined" tries the log again: the room is cleared and the
        // rows are written in one transaction, on the log's thread.
        st.log_writes->post([state = st.shared_from_this(), my_run, rows = std::move(rows), malformed] {
            if (state->db->replace_room(state->room, rows)) {
                state->log_ok.store(true);
                state->log_failure_reported.store(false);
            } else if (!malformed) {
                _log_failed(*state, my_run);
            }
        });
        if (malformed)
            return false;
    } else if (type == T_MESSAGE) {
        // The window gets the message before its row is written.
        if (!_gather_row(st, conn, msg))
            return false;
        // The server relays the member's own messages to it in order.
        const Json* cid = find_member(msg, "cid");
        if (conn.own_cid && cid && *cid == *conn.own_cid) {
            if (const auto id = st.outbox->settle_relayed(msg, *conn.own_cid)) {
                ChatClient::LiveEvent delivered;
                delivered.kind = ChatClient::LiveEvent::Kind::delivered;
                delivered.delivered = *id;
                _emit_live(st, my_run, std::move(delivered));
            }
        }
        ChatClient::LiveEvent event;
        event.item = ChatItem::from_json(msg);
        _emit_live(st, my_run, std::move(event));
    } else if (type == T_SYSTEM) {
        if (!_gather_row(st, conn, msg))
            return false;
        ChatClient::LiveEvent event;
        event.kind = ChatClient::LiveEvent::Kind::system;
        event.item = ChatItem::from_json(msg);
        _emit_live(st, my_run, std::move(event));
    } else if (type == T_MEMBERS) {
        // A list that cannot be read is dropped whole; the last one stays.
        if (std::optional<MemberList> list = parse_member_list(msg)) {
            {
                std::lock_guard guard(st.members_lock);
                st.members = std::move(list);
            }
            _emit_event(st, my_run, [&](ChatClient* c) { emit c->_members_waiting(); });
        }
    } else if (type == T_HISTORY) {
        _on_older(st, my_run, msg);
    }
    // "avatar", unknown types and messages without a type: nothing to do.
    return true;
}

} // namespace quorrin
