#pragma once

#include <QStringList>

namespace quorrin::net {

// This machine's IPv4 addresses that members could type, in text form,
// sorted and without repeats; loopback addresses are left out. The same
// rule serves the start dialog and quorrin-host on every platform.
QStringList local_ipv4_addresses();

} // namespace quorrin::net
