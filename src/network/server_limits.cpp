#include "network/server_limits.h"

namespace quorrin {

std::shared_ptr<SharedBudget::Account> SharedBudget::open(net::socket_t fd)
{
    auto account = std::make_shared<Account>(fd);
    std::lock_guard guard(_lock);
    _accounts.insert(account.get());
    return account;
}

void SharedBudget::adjust(Account& account, long long delta)
{
    if (delta == 0)
        return;
    account.bytes += delta;
    if (_total.fetch_add(delta) + delta > _max.load())
        _shed();
}

void SharedBudget::_shed()
{
    std::lock_guard guard(_lock);
    // Connections already shut down still count until their owners let go
    // of what they hold; they are not dropped again, and one overflow drops
    // only as many as it takes to bring the rest within the maximum.
    long long live = 0;
    for (const Account* a : _accounts)
        if (!a->dropped)
            live += a->bytes.load();
    while (live > _max.load()) {
        Account* worst = nullptr;
        for (Account* a : _accounts)
            if (!a->dropped && a->bytes.load() > 0 && (!worst || a->bytes.load() > worst->bytes.load()))
                worst = a;
        if (!worst)
            break;
        worst->dropped = true;
        live -= worst->bytes.load();
        net::shutdown_both(worst->fd);
    }
}

void SharedBudget::close(Account& account)
{
    std::lock_guard guard(_lock);
    if (_accounts.erase(&account) == 0)
        return;
    _total -= account.bytes.exchange(0);
}

std::size_t SharedBudget::total() const
{
    const long long t = _total.load();
    return t > 0 ? std::size_t(t) : 0;
}

void SharedBudget::set_max(std::size_t max)
{
    _max = static_cast<long long>(max);
}

} // namespace quorrin
