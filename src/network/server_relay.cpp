#include "network/server_relay.h"

#include "network/server_state.h"
#include "protocol/frame.h"
#include "protocol/frame_writer.h"

#include <string_view>
#include <utility>

namespace quorrin {

namespace {

// Most texts and pictures that one handler gathers before it stores them.
// Each group waits for its commit to reach the disk, so a burst goes
// through as few commits as this allows.
constexpr std::size_t MAX_GROUP = 1024;
constexpr std::size_t MAX_GROUP_BYTES = std::size_t(8) << 20;

// The notices a sender gets when its message could not be stored.
constexpr std::string_view NOT_STORED = "消息未保存：";
constexpr std::string_view DISK_FULL = "主机磁盘已满";

} // namespace

void RelayGroup::add(NewRow row, std::shared_ptr<const MessageFrame> message, SharedText history_avatar)
{
    _bytes += message->bytes.size() * 2;   // the row holds about as much again
    _rows.push_back(std::move(row));
    // The frame members get is the message's own bytes, shared with it.
    _frames.emplace_back(message, &message->bytes);
    _relayed.push_back({std::move(message), std::move(history_avatar)});
}

void RelayGroup::swap(RelayGroup& other) noexcept
{
    _rows.swap(other._rows);
    _relayed.swap(other._relayed);
    _frames.swap(other._frames);
    std::swap(_bytes, other._bytes);
}

bool RelayGroup::full() const
{
    return _rows.size() >= MAX_GROUP || _bytes >= MAX_GROUP_BYTES;
}

bool RelayGroup::store_then_relay(ChatServer::State& state, ServerOutbox& sender)
{
    if (_rows.empty())
        return true;
    ChatDB::Version before, after;
    const auto ids = state.db->add_many_ids(_rows, &before, &after);
    bool keep = true;
    if (ids) {
        state.history.append(*ids, _relayed, before, after);
        // The frames go to the members' queues as they are: the list takes them.
        state.broadcast(frame_list(std::move(_frames)));
        state.report_store(nullptr);
    } else if (!state.db->is_open()) {
        keep = false;
    } else {
        const std::string reason = state.db->last_error();
        const bool full = state.db->last_error_was_full();
        const std::string text = std::string(NOT_STORED) + (full ? std::string(DISK_FULL) : reason);
        std::vector<SharedFrame> notices;
        for (std::size_t i = 0; i < _rows.size(); ++i) {
            if (auto frame = frame_within_limit(Json {{"type", T_SYSTEM}, {"text", text}, {"ts", now_seconds()}}))
                notices.push_back(std::make_shared<const std::string>(std::move(*frame)));
        }
        sender.enqueue(notices);
        state.report_store(&reason);
    }
    _rows.clear();
    _relayed.clear();
    _frames.clear();
    _bytes = 0;
    return keep;
}

} // namespace quorrin
