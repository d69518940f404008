// The member's chat log as a mirror of what was received: which received
// messages and history items it can hold, the row of each, and writing
// the rows of live messages in groups on the log's thread, with a failing
// log reported once and ending nothing.

#include "network/client_state.h"

#include "protocol/frame.h"

#include <limits>
#include <string_view>

namespace quorrin {

namespace {
using State = ChatClient::State;
} // namespace

namespace {

// Whether a field of a received message has a column form: absent,
// strings, numbers within the log's 64-bit signed integers and booleans
// have; arrays and objects have not.
bool _has_column(const Json& msg, std::string_view key)
{
    const Json* value = find_member(msg, key);
    if (!value)
        return true;
    if (value->is_array() || value->is_object())
        return false;
    return !(value->is_number_unsigned()
             && value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()));
}

// A field with a column form (_has_column) as a column value: null when
// absent, booleans as 1 and 0, strings and numbers as they are.
Json _column(const Json& msg, std::string_view key)
{
    const Json* value = find_member(msg, key);
    if (!value)
        return Json(nullptr);
    if (value->is_boolean())
        return Json(value->get<bool>() ? 1 : 0);
    return *value;
}

} // namespace

// Whether the log can hold a received message or history item: every
// field it keeps has a column form, and "kind", when not empty, too.
bool _loggable(const Json& msg)
{
    if (!msg.is_object())
        return false;
    const Json* kind = find_member(msg, "kind");
    if (kind && (kind->is_array() || kind->is_object()) && !is_empty_value(kind))
        return false;
    for (const std::string_view key : {"nickname", "text", "image", "ts", "cid"})
        if (!_has_column(msg, key))
            return false;
    return true;
}

// The log row of one received message or history item; nullopt when the
// message is malformed for the log (not _loggable).
std::optional<NewRow> _row_of(State& st, const Json& msg)
{
    if (!_loggable(msg))
        return std::nullopt;
    NewRow row;
    row.room = st.room;

    const Json* kind = find_member(msg, "kind");
    if (!is_empty_value(kind)) {
        if (kind->is_string())
            row.kind = kind->get<std::string>();
        else if (kind->is_boolean())
            row.kind = kind->get<bool>() ? "1" : "0";
        else
            row.kind = to_line(*kind);   // a number, as the text column would hold it
    } else if (message_type(msg) == T_SYSTEM) {
        row.kind = KIND_SYSTEM;
    } else {
        row.kind = KIND_TEXT;
    }

    row.nickname = _column(msg, "nickname");
    row.text = _column(msg, "text");
    row.image = _column(msg, "image");
    row.ts = _column(msg, "ts");
    if (row.ts.is_null())
        row.ts = now_seconds();
    row.cid = _column(msg, "cid");
    // row.avatar stays null: the member's log keeps no avatars.
    return row;
}

// The member's log is a mirror that nothing reads back: a failure to write
// it is reported once (log_failed) and ends nothing. Writes stop until the
// next "joined", which rewrites the log from the history anyway.
void _log_failed(State& st, std::uint64_t my_run)
{
    st.log_ok.store(false);
    if (!st.log_failure_reported.exchange(true))
        _emit_event(st, my_run, [](ChatClient* c) { emit c->log_failed(); });
}

// Takes the log row of one live message. False when the message is
// malformed for the log; a failing log is not the message's fault. Whether
// the log takes the row is known only on the log's thread, behind the
// writes handed over before it (a "joined" may be about to mend the log).
bool _gather_row(State& st, Connection& conn, const Json& msg)
{
    std::optional<NewRow> row = _row_of(st, msg);
    if (!row)
        return false;
    conn.live_rows.add(std::move(*row));
    return true;
}

namespace {

// On the log's thread: the rows of live messages in one transaction.
void _store_live_rows(State& st, std::uint64_t my_run, const std::vector<NewRow>& rows)
{
    if (!st.log_ok.load() || st.db->add_many_ids(rows, nullptr, nullptr))
        return;
    // Nothing of the group was written. On a full disk the rows that still
    // fit one at a time go in, as they would have with a commit each; a
    // busy, failing or closed log would have refused the first of them too.
    std::size_t written = 0;
    if (st.db->is_open() && st.db->last_error_was_full())
        while (written < rows.size() && st.db->add(rows[written]).has_value())
            ++written;
    if (written < rows.size())
        _log_failed(st, my_run);
}

} // namespace

void _write_live_rows(State& st, std::uint64_t my_run, Connection& conn)
{
    if (conn.live_rows.empty())
        return;
    st.log_writes->post([state = st.shared_from_this(), my_run, rows = conn.live_rows.take()] {
        _store_live_rows(*state, my_run, rows);
    });
}

} // namespace quorrin
