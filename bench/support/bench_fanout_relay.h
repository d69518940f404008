#pragma once

// The bare fan-out baselines: a relay that reads the sender's frames and
// writes a prepared "message" frame of the same bytes the server would send
// to every member, with no JSON and no storage in between. Two ways of
// writing: one send per frame per member, or a writer per member that
// drains everything waiting for it with one writev.

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorrin::bench {

// The "message" body the server sends for a text with sequence number
// `seq` (the text is 100 bytes: "s", six digits, padding).
std::string fanout_text(int seq);
std::string fanout_message_body(int seq);

class BareRelay {
public:
    // `per_message`, when given, runs for each relayed text before it is
    // written out (e.g. storing it, to see what storage alone costs).
    BareRelay(int members, bool batched, std::function<void(int seq)> per_message = {});
    // Group mode: every text already waiting in the sender's stream is
    // taken at once, handed to `per_group` (e.g. one transaction for all),
    // and then queued for each member with one wake-up. Implies batched.
    BareRelay(int members, std::function<void(const std::vector<int>& seqs)> per_group);
    ~BareRelay();   // joins every thread it started
    BareRelay(const BareRelay&) = delete;
    BareRelay& operator=(const BareRelay&) = delete;

    std::uint16_t port() const { return _port; }
    bool ok() const { return _listener >= 0; }
    // Accepts `members` connections (the first one is the sender) and then
    // relays until the sender closes. Runs on its own thread.
    void start();

private:
    struct Outbox {
        std::mutex lock;   // relay thread appends to frames/sets closed; the writer swaps frames out
        std::condition_variable wake;
        std::vector<std::shared_ptr<const std::string>> frames;
        bool closed = false;
    };

    void _run();
    void _writer(int fd, Outbox* box);

    const int _members;
    const bool _batched;
    const std::function<void(int)> _per_message;
    const std::function<void(const std::vector<int>&)> _per_group;
    int _listener = -1;
    std::uint16_t _port = 0;
    std::thread _relay;
    std::vector<std::thread> _writers;          // relay thread only
    std::vector<std::unique_ptr<Outbox>> _boxes;   // built by the relay thread before any writer starts
};

} // namespace quorrin::bench
