/*
 * Binds a Unix datagram socket to a file path or, for a name starting with '@', an abstract name,
 * and reads one datagram at a time with a timeout. On failure the descriptor stays empty and
 * errorString holds the reason; receive then returns a null array.
 */
#include "datagramsocket.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace halvane::test {

DatagramSocket::DatagramSocket(const QString &name)
{
    const bool abstract = name.startsWith(QLatin1Char('@'));
    const QByteArray bytes = QFile::encodeName(abstract ? name.mid(1) : name);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // One byte is kept for the NUL: the leading one of an abstract name or the terminating one of
    // a path.
    if (bytes.size() + 1 > static_cast<int>(sizeof address.sun_path)) {
        m_error = QStringLiteral("name too long");
        return;
    }
    std::memcpy(address.sun_path + (abstract ? 1 : 0), bytes.constData(), bytes.size());
    // The length counts that NUL byte: for an abstract name the leading zero (left by memset), for
    // a path its terminator.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + bytes.size());

    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), length) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_fd = std::move(fd);
}

QByteArray DatagramSocket::receive(int timeoutMs)
{
    if (!m_fd)
        return QByteArray();
    pollfd p { m_fd.get(), POLLIN, 0 };
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // Zero from poll means the timeout passed.
    if (ready <= 0)
        return QByteArray();
    char buffer[4096];
    // A datagram longer than the buffer is cut to 4096 bytes, the rest discarded.
    const ssize_t n = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
    if (n < 0)
        return QByteArray();
    return QByteArray(buffer, static_cast<int>(n));
}

QString uniqueAbstractName(const QString &tag)
{
    const quint64 r = QRandomGenerator::system()->generate64();
    // The 64-bit random value is written in base 36.
    return QStringLiteral("@halvane-%1-%2").arg(tag, QString::number(r, 36));
}

} // namespace halvane::test
