#pragma once

// MemberListNotifier: sends every joined member the list of who is here
// after a change (arrival, departure, new avatar or nickname).
//
// Changes are coalesced: the first change of a burst starts a short delay,
// and the list taken at its end goes out once to every member, however
// many changes the burst held. A hundred members arriving at once thus
// cost one list frame per member, not one per pair. A worker of its own,
// "server-members", waits out the delay, so no handler ever waits for it.

#include "network/server_outbox.h"
#include "platform/worker_set.h"
#include "protocol/json.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorrin {

struct RosterEntry {
    int cid = 0;
    std::string nickname;
    std::shared_ptr<const Json> avatar;
};

struct RosterSnapshot {
    std::vector<RosterEntry> entries;                    // in order of arrival
    std::vector<std::shared_ptr<ServerOutbox>> targets;  // every joined member
};

// The "members" frame of `entries` (at most MAX_MEMBER_LIST of them). An
// avatar that is not an object travels as the default one; when the
// pictures would make the frame too large for members to read, the list
// goes without avatars (read as the default).
SharedFrame members_frame(const std::vector<RosterEntry>& entries);

class MemberListNotifier : public std::enable_shared_from_this<MemberListNotifier> {
public:
    // nullopt: the server is gone and the worker ends.
    using Snapshot = std::function<std::optional<RosterSnapshot>()>;

    static constexpr std::chrono::milliseconds DEFAULT_DELAY {150};

    explicit MemberListNotifier(Snapshot snapshot, std::chrono::milliseconds delay = DEFAULT_DELAY);

    // Starts the worker (once), owned by `workers`, which joins it. False
    // when no thread could be made.
    bool start(platform::WorkerSet& workers);
    // A change: the list goes out once the delay of this burst has passed.
    void changed();
    // Ends the worker; changes after this are dropped.
    void stop();

private:
    void _run();

    const Snapshot _snapshot;
    const std::chrono::milliseconds _delay;
    // Guards the three flags. Written by handlers (_dirty via changed), the
    // server's owner (_stopped, _started) and the worker (_dirty cleared).
    std::mutex _lock;
    std::condition_variable _wake;
    bool _dirty = false;
    bool _stopped = false;
    bool _started = false;
};

} // namespace quorrin
