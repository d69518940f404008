/*
 * Collects the addresses of all interfaces as text, keeping each IPv4 one that is no loopback
 * once.
 */
#include "platform/local_addresses.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <algorithm>

namespace quorrin::net {

QStringList local_ipv4_addresses()
{
    QStringList ips;
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress& address : addresses) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
            continue;
        const QString text = address.toString();
        if (!ips.contains(text))
            ips.append(text);
    }
    std::sort(ips.begin(), ips.end());
    return ips;
}

} // namespace quorrin::net
