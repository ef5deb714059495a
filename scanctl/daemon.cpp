#include "commands.h"

#include "controlsocketpath.h"
#include "edrmonitor.h"
#include "procfs.h"
#include "quarantinemanager.h"
#include "sdnotify.h"
#include "textescape.h"
#include "uniquefd.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTimer>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int WatchdogIntervalMs = 5000;
constexpr int IntegrityIntervalMs = 15000;
// A client that connects and never writes would otherwise hold its
// descriptor for the daemon's whole life.
constexpr int IdleClientTimeoutMs = 5000;
// How soon a control socket that stopped listening is noticed and tried again,
// and how many descriptors must be free first.
constexpr int ListenRetryMs = 1000;
constexpr int SpareDescriptors = 16;

// True when a server accepts connections at path (or its backlog is full).
bool socketAnswers(const QString &path)
{
    const QByteArray bytes = QFile::encodeName(path);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (bytes.size() >= static_cast<int>(sizeof address.sun_path))
        return true; // cannot be probed; leave it to listen()
    std::memcpy(address.sun_path, bytes.constData(), bytes.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return true;
    const int rc = ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address),
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes.size() + 1));
    return rc == 0 || errno != ECONNREFUSED;
}

// A socket left by a killed run is removed; a live daemon's socket and any
// other kind of file stay, so listening fails instead of stealing the path.
void removeStaleSocket(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return;
    if (socketAnswers(path))
        return;
    QLocalServer::removeServer(path);
}

// Listens at the socket path, owner only whatever umask the daemon
// inherited. Not through QLocalServer::UserAccessOption: that binds elsewhere
// and renames over the path, replacing a regular file or a live daemon's
// socket there.
bool listenControlSocket(QLocalServer &server, const QString &socketPath)
{
    removeStaleSocket(socketPath);
    const mode_t previousMask = ::umask(077);
    const bool listening = server.listen(socketPath);
    ::umask(previousMask);
    return listening;
}

// True when count more descriptors can be opened now.
bool haveSpareDescriptors(int count)
{
    std::vector<UniqueFd> held;
    for (int i = 0; i < count; ++i) {
        held.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!held.back())
            return false;
    }
    return true;
}

// Listening again is tried only with descriptors to spare (with none, the
// first client still waiting fails the next accept at once) and with the path
// free: a listen that fails may remove whatever lies at the path.
bool listenAgain(QLocalServer &server, const QString &socketPath)
{
    if (!haveSpareDescriptors(SpareDescriptors))
        return false;
    removeStaleSocket(socketPath);
    struct stat st = {};
    if (::lstat(QFile::encodeName(socketPath).constData(), &st) == 0)
        return false;
    return listenControlSocket(server, socketPath);
}

// QLocalServer reports a failed accept as "QLocalSocket::activated: Unknown
// error 24"; the errno it carries is named instead.
QString acceptFailure(const QString &serverError)
{
    static const QRegularExpression unknown(QStringLiteral("Unknown error (\\d+)$"));
    const QRegularExpressionMatch match = unknown.match(serverError);
    return match.hasMatch() ? QString::fromLocal8Bit(::strerror(match.captured(1).toInt()))
                            : serverError;
}

// What the control socket answers from.
struct DaemonControl
{
    const EdrMonitor &monitor;
    qint64 startedAtMs = 0; // milliseconds since the epoch
};

QByteArray controlReply(const QByteArray &request, const DaemonControl &control)
{
    if (request == "ping")
        return QByteArrayLiteral("pong\n");
    if (request == "status") {
        const qint64 uptimeMs = QDateTime::currentMSecsSinceEpoch() - control.startedAtMs;
        const bool autoKill
            = control.monitor.mitigationMode() == EdrMonitor::MitigationMode::AutoKill;
        return QStringLiteral("state=running pid=%1 mode=%2 uptime_s=%3\n")
            .arg(QString::number(QCoreApplication::applicationPid()),
                autoKill ? QStringLiteral("autokill") : QStringLiteral("report-only"),
                QString::number(uptimeMs / 1000))
            .toUtf8();
    }
    if (request == "quarantine") {
        // The store the monitor quarantines into, read only when asked for.
        // Stored names come from attackers' files: a line feed in one must not
        // forge further reply lines.
        const QStringList names
            = QuarantineManager::storedNamesIn(control.monitor.quarantineDirPath());
        QString reply = QStringLiteral("quarantine=%1\n").arg(names.size());
        for (const QString &name : names)
            reply += escapeControlChars(name) + QLatin1Char('\n');
        return reply.toUtf8();
    }
    return QByteArrayLiteral("ERR unknown-command\n");
}

