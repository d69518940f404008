/*
 * Relays numbered texts from one sending socket to a set of loopback connections, the sender's own
 * included. start() runs _run on a thread that accepts the members, reads the sequence number out
 * of each frame and builds a new frame around it. Unbatched, that thread writes to the sockets
 * itself; batched, it fills one Outbox per member, which a _writer thread empties. When the
 * sender's stream ends, the boxes are closed, the writers joined, and only then the sockets
 * closed.
 */
#include "bench_fanout_relay.h"

#include "bench_net.h"

#include <sys/uio.h>

#include <cstdio>
#include <cstring>

namespace quorrin::bench {

std::string fanout_text(int seq)
{
    char head[16];
    std::snprintf(head, sizeof head, "s%06d", seq);
    std::string text(head);
    // "s000042" is 7 bytes, so 93 x's follow it. The six-digit width matters because seq_of in
    // _run reads exactly six characters.
    text.resize(100, 'x');
    return text;
}

std::string fanout_message_body(int seq)
{
    return "{\"type\": \"message\", \"cid\": 1, \"nickname\": \"m0\", \"kind\": \"text\", \"text\": \""
           + fanout_text(seq)
           + "\", \"ts\": 1766275200.123456, \"avatar\": {\"mode\": \"auto\", \"color\": "
             "\"#1565C0\", \"image\": \"\"}}";
}

BareRelay::BareRelay(int members, bool batched, std::function<void(int)> per_message)
    : _members(members), _batched(batched), _per_message(std::move(per_message))
{
    _listener = listen_loopback(&_port);
}

BareRelay::BareRelay(int members, std::function<void(const std::vector<int>&)> per_group)
    : _members(members), _batched(true), _per_group(std::move(per_group))
{
    _listener = listen_loopback(&_port);
}

BareRelay::~BareRelay()
{
    // Waits until _run returns, which after a full set of accepts means the sender has closed. The
    // listener must stay open until then, as _run accepts on it.
    if (_relay.joinable())
        _relay.join();
    close_fd(_listener);
}

void BareRelay::start()
{
    _relay = std::thread([this] { _run(); });
}

void BareRelay::_run()
{
    std::vector<int> fds;
    for (int i = 0; i < _members; ++i) {
        const int fd = accept_within(_listener, 10000);
        if (fd < 0)
            break;
        set_nodelay(fd);
        fds.push_back(fd);
    }
    // With fewer connections than members nothing is relayed; those accepted are just closed.
    if (fds.size() == static_cast<std::size_t>(_members)) {
        if (_batched) {
            for (std::size_t i = 0; i < fds.size(); ++i)
                _boxes.push_back(std::make_unique<Outbox>());
            for (std::size_t i = 0; i < fds.size(); ++i)
                _writers.emplace_back([this, fd = fds[i], box = _boxes[i].get()] { _writer(fd, box); });
        }
        FrameReader reader(fds[0]);
        const std::string marker = "\"text\": \"s";
        // A body holding "s000042" after the marker gives 42; one without the marker gives -1 and
        // is skipped.
        auto seq_of = [&marker](std::string_view body) {
            const std::size_t at = body.find(marker);
            return at == std::string_view::npos ? -1
                                                : std::atoi(std::string(body.substr(at + marker.size(), 6)).c_str());
        };
        while (_per_group) {
            auto body = reader.next();
            if (!body)
                break;
            std::vector<int> seqs;
            if (const int seq = seq_of(*body); seq >= 0)
                seqs.push_back(seq);
            // Takes further frames only while has_frame() reports one, and stops at 256 texts so
            // that a steady sender cannot postpone the group's delivery.
            while (seqs.size() < 256 && reader.has_frame())
                if (const int seq = seq_of(*reader.next()); seq >= 0)
                    seqs.push_back(seq);
            if (seqs.empty())
                continue;
            _per_group(seqs);
            std::vector<std::shared_ptr<const std::string>> frames;
            for (int seq : seqs)
                frames.push_back(std::make_shared<const std::string>(make_frame(fanout_message_body(seq))));
            for (auto& box : _boxes) {
                {
                    std::lock_guard<std::mutex> guard(box->lock);
                    box->frames.insert(box->frames.end(), frames.begin(), frames.end());
                }
                box->wake.notify_one();
            }
        }
        // In group mode the loop above has already reached the end of the stream, and the empty
        // optional keeps this one from running.
        while (auto body = _per_group ? std::optional<std::string_view>() : reader.next()) {
            const int seq = seq_of(*body);
            if (seq < 0)
                continue;
            if (_per_message)
                _per_message(seq);
            auto frame = std::make_shared<const std::string>(make_frame(fanout_message_body(seq)));
            if (_batched) {
                for (auto& box : _boxes) {
                    {
                        std::lock_guard<std::mutex> guard(box->lock);
                        box->frames.push_back(frame);
                    }
                    box->wake.notify_one();
                }
            } else {
                for (int fd : fds)
                    write_all(fd, frame->data(), frame->size());
            }
        }
        for (auto& box : _boxes) {
            {
                std::lock_guard<std::mutex> guard(box->lock);
                // Set under the lock, so a writer about to sleep cannot miss the change.
                box->closed = true;
            }
            box->wake.notify_one();
        }
        for (auto& w : _writers)
            w.join();
    }
    for (int fd : fds)
        close_fd(fd);
}

void BareRelay::_writer(int fd, Outbox* box)
{
    std::vector<std::shared_ptr<const std::string>> batch;
    std::vector<iovec> iov;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(box->lock);
            box->wake.wait(guard, [box] { return box->closed || !box->frames.empty(); });
            // Being closed is not enough to leave: frames queued before the close are still
            // swapped out and written first.
            if (box->frames.empty())
                return;
            // The swap leaves the box an empty vector and ends the locked section, so a slow
            // socket does not hold up the relay thread.
            batch.swap(box->frames);
        }
        iov.clear();
        for (const auto& f : batch)
            iov.push_back({const_cast<char*>(f->data()), f->size()});
        const bool ok = writev_all(fd, iov.data(), static_cast<int>(iov.size()));
        // The iov entries point into these strings, so the batch is released only after the write.
        batch.clear();
        if (!ok)
            return;
    }
}

} // namespace quorrin::bench
