// The headless daemon: service-manager notifications and, run as the real
// scanctl inside private pid and mount namespaces, its control socket.
#include "childprocess.h"
#include "cli.h"
#include "datagramsocket.h"
#include "isolation.h"
#include "pathcodec.h"
#include "rulefiles.h"
#include "runningscanctl.h"
#include "sdnotify.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace halvane::test;

namespace {

// Sets NOTIFY_SOCKET for one scope.
class NotifySocketVariable
{
public:
    // Records whether the variable was set and its old value before overwriting it, so the
    // destructor can either put back the old value or unset it.
    explicit NotifySocketVariable(const QByteArray &value) : m_old(qgetenv("NOTIFY_SOCKET"))
    {
        m_wasSet = qEnvironmentVariableIsSet("NOTIFY_SOCKET");
        qputenv("NOTIFY_SOCKET", value);
    }
    ~NotifySocketVariable()
    {
        if (m_wasSet)
            qputenv("NOTIFY_SOCKET", m_old);
        else
            qunsetenv("NOTIFY_SOCKET");
    }

private:
    QByteArray m_old;
    // Needed apart from m_old, since an unset variable and an empty one must be restored
    // differently.
    bool m_wasSet = false;
};

// A path of exactly length bytes inside base (folders pad it out).
QString pathOfLength(const QString &base, int length)
{
    // While more than 60 characters are missing, a 50-character folder is added and created. A
    // slash and a name of "s" characters then fill the rest; that name is not created. With a
    // 20-character base and length 107: 20 becomes 71, 36 are left, so the slash makes 72 and 35
    // "s" reach 107.
    QString path = base;
    while (length - path.size() > 60) {
        path += QLatin1Char('/') + QString(50, QLatin1Char('d'));
        QDir().mkpath(path);
    }
    path += QLatin1Char('/');
    path += QString(length - path.size(), QLatin1Char('s'));
    return path;
}

// Start of the daemon's startup line. The tests wait for it to know the daemon is up, then read
// pid, socket and mode from it.
const QString StartupPrefix = QStringLiteral("halvane-core: headless daemon pid=");
// Quarantine store path, matched against QUARANTINED lines and replaced by an empty tmpfs in the
// listing test.
const QString StoreDir = QStringLiteral("/var/lib/halvane/quarantine");

struct Reply
{
    bool connected = false;
    // True when the connection is no longer connected after the last wait, which is when the
    // daemon has closed it.
    bool closedByDaemon = false;
    QByteArray bytes;
};

// One control connection: the request in pieces (a pause between them), then
// everything until the daemon closes the connection.
Reply askDaemon(const QString &socketPath, const QList<QByteArray> &pieces, int timeoutMs = 15000)
{
    // gather reads in 50 ms waits until the peer disconnects or the time runs out, then drains
    // once more. Between pieces it waits 300 ms, so a reply to an incomplete first piece arrives
    // before the rest is sent. Once the daemon has closed, later pieces are not written. With no
    // pieces only the final wait runs.
    Reply reply;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    reply.connected = socket.waitForConnected(5000);
    if (!reply.connected)
        return reply;
    const auto gather = [&socket, &reply](int ms) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (socket.state() == QLocalSocket::ConnectedState && elapsed.elapsed() < ms) {
            socket.waitForReadyRead(50);
            reply.bytes += socket.readAll();
        }
        reply.bytes += socket.readAll();
    };
    for (int i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            gather(300);
        if (socket.state() != QLocalSocket::ConnectedState)
            break;
        socket.write(pieces.at(i));
        socket.waitForBytesWritten(5000);
    }
    gather(timeoutMs);
    reply.closedByDaemon = socket.state() != QLocalSocket::ConnectedState;
    return reply;
}

// A socket file that nobody listens on, as a killed daemon leaves it.
bool makeStaleSocket(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // Zero-initialising the address means the copied name stays terminated, since memcpy copies no
    // terminator.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The socket is bound but never listens, and it closes when fd leaves scope. That leaves a
    // socket file that refuses connections, as a killed daemon's file does.
    return fd && ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

} // namespace

class TestDaemon : public QObject
{
    Q_OBJECT

private:
    // Owned here, created in initTestCase and deleted in cleanupTestCase after the daemon object.
    QTemporaryDir *m_dir = nullptr;
    // The shared daemon for the request tests. It is created lazily by ensureDaemon and made again
    // if it has stopped.
    RunningScanctl *m_daemon = nullptr;
    QString m_socket;
    // Unique bytes that the rule written in initTestCase matches. Files holding them get
    // quarantined.
    QByteArray m_marker;

    QString dir() const { return m_dir->path(); }

