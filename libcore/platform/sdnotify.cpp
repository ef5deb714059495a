#include "sdnotify.h"

#include "uniquefd.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

int sdNotify(const QByteArray &datagram)
{
    const QByteArray value = qgetenv("NOTIFY_SOCKET");
    if (value.isEmpty())
        return -1;

    // A fresh socket per datagram: nothing of the service manager's stays open.
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;

    const bool abstract = value.startsWith('@');
    const QByteArray name = abstract ? value.mid(1) : value;
    if (name.size() > MaxNotifySocketNameLength)
        return -1;

    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Abstract names start after a NUL byte; a path ends before one. Either
    // way the address covers one byte more than the name.
    std::memcpy(address.sun_path + (abstract ? 1 : 0), name.constData(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), datagram.constData(), datagram.size(), MSG_NOSIGNAL,
            reinterpret_cast<const sockaddr *>(&address), length);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<int>(sent);
}
