#include "network/server_state.h"

#include "protocol/json.h"

#include <algorithm>

namespace quorrin {

std::string address_of(const std::string& peer)
{
    const auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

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
        if (store_failing)
            return;
        store_failing = true;
        handler = on_store_failure;
    }
    if (handler)
        handler(*reason);
}

RosterSnapshot ChatServer::State::roster_snapshot()
{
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
    return ", \"group_id\": " + to_line(Json(record->group_id())) + "}";
}

bool ChatServer::State::admit_unjoined(const std::string& address)
{
    std::lock_guard guard(lock);
    int& from_there = unjoined_by_address[address];
    if (unjoined >= limits.max_unjoined || from_there >= limits.max_unjoined_per_address) {
        if (from_there == 0)
            unjoined_by_address.erase(address);
        return false;
    }
    ++from_there;
    ++unjoined;
    return true;
}

void ChatServer::State::release_unjoined(const std::string& address)
{
    std::lock_guard guard(lock);
    const auto it = unjoined_by_address.find(address);
    if (it != unjoined_by_address.end() && --it->second <= 0)
        unjoined_by_address.erase(it);
    --unjoined;
}

void ChatServer::State::broadcast(std::span<const SharedFrame> frames, int exclude)
{
    std::vector<SharedFrame> sendable;
    if (std::any_of(frames.begin(), frames.end(), [](const SharedFrame& f) { return !f; })) {
        std::copy_if(frames.begin(), frames.end(), std::back_inserter(sendable),
                     [](const SharedFrame& f) { return bool(f); });
        frames = sendable;
    }
    if (frames.empty())
        return;
    std::vector<std::shared_ptr<ServerOutbox>> targets;
    {
        std::lock_guard guard(lock);
        targets.reserve(members.size());
        for (const Member& m : members)
            if (m.cid != exclude)
                targets.push_back(m.out);
    }
    for (const auto& out : targets)
        out->enqueue(frames);
}

} // namespace quorrin
