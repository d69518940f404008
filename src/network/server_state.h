#pragma once

// What the server's workers share: the member table, the admission counts,
// the budgets, the history and the workers themselves. ChatServer owns it;
// every worker holds it too, and ChatServer::stop() joins them all.

#include "network/server.h"
#include "network/server_history.h"
#include "network/server_limits.h"
#include "network/server_members.h"
#include "network/server_outbox.h"
#include "platform/socket.h"
#include "platform/worker_set.h"
#include "storage/db.h"
#include "storage/group_record.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorrin {

// One joined member, in the table in the order of its first "join".
struct Member {
    int cid = 0;
    std::shared_ptr<ServerOutbox> out;
    std::string nickname;
    std::string addr;
    std::shared_ptr<const Json> avatar;   // shared so that copying it under the mutex is cheap
    bool wants_list = false;              // asked for the member list ("members")
};

struct ChatServer::State : std::enable_shared_from_this<ChatServer::State> {
    State(std::string host_, int port_, std::string room_, std::shared_ptr<ChatDB> db_);
    ~State();

    const std::string host;
    const std::string room;
    const int port;
    const std::shared_ptr<ChatDB> db;
    ServerHistory history;

    // Every thread of the server: accept, handlers, writers, member list.
    platform::WorkerSet workers;

    std::atomic<bool> started {false};
    std::atomic<bool> running {false};
    std::atomic<net::socket_t> listener {net::INVALID_SOCKET_FD};
    std::atomic<std::uint16_t> bound_port {0};

    // Shared budgets; their maxima follow `limits`.
    const std::shared_ptr<SharedBudget> queues = std::make_shared<SharedBudget>(ServerLimits().max_all_queues);
    const std::shared_ptr<SharedBudget> unfinished = std::make_shared<SharedBudget>(ServerLimits().max_unfinished);

    // Guards store_failing and on_store_failure. Written by the owner's
    // thread (on_store_failure) and by handlers (store_failing).
    std::mutex report_lock;
    std::function<void(const std::string&)> on_store_failure;
    bool store_failing = false;

    // A store failed (`reason`) or succeeded (null): the owner hears of a
    // failure once, until storing works again.
    void report_store(const std::string* reason);

    // Sends the member list after changes; set once by create().
    std::shared_ptr<MemberListNotifier> roster;

    // Who is here, and where to send it: a copy of the member table.
    RosterSnapshot roster_snapshot();

    // Guards members, connections, next_cid, limits and the unjoined
    // counts. Written by the accept worker (connections, next_cid, unjoined
    // counts up), by each handler (its own entry in members and
    // connections, unjoined counts down) and by the owner (limits). Never
    // held while writing, reading a connection or using the store.
    std::mutex lock;
    std::vector<Member> members;
    // Every connection accepted and not yet cleaned up, joined or not, by
    // member id: stop() shuts them down.
    std::map<int, std::shared_ptr<ServerOutbox>> connections;
    int next_cid = 1;   // only without a record

    // The group's identity and the member ids handed out for this chat log;
    // null when the file cannot keep them, and the server then behaves as
    // earlier versions did (ids from 1, no identity in "joined"). Set
    // before any worker starts; locks itself.
    std::unique_ptr<GroupRecord> record;

    // With a record, an id never handed out before for this chat log.
    std::optional<int> take_member_id();

    // What "joined" carries after its history: the group's identity, for
    // a member to tell this group's ids from those of any other.
    std::string joined_tail() const;

    ServerLimits limits;
    // Connections that have not joined yet, oldest first, and how many of
    // them each address holds.
    struct Unjoined {
        std::uint64_t ticket;
        std::string address;
        net::socket_t fd;
    };
    std::list<Unjoined> unjoined_conns;
    std::map<std::string, int> unjoined_by_address;
    int unjoined = 0;
    std::uint64_t next_ticket = 1;

    // Counts the connection `fd` from `address` among those that have not
    // joined and returns its ticket (0: not admitted, when the limits allow
    // none at all). The newcomer always gets in: at the limit for its
    // address that address's oldest unjoined connection is shut down, at
    // the limit in all the oldest one of the address holding most. A
    // flood thus costs the flooders their own connections, while an honest
    // member, who sends "join" right after connecting, is the newest.
    std::uint64_t admit_unjoined(const std::string& address, net::socket_t fd);
    // The connection joined or ended: no longer counted. False when it had
    // been shut down to make room (its handler ends it without joining).
    bool release_unjoined(std::uint64_t ticket);

    // Every joined member but `exclude` gets all of `frames`, in order,
    // with one wake-up each. Null frames (too big to send) are left out.
    void broadcast(std::span<const SharedFrame> frames, int exclude = 0);
    void broadcast(const SharedFrame& frame, int exclude = 0) { broadcast({&frame, 1}, exclude); }
    // The same for many frames at once: every member's queue shares `list`.
    void broadcast(const SharedFrameList& list, int exclude = 0);

    void accept_loop();

    // The outbox of every joined member but `exclude`.
    std::vector<std::shared_ptr<ServerOutbox>> _targets(int exclude);
};

// "a.b.c.d" of "a.b.c.d:port".
std::string address_of(const std::string& peer);

} // namespace quorrin
