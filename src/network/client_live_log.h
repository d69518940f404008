#pragma once

// LiveLogRows: the log rows of live messages that the receive worker has
// handed to the window and not yet written. The member's log is a mirror
// that nothing reads back while connected, so the rows of a burst are
// written together in one transaction instead of one commit each in front
// of the window.

#include "storage/db.h"

#include <cstddef>
#include <vector>

namespace quorrin {

class LiveLogRows {
public:
    void add(NewRow row);
    bool empty() const { return _rows.empty(); }
    // Big enough to write now rather than gather more.
    bool full() const;
    // The rows in the order they were added; the group is empty after.
    std::vector<NewRow> take();

private:
    std::vector<NewRow> _rows;
    std::size_t _bytes = 0;
};

} // namespace quorrin
