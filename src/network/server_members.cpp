/*
 * One worker turns bursts of roster changes into a single encoded list that all receivers'
 * outboxes share. changed() only sets a flag under the lock and wakes the worker, which waits out
 * the delay, takes a snapshot and enqueues the frame to each target. Nothing goes out until
 * start() has succeeded, and stop() is final because its flag is never cleared.
 */
#include "network/server_members.h"

#include "config/constants.h"
#include "platform/socket.h"
#include "protocol/frame.h"
#include "protocol/member_messages.h"

#include <algorithm>

namespace quorrin {

namespace {

SharedFrame frame_of(const std::vector<RosterEntry>& entries, bool with_avatars)
{
    Json list = Json::array();
    const std::size_t count = std::min(entries.size(), MAX_MEMBER_LIST);
    for (std::size_t i = 0; i < count; ++i) {
        const RosterEntry& entry = entries[i];
        Json item = Json::object();
        item["cid"] = entry.cid;
        item["nickname"] = entry.nickname;
        if (with_avatars)
            item["avatar"] = entry.avatar && entry.avatar->is_object() ? *entry.avatar : default_avatar();
        list.push_back(std::move(item));
    }
    std::string frame = encode(Json {{"type", T_MEMBERS}, {"members", std::move(list)}});
    // The empty test comes first: the sizes are unsigned, so subtracting HEADER from 0 would wrap
    // around.
    if (frame.empty() || frame.size() - HEADER > MAX_FRAME)
        return nullptr;
    return std::make_shared<const std::string>(std::move(frame));
}

} // namespace

SharedFrame members_frame(const std::vector<RosterEntry>& entries)
{
    if (SharedFrame frame = frame_of(entries, true))
        return frame;
    // May still be null, so callers must check.
    return frame_of(entries, false);
}

MemberListNotifier::MemberListNotifier(Snapshot snapshot, std::chrono::milliseconds delay)
    : _snapshot(std::move(snapshot)), _delay(delay)
{
}

bool MemberListNotifier::start(platform::WorkerSet& workers)
{
    {
        std::lock_guard guard(_lock);
        if (_started || _stopped)
            return _started;
        _started = true;
    }
    // The captured shared_ptr keeps the notifier alive until _run() returns. _started is already
    // set, so a concurrent start() cannot launch a second worker.
    const bool ok = workers.start("server-members", [self = shared_from_this()] { self->_run(); });
    if (!ok) {
        std::lock_guard guard(_lock);
        _started = false;
    }
    return ok;
}

void MemberListNotifier::changed()
{
    {
        std::lock_guard guard(_lock);
        if (_dirty || _stopped)
            return;   // the burst in progress takes this change along
        _dirty = true;
    }
    _wake.notify_all();
}

void MemberListNotifier::stop()
{
    {
        std::lock_guard guard(_lock);
        _stopped = true;
    }
    _wake.notify_all();
}

void MemberListNotifier::_run()
{
    for (;;) {
        {
            // With a delay of 150 ms, changes at 0, 40 and 140 ms give one list at about 150 ms:
            // later changes do not extend the wait.
            std::unique_lock guard(_lock);
            _wake.wait(guard, [this] { return _dirty || _stopped; });
            // The rest of the burst gathers while we wait.
            _wake.wait_for(guard, _delay, [this] { return _stopped; });
            if (_stopped)
                return;
            // Cleared before the list is taken: a change from now on is
            // either in this list or starts the next burst.
            _dirty = false;
        }
        // Called without _lock, so changed() and stop() never wait for the snapshot.
        std::optional<RosterSnapshot> now = _snapshot();
        if (!now)
            return;
        if (SharedFrame frame = members_frame(now->entries))
            for (const auto& out : now->targets)
                out->enqueue({&frame, 1});
    }
}

} // namespace quorrin
