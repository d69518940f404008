#include "network/server_limits.h"

namespace quorrin {

void SharedBudget::adjust(net::socket_t fd, long long delta)
{
    if (delta == 0)
        return;
    std::lock_guard guard(_lock);
    _entries[fd].bytes += delta;
    _total += delta;
    if (_total <= _max)
        return;
    // Connections already shut down still count until their owners let go
    // of what they hold; they are not dropped again, and one overflow drops
    // only as many as it takes to bring the rest within the maximum.
    long long live = 0;
    for (const auto& [key, entry] : _entries)
        if (!entry.dropped)
            live += entry.bytes;
    while (live > _max) {
        auto worst = _entries.end();
        for (auto it = _entries.begin(); it != _entries.end(); ++it)
            if (!it->second.dropped && it->second.bytes > 0
                && (worst == _entries.end() || it->second.bytes > worst->second.bytes))
                worst = it;
        if (worst == _entries.end())
            break;
        worst->second.dropped = true;
        live -= worst->second.bytes;
        net::shutdown_both(worst->first);
    }
}

void SharedBudget::remove(net::socket_t fd)
{
    std::lock_guard guard(_lock);
    const auto it = _entries.find(fd);
    if (it == _entries.end())
        return;
    _total -= it->second.bytes;
    _entries.erase(it);
}

std::size_t SharedBudget::total() const
{
    std::lock_guard guard(_lock);
    return _total > 0 ? std::size_t(_total) : 0;
}

void SharedBudget::set_max(std::size_t max)
{
    std::lock_guard guard(_lock);
    _max = static_cast<long long>(max);
}

} // namespace quorrin