void handleControlRequest(QLocalSocket *socket, const DaemonControl &control)
{
    // One request per connection: later bytes get no second reply.
    QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
    const QByteArray request = socket->readAll().trimmed();
    socket->write(controlReply(request, control));
    socket->flush();
    socket->disconnectFromServer();
}

void onNewConnection(QLocalServer &server, const DaemonControl &control)
{
    while (QLocalSocket *socket = server.nextPendingConnection()) {
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        QObject::connect(idle, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        idle->start(IdleClientTimeoutMs);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, &control, idle] {
            handleControlRequest(socket, control);
            // A client that never reads its reply is dropped too.
            idle->start(IdleClientTimeoutMs);
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

} // namespace

int runHeadlessDaemon(const QString &requestedSocketPath)
{
    const ControlSocketPath place = controlSocketPath(requestedSocketPath);
    if (!place.refusal.isEmpty()) {
        qCritical().noquote() << "halvane-core: cannot listen"
                              << escapeControlChars(requestedSocketPath.isEmpty()
                                         ? QString::fromLatin1(DefaultControlSocketPath)
                                         : requestedSocketPath)
                              << escapeControlChars(place.refusal);
        return 1;
    }
    const QString socketPath = place.path;

    EdrMonitor monitor;
    monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
    const DaemonControl control { monitor, QDateTime::currentMSecsSinceEpoch() };
    monitor.protectPath(procfs::selfExeLink());

    QLocalServer server;
    if (!listenControlSocket(server, socketPath)) {
        qCritical().noquote() << "halvane-core: cannot listen" << escapeControlChars(socketPath)
                              << server.errorString();
        return 1;
    }

    QObject::connect(&server, &QLocalServer::newConnection, &server,
        [&server, &control] { onNewConnection(server, control); });
    QObject::connect(
        &monitor, &EdrMonitor::mitigated, &monitor,
        [](int pid, const QString &image, const QString &reason, bool success) {
            qInfo().noquote() << QStringLiteral("ENFORCE | pid=%1 image=%2 success=%3 reason=%4")
                                     .arg(QString::number(pid), escapeControlChars(image),
                                         success ? QStringLiteral("yes") : QStringLiteral("no"),
                                         escapeControlChars(reason));
        },
        Qt::DirectConnection);
    QObject::connect(
        &monitor, &EdrMonitor::quarantined, &monitor,
        [](const QString &stored) {
            qInfo().noquote() << QStringLiteral("QUARANTINED %1").arg(escapeControlChars(stored));
        },
        Qt::DirectConnection);

    (void)sdNotify(QByteArrayLiteral("READY=1\n"));
    qInfo().noquote() << QStringLiteral("halvane-core: headless daemon pid=%1 socket=%2 "
                                        "mode=AUTO-KILL (enforcement)")
                             .arg(QString::number(QCoreApplication::applicationPid()),
                                 escapeControlChars(socketPath));

    // A deaf daemon is not healthy: without the socket the service manager
    // hears nothing, and restarts the daemon once its watchdog time is up.
    QTimer watchdog;
    watchdog.setInterval(WatchdogIntervalMs);
    QObject::connect(&watchdog, &QTimer::timeout, &server, [&server] {
        if (server.isListening())
            (void)sdNotify(QByteArrayLiteral("WATCHDOG=1\n"));
    });
    watchdog.start();

    // QLocalServer closes itself, and removes its socket file, when an accept
    // fails (out of descriptors or memory), and says so nowhere. Until it
    // listens again the failure is told once and listening is tried again.
    QTimer listenGuard;
    listenGuard.setInterval(ListenRetryMs);
    QObject::connect(
        &listenGuard, &QTimer::timeout, &server, [&server, &socketPath, deaf = false]() mutable {
            if (server.isListening())
                return;
            if (!deaf) {
                deaf = true;
                qCritical().noquote()
                    << QStringLiteral("halvane-core: control socket %1 closed after a failed "
                                      "accept (%2); listening again as soon as it can")
                           .arg(
                               escapeControlChars(socketPath), acceptFailure(server.errorString()));
            }
            if (listenAgain(server, socketPath)) {
                deaf = false;
                qInfo().noquote() << QStringLiteral(
                    "halvane-core: control socket %1 listening again")
                                         .arg(escapeControlChars(socketPath));
            }
        });
    listenGuard.start();

    QTimer integrity;
    integrity.setInterval(IntegrityIntervalMs);
    QObject::connect(&integrity, &QTimer::timeout, &monitor,
        [&monitor] { (void)monitor.selfDefenseIntegrityCheck(); });
    integrity.start();

    monitor.start();
    // Loading the eBPF objects parses the kernel's type information into
    // several MiB of heap that is free again now: hand it back to the system.
    ::malloc_trim(0);
    return QCoreApplication::exec();
}