    // The daemon the request table talks to, started once.
    bool ensureDaemon()
    {
        // A stopped daemon is deleted and replaced. The new one listens on control.sock and loads
        // rules from the folder's rules path.
        if (m_daemon && m_daemon->isRunning())
            return true;
        delete m_daemon;
        m_socket = dir() + QStringLiteral("/control.sock");
        m_daemon = new RunningScanctl({ "edr", "daemon", "--socket-path", m_socket }, dir(),
            { QStringLiteral("HALVANE_RULES={dir}/rules") });
        // The eBPF banner comes last, once every sensor is set up.
        return m_daemon->lines().waitForLine(
                   [](const QString &line) {
                       // The eBPF line may come in either of its two forms, success or warning.
                       // Either one means setup has finished, and a negative index means it never
                       // came within 60 s.
                       return line.startsWith(QStringLiteral("EdrMonitor: \u25b8 eBPF"))
                           || line.startsWith(QStringLiteral("EdrMonitor: \u26a0 eBPF"));
                   },
                   60000)
            >= 0;
    }

private slots:
    void initTestCase()
    {
        if (!isIsolated())
            QSKIP("needs root to run in private pid and mount namespaces");
        // The daemon enforces: everything it could touch lives in this namespace.
        QVERIFY(prepareMonitorSandbox());
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        // The autostart folder under the temporary home is later handed to the attack helper. drop
        // is the folder the daemon watches from its start.
        QVERIFY(QDir().mkpath(dir() + QStringLiteral("/home/.config/autostart")));
        QVERIFY(QDir().mkpath(dir() + QStringLiteral("/drop")));
        m_marker = uniqueMarker("daemon");
        // A rule named for this test that matches the marker, so only files written with it are
        // flagged.
        QVERIFY(writeFile(dir() + QStringLiteral("/rules/daemon.yar"),
            markerRule(QStringLiteral("halvane_daemon_marker"), m_marker)));
    }

    void cleanupTestCase()
    {
        delete m_daemon;
        delete m_dir;
    }

