#include "processchangewatch.h"

#include "procfs.h"

#include <QElapsedTimer>
#include <QVarLengthArray>

#include <cerrno>
#include <cstring>

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Inode number the kernel gives the initial pid namespace.
constexpr ino_t InitialPidNamespaceInode = 0xEFFFFFFCU;
// About a thousand notices: many more than come between two rounds while
// events flow. An idle monitor reads none, so the queue fills and then
// overflows, which only costs a cache that starts afresh; a larger queue
// would hold more kernel memory for nothing.
constexpr int ReceiveBufferBytes = 1024 * 1024;
constexpr int AckWaitMs = 200;

// The subscription with an event filter (kernel 6.6 and later); older kernels
// ignore it and keep sending every kind of notice.
struct FilteredListen
{
    quint32 op;
    quint32 events;
};

bool inInitialPidNamespace()
{
    struct stat ns = {};
    if (::stat("/proc/self/ns/pid", &ns) != 0 || ns.st_ino != InitialPidNamespaceInode)
        return false;
    // The connector's numbers must be the ones /proc shows.
    return procfs::selfPid() == ::getpid();
}

bool sendControl(int fd, const void *payload, quint16 length, quint32 seq, quint32 ack = 0)
{
    alignas(nlmsghdr) char buffer[NLMSG_SPACE(sizeof(cn_msg) + 16)] = {};
    auto *header = reinterpret_cast<nlmsghdr *>(buffer);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + length);
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_seq = seq;
    auto *message = static_cast<cn_msg *>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->seq = seq;
    message->ack = ack;
    message->len = length;
    std::memcpy(message->data, payload, length);
    return ::send(fd, buffer, header->nlmsg_len, 0) == ssize_t(header->nlmsg_len);
}

const proc_event *eventOf(const nlmsghdr *header)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)))
        return nullptr;
    const auto *message = static_cast<const cn_msg *>(NLMSG_DATA(header));
    if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC)
        return nullptr;
    return reinterpret_cast<const proc_event *>(message->data);
}

// The netlink messages of one datagram of n bytes.
QVarLengthArray<const nlmsghdr *, 8> messagesIn(const char *buffer, ssize_t n)
{
    QVarLengthArray<const nlmsghdr *, 8> messages;
    size_t offset = 0;
    while (n > 0 && offset + sizeof(nlmsghdr) <= size_t(n)) {
        const auto *header = reinterpret_cast<const nlmsghdr *>(buffer + offset);
        if (header->nlmsg_len < sizeof(nlmsghdr) || offset + header->nlmsg_len > size_t(n))
            break;
        messages.append(header);
        offset += NLMSG_ALIGN(header->nlmsg_len);
    }
    return messages;
}

} // namespace

ProcessChangeWatch::ProcessChangeWatch()
{
    if (::geteuid() != 0 || !inInitialPidNamespace())
        return;
    socket = UniqueFd(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    if (!socket)
        return;
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    const int size = ReceiveBufferBytes;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::bind(socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || !subscribe())
        socket.reset();
}

ProcessChangeWatch::~ProcessChangeWatch()
{
    stopListening();
}

bool ProcessChangeWatch::subscribe()
{
    // The plain subscription is acknowledged on every kernel; the filtered
    // one that follows is not (the filter drops the acknowledgement). The
    // acknowledgement goes to every listener and carries our ack field
    // plus one.
    const quint32 cookie = quint32(::getpid()) * 2654435761U + quint32(quintptr(this));
    const quint32 listen = PROC_CN_MCAST_LISTEN;
    if (!sendControl(socket.get(), &listen, sizeof listen, 1, cookie))
        return false;
    QElapsedTimer waited;
    waited.start();
    alignas(nlmsghdr) char buffer[8192];
    while (waited.elapsed() < AckWaitMs) {
        pollfd ready { socket.get(), POLLIN, 0 };
        if (::poll(&ready, 1, int(AckWaitMs - waited.elapsed()) + 1) <= 0)
            continue;
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOBUFS))
            continue;
        if (n <= 0)
            return false;
        for (const nlmsghdr *header : messagesIn(buffer, n)) {
            const proc_event *event = eventOf(header);
            const auto *message = static_cast<const cn_msg *>(NLMSG_DATA(header));
            if (!event || event->what != proc_event::PROC_EVENT_NONE || message->ack != cookie + 1)
                continue;
            if (event->event_data.ack.err != 0)
                return false;
            const FilteredListen filtered { PROC_CN_MCAST_LISTEN,
                quint32(proc_event::PROC_EVENT_EXEC) | quint32(proc_event::PROC_EVENT_EXIT) };
            (void)sendControl(socket.get(), &filtered, sizeof filtered, 2, cookie + 2);
            return true;
        }
    }
    return false;
}

void ProcessChangeWatch::stopListening()
{
    if (!socket)
        return;
    const quint32 ignore = PROC_CN_MCAST_IGNORE;
    (void)sendControl(socket.get(), &ignore, sizeof ignore, 0);
    socket.reset();
}

ProcessChangeWatch::Changes ProcessChangeWatch::take()
{
    Changes changes;
    if (!socket) {
        changes.lost = true;
        return changes;
    }
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return changes;
        if (n < 0 && errno == ENOBUFS) {
            // Some notices are gone; the queue itself is still usable.
            changes.lost = true;
            continue;
        }
        if (n <= 0) {
            changes.lost = true;
            stopListening();
            return changes;
        }
        for (const nlmsghdr *header : messagesIn(buffer, n)) {
            const proc_event *event = eventOf(header);
            if (!event)
                continue;
            if (event->what == proc_event::PROC_EVENT_EXEC)
                changes.pids.append(int(event->event_data.exec.process_tgid));
            else if (event->what == proc_event::PROC_EVENT_EXIT)
                // Any thread's: the last one to go may not be the leader.
                changes.pids.append(int(event->event_data.exit.process_tgid));
        }
    }
}
