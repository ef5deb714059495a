#include "destination.h"

#include <QHostAddress>

namespace {

// QHostAddress in Qt 6.4 has no private-use test.
bool isPrivateIPv4(quint32 ip)
{
    return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u)
        || (ip >> 16) == ((192u << 8) | 168u);
}

} // namespace

bool isFlaggedDestination(const QString &address)
{
    QString host;
    if (address.isEmpty()) {
        host = QStringLiteral("0.0.0.0");
    } else {
        const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
        const qsizetype bracket = address.indexOf(QLatin1Char('['));
        host = (colon >= 0 && colon > bracket) ? address.left(colon) : address;
        if (host.isEmpty())
            host = QStringLiteral("0.0.0.0");
    }

    const QHostAddress parsed(host);
    if (parsed.isNull() || parsed.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    const quint32 ip = parsed.toIPv4Address();
    if (parsed.isLoopback() || isPrivateIPv4(ip) || parsed.isLinkLocal() || parsed.isMulticast()
        || parsed.isBroadcast()
        || parsed.isEqual(QHostAddress(QHostAddress::AnyIPv4), QHostAddress::TolerantConversion))
        return false;

    const quint32 net24 = ip >> 8;
    return (ip >> 24) == 255 || net24 == 0xC00002 // 192.0.2
        || net24 == 0xC63364 // 198.51.100
        || net24 == 0xCB0071; // 203.0.113
}