    // Lengths of 107 bytes are delivered and 108 refused, both for a filesystem path and for an
    // abstract name written with a leading "@". Zero means a short default name.
    void notifiesNamedSocket_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("nameLength");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("path") << "path" << 0 << true;
        QTest::newRow("path of 107 bytes") << "path" << 107 << true;
        QTest::newRow("path of 108 bytes") << "path" << 108 << false;
        QTest::newRow("abstract") << "abstract" << 0 << true;
        QTest::newRow("abstract name of 107 bytes") << "abstract" << 107 << true;
        QTest::newRow("abstract name of 108 bytes") << "abstract" << 108 << false;
    }

    void notifiesNamedSocket()
    {
        QFETCH(QString, kind);
        QFETCH(int, nameLength);
        QFETCH(bool, delivered);

        QTemporaryDir temp(QStringLiteral("/tmp/halvane-notify-XXXXXX"));
        QVERIFY(temp.isValid());
        QString variable;
        QString bindName;
        if (kind == QLatin1String("path")) {
            // A 108-byte path cannot be bound, so the receiver binds the same path minus its last
            // byte. That way a refused send can be seen to deliver nothing anywhere.
            const QString path = nameLength > 0 ? pathOfLength(temp.path(), nameLength)
                                                : temp.path() + QStringLiteral("/notify");
            variable = path;
            // A 108-byte path cannot be bound; the sender must refuse it alone.
            bindName = nameLength > 107 ? path.left(path.size() - 1) : path;
        } else {
            // The unique name's first character is dropped here, then the name is padded with "n"
            // and cut to exactly nameLength. For 108 the receiver binds only the first 107
            // characters.
            const QString unique = uniqueAbstractName(QStringLiteral("test")).mid(1);
            QString name = unique;
            if (nameLength > 0)
                name = (unique + QString(nameLength, QLatin1Char('n'))).left(nameLength);
            variable = QLatin1Char('@') + name;
            bindName = QLatin1Char('@') + (nameLength > 107 ? name.left(107) : name);
        }

        DatagramSocket receiver(bindName);
        QVERIFY2(receiver.isValid(), qPrintable(receiver.errorString()));
        const NotifySocketVariable env(variable.toLocal8Bit());

        // sdNotify returns the number of bytes sent, 8 for "READY=1\n", or -1 when nothing was
        // sent.
        const int sent = sdNotify(QByteArrayLiteral("READY=1\n"));
        if (delivered) {
            QCOMPARE(sent, 8);
            QCOMPARE(receiver.receive(5000), QByteArrayLiteral("READY=1\n"));
        } else {
            QCOMPARE(sent, -1);
            QVERIFY(receiver.receive(200).isNull());
        }
    }

    // All three rows must give -1: the variable unset, set to empty, or naming a path nobody has
    // bound.
    void notifiesNothingWithoutSocket_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("set");
        QTest::newRow("unset") << QByteArray() << false;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("nobody listens") << QByteArray("/nonexistent/halvane-notify") << true;
    }

    void notifiesNothingWithoutSocket()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, set);
        // The guard sets the variable first, so unsetting it afterwards is still undone by its
        // destructor.
        const NotifySocketVariable env(value);
        if (!set)
            qunsetenv("NOTIFY_SOCKET");
        QCOMPARE(sdNotify(QByteArrayLiteral("WATCHDOG=1\n")), -1);
    }

    void notifiesReadinessThenWatchdog_data()
    {
        QTest::addColumn<bool>("abstract");
        QTest::newRow("socket path") << false;
        QTest::newRow("abstract socket") << true;
    }

    void notifiesReadinessThenWatchdog()
    {
        QFETCH(bool, abstract);
        // The receiving socket is bound at the name the daemon gets in NOTIFY_SOCKET, either an
        // abstract name or a path in the folder.
        const QString name = abstract ? uniqueAbstractName(QStringLiteral("daemon-test"))
                                      : dir() + QStringLiteral("/notify.sock");
        DatagramSocket manager(name);
        QVERIFY2(manager.isValid(), qPrintable(manager.errorString()));

        RunningScanctl daemon({ "edr", "daemon", "--socket-path", "{dir}/notify-test.sock" }, dir(),
            { QStringLiteral("NOTIFY_SOCKET=") + name });
        // READY=1 must be the first datagram, within 60 s. The next two, each within 15 s, must
        // both be WATCHDOG=1.
        QCOMPARE(manager.receive(60000), QByteArrayLiteral("READY=1\n"));
        // Readiness comes once, with the control socket already listening.
        QVERIFY(QFileInfo(dir() + QStringLiteral("/notify-test.sock")).exists());
        QCOMPARE(manager.receive(15000), QByteArrayLiteral("WATCHDOG=1\n"));
        QCOMPARE(manager.receive(15000), QByteArrayLiteral("WATCHDOG=1\n"));
        // The startup line must already be there once the watchdog notices have come. It must
        // carry the child's real pid, the socket path and AUTO-KILL mode.
        const int line = daemon.lines().waitForLineContaining(StartupPrefix, 1000);
        QVERIFY(line >= 0);
        QCOMPARE(daemon.lines().lines().at(line),
            StartupPrefix
                + QStringLiteral("%1 socket=%2/notify-test.sock mode=AUTO-KILL "
                                 "(enforcement)")
                      .arg(daemon.pid())
                      .arg(dir()));
    }

    // Only an exact lower-case "ping", with blanks and line ends around it trimmed, gets "pong".
    // Everything else gets the unknown-command error.
    void answersOneRequestPerConnection_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("ping") << QList<QByteArray> { "ping" } << QByteArray("pong\n");
        QTest::newRow("ping with line feed")
            << QList<QByteArray> { "ping\n" } << QByteArray("pong\n");
        QTest::newRow("blanks around")
            << QList<QByteArray> { " \tping \r\n" } << QByteArray("pong\n");
        QTest::newRow("capitals") << QList<QByteArray> { "PING" }
                                  << QByteArray("ERR unknown-command\n");
        QTest::newRow("unknown word")
            << QList<QByteArray> { "shutdown" } << QByteArray("ERR unknown-command\n");
        QTest::newRow("blank request")
            << QList<QByteArray> { "\n" } << QByteArray("ERR unknown-command\n");
        // The reply is decided from the first bytes read. "pi" alone is already answered, and the
        // connection closes before "ng" is sent.
        QTest::newRow("answered on the first piece")
            << QList<QByteArray> { "pi", "ng" } << QByteArray("ERR unknown-command\n");
        // Two requests in one write are read as a single request, so neither is a plain ping.
        QTest::newRow("two requests in one write get one reply")
            << QList<QByteArray> { "ping\nping\n" } << QByteArray("ERR unknown-command\n");
    }

    // Every row needs the daemon to close the connection after its one reply.
    void answersOneRequestPerConnection()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QByteArray, reply);
        QVERIFY(ensureDaemon());
        const Reply answer = askDaemon(m_socket, pieces);
        QVERIFY(answer.connected);
        QVERIFY(answer.closedByDaemon);
        QCOMPARE(answer.bytes, reply);
    }

    void reportsItsStatus()
    {
        QVERIFY(ensureDaemon());
        const Reply answer = askDaemon(m_socket, { "status\n" });
        // The whole reply must be one status line. Its pid must equal the daemon's, and its uptime
        // must be below 600 s as a loose bound.
        const QRegularExpression status(
            QStringLiteral("^state=running pid=(\\d+) mode=autokill uptime_s=(\\d+)\n$"));
        const auto match = status.match(QString::fromUtf8(answer.bytes));
        QVERIFY2(match.hasMatch(), answer.bytes.constData());
        QCOMPARE(match.captured(1).toLongLong(), m_daemon->pid());
        QVERIFY(match.captured(2).toInt() < 600);
    }

    void dropsAClientThatSendsNothing()
    {
        QVERIFY(ensureDaemon());
        QElapsedTimer elapsed;
        elapsed.start();
        // No request is sent. The daemon must close with no bytes, no sooner than 4 s in, and
        // within the 30 s allowed.
        const Reply silent = askDaemon(m_socket, {}, 30000);
        QVERIFY(silent.connected);
        QVERIFY(silent.closedByDaemon);
        QVERIFY(silent.bytes.isEmpty());
        QVERIFY(elapsed.elapsed() >= 4000);
        // The daemon goes on answering.
        QCOMPARE(askDaemon(m_socket, { "ping" }).bytes, QByteArray("pong\n"));
    }

    void listsQuarantinedFiles()
    {
        QVERIFY(ensureDaemon());
        // An empty store of its own, whatever ran before.
        QVERIFY(mountTmpfs(StoreDir, QStringLiteral("mode=0700")));
        // The tmpfs leaves the store empty whatever ran before, so the count starts at zero.
        QCOMPARE(askDaemon(m_socket, { "quarantine" }).bytes, QByteArray("quarantine=0\n"));

        // Each name gets a sidecar with the same name plus ".meta", or ".META" for the upper-case
        // one. Names here are hidden, contain a blank, or embed a newline meant to fake a count
        // line.
        const QStringList files { QStringLiteral("a.bin.12.1700000000000"),
            QStringLiteral("with blank.12.1700000000001"),
            QStringLiteral(".hidden.12.1700000000002"),
            QStringLiteral("forged\nquarantine=9.12.1700000000003"),
            QStringLiteral("UPPER.12.1700000000004") };
        for (const QString &name : files) {
            QVERIFY(writeFile(StoreDir + QLatin1Char('/') + name, "stored"));
            const QString meta = name.startsWith(QLatin1String("UPPER")) ? QStringLiteral(".META")
                                                                         : QStringLiteral(".meta");
            QVERIFY(writeFile(StoreDir + QLatin1Char('/') + name + meta, "/tmp/origin\n"));
        }
        // Stored while the store was full: no sidecar, still listed; and a
        // name that is not UTF-8, shown with its byte escaped.
        QVERIFY(writeFile(StoreDir + QStringLiteral("/no-sidecar.12.1700000000005"), "stored"));
        QVERIFY(writeFile(
            StoreDir + QLatin1Char('/') + decodePath("bad\xff.12.1700000000006"), "stored"));
        // The count is 7: all seven stored files, including the one with no sidecar, and none of
        // the five sidecars, the ".META" one included. The newline is shown as "\n" and the
        // non-UTF-8 byte as "\xff", so no name spans or fakes a line.
        QStringList lines = QString::fromUtf8(askDaemon(m_socket, { "quarantine" }).bytes)
                                .split(QLatin1Char('\n'));
        // The reply ends with a newline, which leaves an empty last piece after the split. The
        // rest is sorted before comparing, so listing order does not matter.
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.takeFirst(), QStringLiteral("quarantine=7"));
        lines.sort();
        QCOMPARE(lines,
            QStringList({ QStringLiteral(".hidden.12.1700000000002"),
                QStringLiteral("UPPER.12.1700000000004"), QStringLiteral("a.bin.12.1700000000000"),
                QStringLiteral("bad\\xff.12.1700000000006"),
                QStringLiteral("forged\\nquarantine=9.12.1700000000003"),
                QStringLiteral("no-sidecar.12.1700000000005"),
                QStringLiteral("with blank.12.1700000000001") }));
    }

    void restrictsItsSocketToTheOwner()
    {
        const QString path = dir() + QStringLiteral("/umask.sock");
        // umask 0 in the child would leave the socket open to everyone. The owner-only mode
        // checked below must therefore be set by the daemon itself.
        RunningScanctl daemon(
            { "edr", "daemon", "--socket-path", path }, dir(), {}, [] { ::umask(0); });
        QVERIFY(daemon.lines().waitForLineContaining(StartupPrefix, 60000) >= 0);
        struct stat st = {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(int(st.st_mode & 077), 0);
    }

    // Idle clients that use up the daemon's descriptors make an accept fail.
    // The daemon says so once, sends no watchdog notice while it cannot
    // listen (held off here by a socket in its place), and listens again,
    // socket file and all, once it can.
    void listensAgainAfterDescriptorsRunOut()
    {
        const QString notify = dir() + QStringLiteral("/fd-notify.sock");
        DatagramSocket manager(notify);
        QVERIFY2(manager.isValid(), qPrintable(manager.errorString()));
        const QString path = dir() + QStringLiteral("/fd.sock");
        RunningScanctl daemon({ "edr", "daemon", "--socket-path", path }, dir(),
            { QStringLiteral("NOTIFY_SOCKET=") + notify }, [] {
                // A limit of 200 open descriptors lets a few hundred idle clients use them all up.
                const struct rlimit few = { 200, 200 };
                ::setrlimit(RLIMIT_NOFILE, &few);
            });
        QCOMPARE(manager.receive(60000), QByteArrayLiteral("READY=1\n"));
        LineWatcher &lines = daemon.lines();
        // Flooding starts only after the eBPF line, once every sensor holds its descriptors.
        QVERIFY(lines.waitForLine(
                    [](const QString &line) {
                        return line.startsWith(QStringLiteral("EdrMonitor: \u25b8 eBPF"))
                            || line.startsWith(QStringLiteral("EdrMonitor: \u26a0 eBPF"));
                    },
                    60000)
            >= 0);

        // The expected line uses the local strerror text for EMFILE, so it matches the daemon's
        // wording.
        const QString closed
            = QStringLiteral("halvane-core: control socket %1 closed after a "
                             "failed accept (%2); listening again as soon as it can")
                  .arg(path, QString::fromLocal8Bit(::strerror(EMFILE)));
        const QByteArray address = QFile::encodeName(path);
        sockaddr_un to {};
        to.sun_family = AF_UNIX;
        std::memcpy(to.sun_path, address.constData(), size_t(address.size()));
        std::vector<UniqueFd> clients;
        QElapsedTimer flooding;
        flooding.start();
        // Non-blocking clients connect until 1000 are held or 60 s pass. EAGAIN means the backlog
        // is full, so the loop gives the daemon 20 ms while collecting its output. Any other error
        // means the socket was closed, which ends the flood.
        while (clients.size() < 1000 && flooding.elapsed() < 60000) {
            UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            QVERIFY(client);
            if (::connect(client.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
                clients.push_back(std::move(client));
                continue;
            }
            if (errno != EAGAIN)
                break; // the daemon closed its socket
            lines.collect(); // its backlog is full: give it time to accept
            QTest::qWait(20);
        }
        QVERIFY2(lines.waitForLineContaining(closed, 30000) >= 0, qPrintable(lines.text()));

        // Its place is taken before its idle clients are dropped.
        QLocalServer squatter;
        // Listening on the path first stops the daemon from binding it again once descriptors are
        // freed.
        QVERIFY2(squatter.listen(path), qPrintable(squatter.errorString()));
        // Dropping the clients frees the daemon's descriptors, though it still cannot listen.
        clients.clear();
        // Notices already queued are drained. Then none may arrive for 11 s while the daemon
        // cannot listen.
        while (!manager.receive(100).isNull()) { }
        QVERIFY(manager.receive(11000).isNull());

        squatter.close();
        // Once the path is free, the daemon must report listening again. It must make a fresh
        // socket file with owner-only mode, answer ping, resume watchdog notices, and have logged
        // the failure only once.
        QVERIFY2(
            lines.waitForLineContaining(
                QStringLiteral("halvane-core: control socket %1 listening again").arg(path), 30000)
                >= 0,
            qPrintable(lines.text()));
        struct stat st = {};
        QCOMPARE(::lstat(address.constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(int(st.st_mode & 077), 0);
        QCOMPARE(askDaemon(path, { "ping" }).bytes, QByteArray("pong\n"));
        QCOMPARE(manager.receive(15000), QByteArrayLiteral("WATCHDOG=1\n"));
        QCOMPARE(lines.lines().filter(QStringLiteral("closed after a failed accept")).size(), 1);
    }

    void takesOverOnlyAStaleSocket_data()
    {
        QTest::addColumn<QString>("occupant");
        QTest::addColumn<bool>("listens");
        // Only a socket nobody accepts on is taken over. A regular file or a live listener makes
        // the start fail.
        QTest::newRow("socket of a killed run") << "stale" << true;
        QTest::newRow("regular file") << "file" << false;
        QTest::newRow("socket of a live daemon") << "live" << false;
    }

    void takesOverOnlyAStaleSocket()
    {
        QFETCH(QString, occupant);
        QFETCH(bool, listens);
        const QString path = dir() + QStringLiteral("/occupied-%1.sock").arg(occupant);
        QLocalServer live;
        // Each occupant sits at its own path, so rows do not disturb one another.
        if (occupant == QLatin1String("stale"))
            QVERIFY(makeStaleSocket(path));
        else if (occupant == QLatin1String("file"))
            QVERIFY(writeFile(path, "keep me\n"));
        else
            QVERIFY(live.listen(path));

        RunningScanctl daemon({ "edr", "daemon", "--socket-path", path }, dir());
        if (listens) {
            QVERIFY(daemon.lines().waitForLineContaining(StartupPrefix, 60000) >= 0);
            QCOMPARE(askDaemon(path, { "ping" }).bytes, QByteArray("pong\n"));
            return;
        }
        // A refused start exits with 1, printing just the cannot-listen line with the "Address in
        // use" text.
        QCOMPARE(daemon.waitForExit(60000), 1);
        QCOMPARE(daemon.lines().lines(),
            QStringList(QStringLiteral("halvane-core: cannot listen %1 "
                                       "QLocalServer::listen: Address in use")
                            .arg(path)));
        // The refusal touches nothing: the file keeps its content, and the live server still
        // accepts a new client.
        if (occupant == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("keep me\n"));
        } else {
            QLocalSocket client;
            client.connectToServer(path);
            QVERIFY(client.waitForConnected(5000));
            QVERIFY(live.waitForNewConnection(5000));
        }
    }

    // Where the socket goes: the folder given (as the kernel resolves it),
    // or by default the one the unit makes.
    void choosesItsSocketPath_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("socket");
        // With no path given, the socket goes in the folder under /run that the unit makes.
        QTest::newRow("default") << QStringList { "edr", "daemon" } << "/run/halvane/edr.sock";
        QTest::newRow("private folder") << QStringList { "edr", "daemon", "--socket-path",
            "{dir}/private/d.sock" } << "{dir}/private/d.sock";
        // A path through a linked folder is reported, and listened on, with the link resolved to
        // the private folder.
        QTest::newRow("folder through a link") << QStringList { "edr", "daemon", "--socket-path",
            "{dir}/link/l.sock" } << "{dir}/private/l.sock";
    }

    void choosesItsSocketPath()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, socket);
        socket.replace(QStringLiteral("{dir}"), dir());
        // /run is the sandbox's own tmpfs.
        QVERIFY(QDir().mkpath(QStringLiteral("/run/halvane")));
        QVERIFY(QDir().mkpath(dir() + QStringLiteral("/private")));
        // The private folder is owner-only, so it passes the daemon's folder checks.
        QVERIFY(QFile::setPermissions(dir() + QStringLiteral("/private"),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The result is not checked: from the second row on, the link already exists.
        QFile::link(dir() + QStringLiteral("/private"), dir() + QStringLiteral("/link"));
        RunningScanctl daemon(arguments, dir());
        const int line = daemon.lines().waitForLineContaining(StartupPrefix, 60000);
        QVERIFY2(line >= 0, qPrintable(daemon.lines().text()));
        // The startup line must name the resolved socket between " socket=" and " mode=", and a
        // ping through that path must get "pong".
        QVERIFY2(daemon.lines().lines().at(line).contains(
                     QStringLiteral(" socket=") + socket + QStringLiteral(" mode=")),
            qPrintable(daemon.lines().lines().at(line)));
        QCOMPARE(askDaemon(socket, { "ping" }).bytes, QByteArray("pong\n"));
        daemon.kill();
        // Left behind as after any kill; the next start removes it.
        QFile::remove(socket);
    }

    // A folder where another user could take the socket's name first, or
    // swap the folder, ends the daemon with the reason; nothing listens
    // anywhere else instead.
    void refusesAFolderOthersCouldUse_data()
    {
        // Each row gives the arguments, a folder to prepare before the start, and the reason
        // expected after "cannot listen ".
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("folder"); // made for the row: "<path> <kind>"
        QTest::addColumn<QString>("line");
        const QStringList daemon { "edr", "daemon", "--socket-path" };
        QTest::newRow("default folder missing") << QStringList { "edr",
            "daemon" } << QString() << "/run/halvane/edr.sock folder /run/halvane does not exist";
        QTest::newRow("folder that does not exist")
            << daemon + QStringList { "{dir}/missing/d.sock" } << QString()
            << "{dir}/missing/d.sock folder {dir}/missing does not exist";
        // Even /tmp is refused, because others may write to it.
        QTest::newRow("temporary folder")
            << daemon + QStringList { "/tmp/halvane-test.sock" } << QString()
            << "/tmp/halvane-test.sock folder /tmp is writable by group or others";
        // A bare name is placed in /tmp, so it fails the same check as /tmp.
        QTest::newRow("bare name, in the temporary folder")
            << daemon + QStringList { "bare.sock" } << QString()
            << "bare.sock folder /tmp is writable by group or others";
        QTest::newRow("folder the group may write")
            << daemon + QStringList { "{dir}/group/g.sock" } << "{dir}/group group-writable"
            << "{dir}/group/g.sock folder {dir}/group is writable by group or others";
        QTest::newRow("folder of another user")
            << daemon + QStringList { "{dir}/theirs/t.sock" } << "{dir}/theirs nobody's"
            << "{dir}/theirs/t.sock folder {dir}/theirs is owned by uid 65534";
        // A folder of the daemon's own is still refused when a folder above it belongs to uid
        // 65534.
        QTest::newRow("own folder inside another user's")
            << daemon + QStringList { "{dir}/theirs/mine/m.sock" } << "{dir}/theirs/mine inside"
            << "{dir}/theirs/mine/m.sock folder {dir}/theirs above it is owned by uid 65534";
        // The read-only case is a read-only tmpfs mounted over the folder, and the reason carries
        // the system's error text.
        QTest::newRow("read-only folder")
            << daemon + QStringList { "{dir}/readonly/r.sock" } << "{dir}/readonly read-only"
            << "{dir}/readonly/r.sock folder {dir}/readonly is not writable (Read-only file "
               "system)";
        QTest::newRow("file, not a folder")
            << daemon + QStringList { "{dir}/plain/p.sock" } << "{dir}/plain file"
            << "{dir}/plain/p.sock {dir}/plain is not a folder";
    }

    void refusesAFolderOthersCouldUse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, folder);
        QFETCH(QString, line);
        line.replace(QStringLiteral("{dir}"), dir());
        // The default folder is removed so that the default row finds it missing, whichever
        // earlier test made it.
        QDir(QStringLiteral("/run/halvane")).removeRecursively();
        QByteArray mounted;
        // The guard detaches the read-only mount on every way out of the test, a failed check
        // included.
        const auto unmount = qScopeGuard([&mounted] {
            if (!mounted.isEmpty())
                ::umount2(mounted.constData(), MNT_DETACH);
        });
        if (!folder.isEmpty()) {
            // The folder column holds a path with {dir} and a kind, split at the first blank.
            const QString path = expandDir(folder.section(QLatin1Char(' '), 0, 0), dir());
            const QString kind = folder.section(QLatin1Char(' '), 1);
            const QByteArray native = QFile::encodeName(path);
            if (kind == QLatin1String("file")) {
                QVERIFY(writeFile(path, "not a folder\n"));
            } else if (kind == QLatin1String("read-only")) {
                // Made first: a missing mount point would have the folder
                // above overlaid, hiding it from the daemon the other tests
                // share.
                QVERIFY(QDir().mkpath(path));
                QVERIFY(mountTmpfs(path, QStringLiteral("ro,mode=0755")));
                mounted = native;
            } else {
                QVERIFY(QDir().mkpath(path));
                // group-writable sets 0770. "nobody's" hands the folder to uid and gid 65534.
                // "inside" hands over the folder above the path instead.
                if (kind == QLatin1String("group-writable"))
                    QCOMPARE(::chmod(native.constData(), 0770), 0);
                else if (kind == QLatin1String("nobody's"))
                    QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
                else if (kind == QLatin1String("inside"))
                    QCOMPARE(
                        ::chown(QFile::encodeName(folderOf(path)).constData(), 65534, 65534), 0);
            }
        }
        RunningScanctl daemon(arguments, dir());
        // Every refusal exits with 1 and prints exactly one line.
        QCOMPARE(daemon.waitForExit(60000), 1);
        QCOMPARE(daemon.lines().lines(),
            QStringList(QStringLiteral("halvane-core: cannot listen ") + line));
        // None of the fixed socket names in /tmp may exist afterwards, so a refusal never listens
        // somewhere else instead.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/halvane-edr.sock")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/halvane-test.sock")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/bare.sock")));
    }

    // A daemon that is not root cannot use the folder the unit makes for
    // root; by default it takes its own runtime folder.
    void nonRootDaemonUsesItsRuntimeFolder()
    {
        const QString runtime = QStringLiteral("/run/user/65534");
        // The runtime folder belongs to uid 65534 with mode 0700. The folder under /run also
        // exists, so the daemon passes it over by choice and not because it is missing.
        QVERIFY(QDir().mkpath(runtime) && QDir().mkpath(QStringLiteral("/run/halvane")));
        QCOMPARE(::chown(QFile::encodeName(runtime).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
        // The probe checks that uid 65534 can run this binary at all, and the test is skipped if
        // it cannot.
        QProcess probe;
        probe.start(QStringLiteral("setpriv"),
            { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                QStringLiteral("--clear-groups"), QStringLiteral(SCANCTL_PATH),
                QStringLiteral("--version") });
        if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit
            || probe.exitCode() != 0)
            QSKIP("uid 65534 cannot run this build's scanctl (a folder above it is closed)");

        RunningScanctl daemon(
            { "edr", "daemon" }, runtime, { QStringLiteral("XDG_RUNTIME_DIR=") + runtime }, [] {
                // The child drops its groups, then its gid, then its uid, in that order. It exits
                // with 127 if any step fails.
                if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(127);
            });
        const int line = daemon.lines().waitForLineContaining(StartupPrefix, 60000);
        QVERIFY2(line >= 0, qPrintable(daemon.lines().text()));
        // With XDG_RUNTIME_DIR set and no path given, the socket must be placed in that runtime
        // folder.
        const QString socket = runtime + QStringLiteral("/halvane-edr.sock");
        QVERIFY2(daemon.lines().lines().at(line).contains(
                     QStringLiteral(" socket=") + socket + QStringLiteral(" mode=")),
            qPrintable(daemon.lines().lines().at(line)));
        daemon.kill();
        QFile::remove(socket);
    }

    void enforcesAgainstAnAttackChain()
    {
        QVERIFY(ensureDaemon());
        // Made before the daemon started: a folder created later is watched
        // only once the daemon has seen it appear, which may be too late.
        const QString drop = dir() + QStringLiteral("/drop");
        QProcess attacker;
        // The helper gets the watched drop folder, the marker and the autostart folder. Its first
        // output shows that it is running before its pid is read.
        attacker.start(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/edr_trigger"),
            { drop, QString::fromLatin1(m_marker),
                dir() + QStringLiteral("/home/.config/autostart") });
        QVERIFY(attacker.waitForReadyRead(30000));
        const qint64 pid = attacker.processId();
        QVERIFY(pid > 1000);

        LineWatcher &lines = m_daemon->lines();
        // Stored names take the original name, a dot and a suffix, so the prefix up to that dot
        // picks the file.
        const auto quarantinedFrom = [](const QString &name) {
            return [name](const QString &line) {
                return line.startsWith(QStringLiteral("QUARANTINED ") + StoreDir + QLatin1Char('/')
                    + name + QLatin1Char('.'));
            };
        };
        // The dropped file is quarantined first. Then an ENFORCE line for the helper's pid must
        // report success=yes.
        QVERIFY2(lines.waitForLine(quarantinedFrom(QStringLiteral("dropped.bin")), 60000) >= 0,
            qPrintable(lines.text()));
        const int enforced = lines.waitForLineContaining(
            QStringLiteral("ENFORCE | pid=%1 image=").arg(pid), 60000);
        QVERIFY2(enforced >= 0, qPrintable(lines.text()));
        QVERIFY(lines.lines().at(enforced).contains(QLatin1String(" success=yes reason=")));
        // The helper's copy must also be quarantined, within 1 s of the enforcement. The helper
        // then ends by crash exit, with its copy gone from drop.
        QVERIFY(lines.waitForLine(quarantinedFrom(QStringLiteral("edr_trigger_copy")), 1000) >= 0);
        QVERIFY(attacker.waitForFinished(10000));
        QCOMPARE(attacker.exitStatus(), QProcess::CrashExit);
        QVERIFY(!QFile::exists(drop + QStringLiteral("/edr_trigger_copy")));
    }

    void escapesFileNamesInItsLines()
    {
        QVERIFY(ensureDaemon());
        // A dropped file whose name tries to forge a line of its own, in a
        // folder watched since the daemon started.
        const QString name = QStringLiteral("evil\nENFORCE | pid=1 image=forged success=yes");
        // The file holds the marker, so the rule flags it and the daemon prints its name.
        QVERIFY(writeFile(dir() + QLatin1Char('/') + name, "x " + m_marker + "\n"));

        LineWatcher &lines = m_daemon->lines();
        // The printed name has its newline escaped, followed by the dot that starts the stored
        // suffix.
        const QString escaped = QStringLiteral("evil\\nENFORCE | pid=1 image=forged success=yes.");
        const int quarantined = lines.waitForLine(
            [&escaped](const QString &line) {
                return line.startsWith(
                    QStringLiteral("QUARANTINED ") + StoreDir + QLatin1Char('/') + escaped);
            },
            60000);
        QVERIFY2(quarantined >= 0, qPrintable(lines.text()));
        // No line may start with the forged text, and the quarantine listing shows the escaped
        // name too.
        for (const QString &line : lines.lines())
            QVERIFY2(
                !line.startsWith(QLatin1String("ENFORCE | pid=1 image=forged")), qPrintable(line));
        const QByteArray reply = askDaemon(m_socket, { "quarantine" }).bytes;
        QVERIFY2(reply.contains("\n" + escaped.toUtf8()), reply.constData());
        QVERIFY(!reply.contains("\nENFORCE"));
    }

    void resealsItsExecutableOnTheIntegrityTimer()
    {
        // A copy, so the re-seal works on a file of this test only.
        const QString program = dir() + QStringLiteral("/bin/scanctl");
        QVERIFY(QDir().mkpath(dir() + QStringLiteral("/bin")));
        QVERIFY(QFile::copy(QStringLiteral(SCANCTL_PATH), program));
        QVERIFY(::chmod(QFile::encodeName(program).constData(), 0755) == 0);
        QProcess daemon;
        daemon.setProcessEnvironment(scanctlEnvironment(dir()));
        daemon.setWorkingDirectory(dir());
        // The daemon runs from a copy with mode 0755, started directly rather than through
        // RunningScanctl.
        daemon.start(program,
            { QStringLiteral("edr"), QStringLiteral("daemon"), QStringLiteral("--socket-path"),
                dir() + QStringLiteral("/reseal.sock") });
        LineWatcher lines(daemon);
        QVERIFY2(lines.waitForLineContaining(StartupPrefix, 60000) >= 0, qPrintable(lines.text()));

        // After the startup line the copy is narrowed to 0700. It must return to 0755 within 40 s,
        // which leaves room for more than two timer periods.
        QVERIFY(::chmod(QFile::encodeName(program).constData(), 0700) == 0);
        struct stat st = {};
        // The timer fires every 15 s.
        QTRY_VERIFY_WITH_TIMEOUT(
            ::stat(QFile::encodeName(program).constData(), &st) == 0 && (st.st_mode & 0777) == 0755,
            40000);
        daemon.kill();
        daemon.waitForFinished(10000);
    }
};

HALVANE_TEST_MAIN_ISOLATED(TestDaemon, halvane::test::Isolation::PidAndMountNamespace)
#include "tst_daemon.moc"
