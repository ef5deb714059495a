#include "destination.h"

#include <QHostAddress>

#include <optional>

namespace {

// QHostAddress in Qt 6.4 has no private-use test.
bool isPrivateIPv4(quint32 ip)
{
    return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u)
        || (ip >> 16) == ((192u << 8) | 168u);
}

bool isFlaggedIPv4(quint32 ip)
{
    const quint32 net24 = ip >> 8;
    return ((ip >> 24) == 255 && ip != 0xFFFFFFFFu) || net24 == 0xC00002 // 192.0.2
        || net24 == 0xC63364 // 198.51.100
        || net24 == 0xCB0071; // 203.0.113
}

// "a.b.c.d" or "a.b.c.d:port" in the canonical form the kernel's records
// carry (inet_ntop: decimal, no leading zeros). Every connect is tested twice
// (once per engine), so that form is read without a QHostAddress; any other
// text goes the long way.
std::optional<quint32> canonicalIPv4(const QString &address)
{
    quint32 ip = 0;
    int octets = 0;
    qsizetype i = 0;
    const qsizetype size = address.size();
    while (octets < 4) {
        if (i >= size || !address.at(i).isDigit())
            return std::nullopt;
        quint32 value = 0;
        const qsizetype start = i;
        while (i < size && address.at(i).isDigit() && i - start < 3)
            value = value * 10 + quint32(address.at(i++).unicode() - '0');
        if (value > 255 || (i - start > 1 && address.at(start) == QLatin1Char('0')))
            return std::nullopt;
        ip = (ip << 8) | value;
        if (++octets < 4) {
            if (i >= size || address.at(i) != QLatin1Char('.'))
                return std::nullopt;
            ++i;
        }
    }
    if (i < size && address.at(i) != QLatin1Char(':'))
        return std::nullopt;
    return ip;
}

} // namespace

bool isFlaggedDestination(const QString &address)
{
    // Loopback, private, link-local, multicast, broadcast and any lie outside
    // the flagged ranges.
    if (const std::optional<quint32> ip = canonicalIPv4(address))
        return isFlaggedIPv4(*ip);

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

    return isFlaggedIPv4(ip);
}
