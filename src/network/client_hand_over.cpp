// How what a receive worker reached gets to the GUI thread: the worker
// queues it on the client under the emit lock and emits a *_waiting
// signal; the client's queued slots take it off and emit the public
// signals in the order things came in.

#include "network/client_state.h"

#include <optional>

namespace quorrin {

// Emits a status of run `my_run`, unless that run has ended or the client
// is gone.
void _emit_status(ChatClient::State& st, std::uint64_t my_run, ConnStatus status)
{
    std::lock_guard guard(st.emit_lock);
    if (!st.target || !st.is_current(my_run))
        return;
    st.close_live();
    st.queue_status(status);
    emit st.target->_status_waiting();
}

// Queues a live event of run `my_run` like _emit_event; one wake-up takes
// every event queued before it is handled.
void _emit_live(ChatClient::State& st, std::uint64_t my_run, ChatClient::LiveEvent event)
{
    std::lock_guard guard(st.emit_lock);
    if (st.target && st.is_current(my_run) && st.queue_live(std::move(event)))
        emit st.target->_live_waiting();
}

ChatClient::ChatClient(std::shared_ptr<State> state, std::shared_ptr<platform::WorkerSet> workers)
    : _state(std::move(state)), _workers(std::move(workers))
{
    _state->target = this;   // no worker exists yet
    connect(this, &ChatClient::_members_waiting, this, [this] {
        std::optional<MemberList> list;
        {
            std::lock_guard guard(_state->members_lock);
            list.swap(_state->members);
        }
        if (list)
            emit members_received(*list);
    }, Qt::QueuedConnection);
    connect(this, &ChatClient::_status_waiting, this, [this] {
        std::optional<ConnStatus> status;
        {
            std::lock_guard guard(_status_lock);
            if (!_statuses.empty()) {
                status = _statuses.front();
                _statuses.pop_front();
            }
        }
        if (status)
            emit status_changed(*status);
    }, Qt::QueuedConnection);
    connect(this, &ChatClient::_live_waiting, this, &ChatClient::_hand_over_live, Qt::QueuedConnection);
    connect(this, &ChatClient::_history_waiting, this, [this] {
        std::deque<std::shared_ptr<const std::vector<ChatItem>>> ready;
        {
            std::lock_guard guard(_history_lock);
            ready.swap(_histories);
        }
        for (const auto& items : ready)
            emit history_received(items);
    }, Qt::QueuedConnection);
    connect(this, &ChatClient::_older_waiting, this, [this] {
        std::deque<std::pair<std::int64_t, std::vector<ChatItem>>> ready;
        {
            std::lock_guard guard(_state->older_lock);
            ready.swap(_state->older);
        }
        for (const auto& [before, items] : ready)
            emit older_received(qint64(before), items);
    }, Qt::QueuedConnection);
}

void ChatClient::_hand_over_live()
{
    std::vector<LiveEvent> batch;
    {
        std::lock_guard guard(_live_lock);
        if (_live.empty())
            return;
        batch = std::move(_live.front());
        _live.pop_front();
        if (_live.empty())
            _live_open = false;   // taken: what comes next needs a wake-up of its own
    }
    std::vector<ChatItem> messages;
    const auto hand_messages = [&] {
        if (messages.empty())
            return;
        emit messages_received(messages);
        messages.clear();
    };
    for (LiveEvent& event : batch) {
        switch (event.kind) {
        case LiveEvent::Kind::message:
            emit message_received(event.item);
            messages.push_back(std::move(event.item));
            break;
        case LiveEvent::Kind::system:
            hand_messages();
            emit system_received(event.item);
            break;
        case LiveEvent::Kind::delivered:
            hand_messages();
            emit pending_delivered(qulonglong(event.delivered));
            break;
        }
    }
    hand_messages();
}

} // namespace quorrin
