// The member writer's vectored write of one batch: frames whole, in
// order, each under its own deadline, and each one's bytes no longer this
// member's debt as soon as it is out.

#include "network/server_outbox.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace quorrin {

namespace {

// One frame of a batch: an item of a list is one of these per frame.
struct Unit {
    std::size_t end;     // one past its last view
    std::size_t bytes;   // its size
    std::size_t item;    // its item in the batch
    bool counted;        // not a frame of pieces: counts against the member's queue
};

} // namespace

bool ServerOutbox::_send_batch(std::vector<Item>& batch)
{
    std::vector<std::string_view> views;
    std::vector<Unit> units;
    units.reserve(batch.size());
    for (std::size_t at = 0; at < batch.size(); ++at) {
        const Item& item = batch[at];
        if (item.frame) {
            views.emplace_back(*item.frame);
            units.push_back({views.size(), item.frame->size(), at, true});
        } else if (item.list) {
            for (const SharedFrame& frame : item.list->frames) {
                views.emplace_back(*frame);
                units.push_back({views.size(), frame->size(), at, true});
            }
        } else {
            views.emplace_back(item.pieces->head);
            for (std::size_t i = 0; i < item.pieces->rows.size(); ++i) {
                if (i > 0)
                    views.push_back(PieceFrame::SEPARATOR);
                views.emplace_back(*item.pieces->rows[i]);
            }
            views.emplace_back(item.pieces->tail);
            units.push_back({views.size(), item.pieces->size(), at, false});
        }
    }
    const auto last_of_item = [&units](std::size_t i) {
        return i + 1 == units.size() || units[i + 1].item != units[i].item;
    };

    const auto write_timeout = _limits.write_timeout;
    const auto rate = std::max<std::size_t>(_limits.min_send_rate, 1);
    std::size_t view = 0, skip = 0, done = 0;
    Clock::time_point now = Clock::now();
    Clock::time_point frame_start = now, last_progress = now;
    while (true) {
        while (view < views.size() && skip >= views[view].size()) {
            ++view;
            skip = 0;
        }
        // Frames now wholly written: no longer this member's debt.
        std::size_t out_bytes = 0;
        const std::size_t first_done = done;
        while (done < units.size() && view >= units[done].end) {
            if (units[done].counted)
                out_bytes += units[done].bytes;
            ++done;
        }
        if (done > first_done) {
            frame_start = now;
            bool failed;
            {
                std::lock_guard guard(_lock);
                failed = _failed;
                if (!failed) {
                    for (std::size_t i = first_done; i < done; ++i) {
                        if (units[i].counted) {
                            --_inflight_frames;
                        } else {
                            _pieces_pending = false;
                            _age_base = now;
                        }
                    }
                    _inflight_bytes -= out_bytes;
                    for (std::size_t i = done; i < units.size(); ++i)
                        if (units[i].counted) {
                            _inflight_oldest = batch[units[i].item].queued_at;
                            break;
                        }
                }
            }
            if (!failed && out_bytes)
                _queues->adjust(*_account, -static_cast<long long>(out_bytes));
            for (std::size_t i = first_done; i < done; ++i) {
                Item& item = batch[units[i].item];
                if (item.written && last_of_item(i)) {
                    item.written->set_value(true);
                    item.written.reset();
                }
            }
            if (failed)
                return false;
        }
        if (done == units.size())
            return true;
        // One deadline per frame: no byte for the write time-out, or the
        // whole frame not out within the time-out plus its size at the
        // least rate, ends the connection.
        const auto frame_bytes = static_cast<long long>(units[done].bytes);
        const auto frame_deadline = frame_start + write_timeout
                + std::chrono::milliseconds(frame_bytes * 1000 / static_cast<long long>(rate));
        const auto deadline = std::min(last_progress + write_timeout, frame_deadline);
        now = Clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                + std::chrono::milliseconds(1);
        const long long n = net::send_some_vectored(_fd, views.data() + view, views.size() - view, skip, left);
        if (n < 0)
            return false;
        now = Clock::now();
        if (n == 0)
            continue;
        last_progress = now;
        auto written = std::size_t(n);
        while (written > 0 && view < views.size()) {
            const std::size_t left_here = views[view].size() - skip;
            if (written < left_here) {
                skip += written;
                written = 0;
            } else {
                written -= left_here;
                ++view;
                skip = 0;
            }
        }
    }
}

} // namespace quorrin
