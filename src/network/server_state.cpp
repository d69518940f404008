/*
 * Holds the state that the connection handlers share: the member table, the connections that have
 * not joined yet, the member ids and the store's failure flag. A connection is admitted under a
 * ticket, and joining or cleaning up releases that ticket. Broadcasts and roster snapshots copy
 * what they need from the member table under `lock`, so queueing frames happens after it is let
 * go. Store failures have a lock of their own.
 */
#include "network/server_state.h"

#include "protocol/json.h"

#include <algorithm>

namespace quorrin {

std::string address_of(const std::string& peer)
{
    const auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// `history` is built from the members `db` and `room`, not from the parameters, so both must be
// declared before it in the class.
ChatServer::State::State(std::string host_, int port_, std::string room_, std::shared_ptr<ChatDB> db_)
    : host(std::move(host_)), room(std::move(room_)), port(port_), db(std::move(db_)), history(db, room)
{
}

ChatServer::State::~State()
{
    if (roster)
        roster->stop();   // its worker would otherwise wait on forever
}

void ChatServer::State::report_store(const std::string* reason)
{
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard guard(report_lock);
        if (!reason) {
            store_failing = false;
            return;
        }
        // Only the first failure of a run is reported; a success, passed as nullptr, arms the
        // report again.
        if (store_failing)
            return;
        store_failing = true;
        handler = on_store_failure;
    }
    // Called on a copy, after the lock is released, so a slow handler doesn't hold up other
    // reports.
    if (handler)
        handler(*reason);
}

RosterSnapshot ChatServer::State::roster_snapshot()
{
    // Entries and targets come from one locked pass: everyone is listed, but only members that
    // asked are sent the list.
    RosterSnapshot out;
    std::lock_guard guard(lock);
    out.entries.reserve(members.size());
    out.targets.reserve(members.size());
    for (const Member& m : members) {
        out.entries.push_back({m.cid, m.nickname, m.avatar});
        if (m.wants_list)
            out.targets.push_back(m.out);
    }
    return out;
}

std::optional<int> ChatServer::State::take_member_id()
{
    if (record)
        return record->take_member_id();
    std::lock_guard guard(lock);
    return next_cid++;
}

std::string ChatServer::State::joined_tail() const
{
    if (!record)
        return "}";
    // Begins with a comma because it continues an object whose last field is already written, and
    // closes that object.
    return ", \"group_id\": " + to_line(Json(record->group_id())) + "}";
}

// Evicts at most one connection before adding the new one, so the newcomer is never the victim.
// With a limit of 3 per address and 3 held, that address's oldest goes and the count returns to 3.
std::uint64_t ChatServer::State::admit_unjoined(const std::string& address, net::socket_t fd)
{
    std::lock_guard guard(lock);
    if (limits.max_unjoined <= 0 || limits.max_unjoined_per_address <= 0)
        return 0;
    const auto evict = [this](std::list<Unjoined>::iterator victim) {
        if (victim == unjoined_conns.end())
            return;
        const auto count = unjoined_by_address.find(victim->address);
        if (count != unjoined_by_address.end() && --count->second <= 0)
            unjoined_by_address.erase(count);
        --unjoined;
        // Its handler's read ends and it cleans up; the descriptor stays
        // open until the ticket is released, which takes this lock.
        net::shutdown_both(victim->fd);
        // Erased last, because the address and descriptor above are read through this iterator.
        unjoined_conns.erase(victim);
    };
    const auto here = unjoined_by_address.find(address);
    if (here != unjoined_by_address.end() && here->second >= limits.max_unjoined_per_address) {
        evict(std::find_if(unjoined_conns.begin(), unjoined_conns.end(),
                           [&address](const Unjoined& u) { return u.address == address; }));
    } else if (unjoined >= limits.max_unjoined) {
        // The oldest connection of the address holding most: the first one
        // in the list whose address holds that many wins any tie.
        int most = 0;
        for (const auto& [from, count] : unjoined_by_address)
            most = std::max(most, count);
        evict(std::find_if(unjoined_conns.begin(), unjoined_conns.end(),
                           [this, most](const Unjoined& u) {
                               const auto count = unjoined_by_address.find(u.address);
                               return count != unjoined_by_address.end() && count->second == most;
                           }));
    }
    const std::uint64_t ticket = next_ticket++;
    unjoined_conns.push_back({ticket, address, fd});
    ++unjoined_by_address[address];
    ++unjoined;
    return ticket;
}

bool ChatServer::State::release_unjoined(std::uint64_t ticket)
{
    std::lock_guard guard(lock);
    const auto it = std::find_if(unjoined_conns.begin(), unjoined_conns.end(),
                                 [ticket](const Unjoined& u) { return u.ticket == ticket; });
    // The ticket was already evicted or released; a join that gets false here ends its connection.
    if (it == unjoined_conns.end())
        return false;
    const auto count = unjoined_by_address.find(it->address);
    if (count != unjoined_by_address.end() && --count->second <= 0)
        unjoined_by_address.erase(count);
    --unjoined;
    unjoined_conns.erase(it);
    return true;
}

std::vector<std::shared_ptr<ServerOutbox>> ChatServer::State::_targets(int exclude)
{
    std::vector<std::shared_ptr<ServerOutbox>> targets;
    std::lock_guard guard(lock);
    targets.reserve(members.size());
    for (const Member& m : members)
        if (m.cid != exclude)
            targets.push_back(m.out);
    // The shared pointers keep each outbox alive even if its member leaves before the frames are
    // queued.
    return targets;
}

void ChatServer::State::broadcast(std::span<const SharedFrame> frames, int exclude)
{
    if (frames.size() > 1) {
        broadcast(frame_list(std::vector<SharedFrame>(frames.begin(), frames.end())), exclude);
    } else if (!frames.empty() && frames[0]) {
        // A single null frame, as made for a message over the size limit, never gets here.
        for (const auto& out : _targets(exclude))
            out->enqueue(frames);
    }
}

void ChatServer::State::broadcast(const SharedFrameList& list, int exclude)
{
    if (list->frames.empty())
        return;
    for (const auto& out : _targets(exclude))
        out->enqueue(list);
}

} // namespace quorrin
