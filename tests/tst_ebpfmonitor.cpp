/*
 * Tests of EbpfMonitor, the thread that loads the probe object, attaches it, drains its ring
 * buffer and emits one BehaviorEvent per decodable record. They also test the helpers around it:
 * the search for an object file and its ownership checks, the formatting of libbpf messages, ring
 * sizing, and the kernel-side counting of floods. The tests for candidate lists, refusals, ring
 * sizes and handleEvent run anywhere; the rest need root and built objects, are gated by
 * REQUIRE_KERNEL_OBJECTS, and drive helper programs whose output lines of the form "key value"
 * give the pids and addresses to look for. Events reach the test through collect(), which appends
 * each queued event to received; find() and the QTRY macros then poll received while the event
 * loop delivers. The usual order is: construct the monitor and check isLoaded, collect, start, run
 * a helper, wait for the expected events, then requestInterruption and wait.
 */
#include "../bpf/edr_event.h"
#include "behavioralscoringengine.h"
#include "bpfhandles.h"
#include "deeptree.h"
#include "ebpfeventdecoder.h"
#include "ebpfmonitor.h"
#include "pathcodec.h"
#include "procfs.h"
#include "uniquefd.h"
#include "warningcapture.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <cstdarg>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Folder of the probe objects built with this tree; HALVANE_BUILD_DIR is a string fixed at compile
// time.
QString objectsDir()
{
    return QStringLiteral(HALVANE_BUILD_DIR "/bpf/objects");
}

// Fixtures are small objects, each built to fail at one load step.
QString fixture(const QString &name)
{
    return objectsDir() + QStringLiteral("/fixtures/") + name;
}

// Writes the content, then sets the mode with chmod, because the mode a new file gets depends on
// the umask and the rows need modes such as 0664 and 0700 exactly. Returns false on a failed open,
// a short write or a failed chmod.
bool writeFile(const QString &path, const QByteArray &content, mode_t mode = 0600)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Packs its arguments into a va_list, the form in which libbpf hands a message to its print
// callback, and returns what formatLibbpfMessage makes of it.
QString formatted(libbpf_print_level level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const QString text = formatLibbpfMessage(level, format, args);
    va_end(args);
    return text;
}

// What the trigger helper reported doing, by key ("pid", "exec", "mmap", ...).
QHash<QString, QStringList> runTrigger()
{
    // Runs ebpf_trigger, which performs each traced kind of call once and reports what it did on
    // standard output.
    QProcess trigger;
    trigger.start(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/ebpf_trigger"), {});
    QHash<QString, QStringList> actions;
    // A helper that fails, or runs longer than 60 s, gives an empty hash; the caller's checks then
    // fail after its standard error has been printed.
    if (!trigger.waitForFinished(60000) || trigger.exitCode() != 0) {
        qWarning("trigger failed: %s", trigger.readAllStandardError().constData());
        return actions;
    }
    const QList<QByteArray> lines = trigger.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        // Each line is a key followed by its values, separated by spaces; a later line with the
        // same key replaces an earlier one.
        const QStringList words = QString::fromLatin1(line).split(QLatin1Char(' '));
        if (words.size() >= 2)
            actions.insert(words[0], words.mid(1));
    }
    return actions;
}

// Why the real-kernel tests cannot run here; empty when they can.
QString missingKernelObjects()
{
    // Loading needs root, and the objects exist only when the build could compile them.
    if (::geteuid() != 0)
        return QStringLiteral("loading eBPF objects needs root");
    if (!QFileInfo::exists(objectsDir() + QStringLiteral("/edr_probes.bpf.o")))
        return QStringLiteral("eBPF objects were not built (no clang or kernel BTF)");
    return QString();
}

// A skip must leave the test function itself, so this is a macro.
#define REQUIRE_KERNEL_OBJECTS()                                                                   \
    do {                                                                                           \
        const QString why = missingKernelObjects();                                                \
        if (!why.isEmpty())                                                                        \
            QSKIP(qPrintable(why));                                                                \
    } while (false)

// Lines of output of one helper run, by their first word.
struct HelperRun
{
    // exitCode stays -1 when the helper did not start, did not finish in time, or ended by a
    // signal.
    bool started = false;
    int exitCode = -1;
    QHash<QString, QString> values;
};

// Runs a helper to its end and keys each output line by its first word; the rest of the line is
// the value.
HelperRun runHelper(const QString &program, const QStringList &arguments,
    const QString &workingDirectory = QString())
{
    HelperRun run;
    QProcess helper;
    if (!workingDirectory.isEmpty())
        helper.setWorkingDirectory(workingDirectory);
    helper.start(program, arguments);
    // 10 s to start and 60 s to finish; past either limit the run is returned with what is known
    // so far.
    run.started = helper.waitForStarted(10000);
    if (!run.started || !helper.waitForFinished(60000))
        return run;
    run.exitCode = helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
    const QList<QByteArray> lines = helper.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const int blank = line.indexOf(' ');
        // blank > 0 skips lines with no space and lines that start with one.
        if (blank > 0)
            run.values.insert(
                QString::fromLatin1(line.left(blank)), QString::fromLatin1(line.mid(blank + 1)));
    }
    return run;
}

// Starts kind_flood with arguments, a run that stays until its standard input
// closes; what it said by the time it printed "done" ("pid", "last"), empty
// when it did not get there.
QHash<QString, QString> startHolding(QProcess &helper, const QStringList &arguments)
{
    QHash<QString, QString> said;
    // The helper's standard input is left open, so it keeps running until release() closes it.
    helper.start(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/kind_flood"), arguments);
    if (!helper.waitForStarted(10000))
        return said;
    QByteArray output;
    // Reads until the helper prints done, waiting up to 30 s for each piece of output; the text up
    // to that point is parsed the same way runHelper parses it.
    while (!output.contains("done\n") && helper.waitForReadyRead(30000))
        output += helper.readAllStandardOutput();
    if (!output.contains("done\n"))
        return said;
    for (const QByteArray &line : output.split('\n')) {
        const int blank = line.indexOf(' ');
        if (blank > 0)
            said.insert(
                QString::fromLatin1(line.left(blank)), QString::fromLatin1(line.mid(blank + 1)));
    }
    return said;
}

// Lets a holding run end, and kills it when it does not.
void release(QProcess &helper)
{
    // Closing its standard input tells the helper to end; if it has not ended after 30 s, it is
    // killed.
    helper.closeWriteChannel();
    if (!helper.waitForFinished(30000)) {
        helper.kill();
        helper.waitForFinished(30000);
    }
}

// A port nobody listens on at 127.0.0.2, held bound by closedPort.
quint16 closedPortOn127002(UniqueFd &closedPort)
{
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // socket never listens, so connects to it are refused, and while it stays bound no other
    // socket can take the port.
    closedPort = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    socklen_t length = sizeof local;
    // 0 means no port could be held; callers treat it as failure.
    if (!closedPort
        || ::bind(closedPort.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || ::getsockname(closedPort.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

// A holding run of kind_flood's "then": identical records of a kind, then
// one that differs (for connects: to a port nobody listens on at 127.0.0.2).
// Released, and killed if need be, when it goes.
struct DifferingRun
{
    // Held for the whole run, so the port stays taken and closed.
    UniqueFd closedPort;
    quint16 port = 0;
    QProcess helper;
    QHash<QString, QString> said; // what it said by "done": "pid", "last"

    // Ends the helper even when a failed check leaves the test early.
    ~DifferingRun() { release(helper); }

    // more: what follows the port (the other addresses' count). False when
    // no port could be held or the run did not get to "done".
    bool start(const QString &kind, int count, const QStringList &more = QStringList())
    {
        // A differing connect needs a closed port; the other kinds get one as well, because the
        // helper's arguments always include one.
        port = closedPortOn127002(closedPort);
        if (port == 0)
            return false;
        // The helper's arguments are then, the kind, the number of identical records, the closed
        // port and any further words.
        said = startHolding(helper,
            QStringList {
                QStringLiteral("then"), kind, QString::number(count), QString::number(port) }
                + more);
        // A pid only comes from output that reached done.
        return pid() > 0;
    }
    // 0 when no pid line was read.
    qint32 pid() const { return said.value(QStringLiteral("pid")).toInt(); }
};

// The children listed for a process (its main thread's), as this process sees them.
QList<qint64> childrenOf(qint64 pid)
{
    // The kernel lists a thread's children in this file, separated by spaces; simplified() drops
    // the trailing newline, so no empty word is parsed.
    QFile file(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    QList<qint64> children;
    if (!file.open(QIODevice::ReadOnly))
        return children;
    const QList<QByteArray> words = file.readAll().simplified().split(' ');
    for (const QByteArray &word : words) {
        if (!word.isEmpty())
            children.append(word.toLongLong());
    }
    return children;
}

// Written by the SIGUSR1 handler and read by the test; volatile sig_atomic_t is the type a signal
// handler may write.
volatile sig_atomic_t signalsSeen = 0;
void countSignal(int)
{
    // Counts each SIGUSR1 delivered, so the test can pace its signals one at a time.
    signalsSeen = signalsSeen + 1;
}

} // namespace

class TestEbpfMonitor : public QObject
{
    Q_OBJECT

    QList<BehaviorEvent> received;

    // The connection is queued, so events emitted on the monitor's thread are appended on the
    // test's thread while QTRY macros and qWait run its event loop; received is therefore only
    // touched on that thread. Clearing drops events left from an earlier test.
    void collect(EbpfMonitor *monitor)
    {
        received.clear();
        connect(
            monitor, &EbpfMonitor::event, this,
            [this](const BehaviorEvent &ev) { received.append(ev); }, Qt::QueuedConnection);
    }

    // Returns a pointer into received, valid only until received changes; tests that keep an event
    // copy it out first.
    const BehaviorEvent *find(const std::function<bool(const BehaviorEvent &)> &match) const
    {
        for (const BehaviorEvent &ev : received) {
            if (match(ev))
                return &ev;
        }
        return nullptr;
    }

private slots:
    // Registers BehaviorEvent for queued connections and QSignalSpy before any test emits one.
    void initTestCase() { registerBehaviorEventMetaTypes(); }

    // envCandidate is the entry HALVANE_BPF_DIR should add. There is none when the variable is
    // unset or empty; otherwise its value is joined with / as written, so a trailing slash gives
    // //.
    void searchesObjectsInOrder_data()
    {
        QTest::addColumn<QByteArray>("envValue");
        QTest::addColumn<bool>("envSet");
        QTest::addColumn<QString>("envCandidate");
        QTest::newRow("variable unset") << QByteArray() << false << QString();
        QTest::newRow("variable empty") << QByteArray() << true << QString();
        QTest::newRow("variable /opt/x")
            << QByteArray("/opt/x") << true << QStringLiteral("/opt/x/edr_probes.bpf.o");
        QTest::newRow("trailing slash kept")
            << QByteArray("/opt/x/") << true << QStringLiteral("/opt/x//edr_probes.bpf.o");
    }

    void searchesObjectsInOrder()
    {
        QFETCH(QByteArray, envValue);
        QFETCH(bool, envSet);
        QFETCH(QString, envCandidate);
        // The variable's state is saved and put back, so each row leaves the environment as it
        // found it.
        const QByteArray saved = qgetenv("HALVANE_BPF_DIR");
        const bool wasSet = qEnvironmentVariableIsSet("HALVANE_BPF_DIR");
        if (envSet)
            qputenv("HALVANE_BPF_DIR", envValue);
        else
            qunsetenv("HALVANE_BPF_DIR");

        // Expected order: the build tree's objects if that folder exists, the variable's folder,
        // the program's folder, its ../lib/halvane, /usr/lib/halvane, the bare name, and last the
        // fallback passed as the second argument.
        QStringList expected;
        if (QFileInfo::exists(objectsDir()))
            expected << objectsDir() + QStringLiteral("/edr_probes.bpf.o");
        if (!envCandidate.isEmpty())
            expected << envCandidate;
        const QString appDir = QCoreApplication::applicationDirPath();
        expected << appDir + QStringLiteral("/edr_probes.bpf.o")
                 << QDir::cleanPath(appDir + QStringLiteral("/../lib/halvane/edr_probes.bpf.o"))
                 << QStringLiteral("/usr/lib/halvane/edr_probes.bpf.o")
                 << QStringLiteral("edr_probes.bpf.o") << QStringLiteral("/tmp/edr_probes.bpf.o");
        const QStringList candidates = bpfObjectCandidates(
            QStringLiteral("edr_probes.bpf.o"), QStringLiteral("/tmp/edr_probes.bpf.o"));
        // Put back before QCOMPARE, which returns from the function when it fails.
        if (wasSet)
            qputenv("HALVANE_BPF_DIR", saved);
        else
            qunsetenv("HALVANE_BPF_DIR");
        QCOMPARE(candidates, expected);
    }

    // Only a program of the build tree takes the build's objects: an installed
    // one (or one in a folder whose name merely starts like the build tree's)
    // looks in its own prefix's lib/halvane instead.
    void takesBuildObjectsOnlyInsideTheBuildTree_data()
    {
        // program and installedDir use {build}, {self} and {sibling}, which are filled in at run
        // time; fromBuild says whether the build's objects head the list.
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("fromBuild");
        QTest::addColumn<QString>("installedDir");
        QTest::newRow("scanctl of the build")
            << "{build}/bin/scanctl" << true << "{build}/lib/halvane";
        QTest::newRow("this test program") << "{self}" << true << "{build}/lib/halvane";
        QTest::newRow("folder named like the build tree")
            << "{sibling}/bin/scanctl" << false << "{sibling}/lib/halvane";
        QTest::newRow("installed under /opt/h")
            << "/opt/h/bin/scanctl" << false << "/opt/h/lib/halvane";
        // Under /usr the prefix's folder would be /usr/lib/halvane, which is already in the fixed
        // part of the list, so no extra entry is expected.
        QTest::newRow("installed under /usr") << "/usr/bin/scanctl" << false << QString();
    }

    void takesBuildObjectsOnlyInsideTheBuildTree()
    {
        QFETCH(QString, program);
        QFETCH(bool, fromBuild);
        QFETCH(QString, installedDir);
        if (!QFileInfo::exists(objectsDir()))
            QSKIP("eBPF objects were not built (no clang or kernel BTF)");
        // A real folder beside the build tree, its name the build tree's and
        // more: made only for the row that names it.
        std::optional<QTemporaryDir> sibling;
        if (program.contains(QLatin1String("{sibling}"))) {
            // The template gives the build path followed by a dash and six characters: a folder
            // whose name begins with the build path's text but does not lie inside the build tree.
            sibling.emplace(QStringLiteral(HALVANE_BUILD_DIR "-XXXXXX"));
            if (!sibling->isValid())
                QSKIP("the build folder's parent folder is not writable");
            QVERIFY(QDir().mkpath(sibling->filePath(QStringLiteral("bin"))));
            // An empty bin/scanctl, so that the program path names a real file.
            QFile stand(sibling->filePath(QStringLiteral("bin/scanctl")));
            QVERIFY(stand.open(QIODevice::WriteOnly));
        }
        const QString siblingPath = sibling ? sibling->path() : QString();
        const auto expand = [&siblingPath](QString text) {
            text.replace(QLatin1String("{build}"), QStringLiteral(HALVANE_BUILD_DIR));
            text.replace(QLatin1String("{self}"), QCoreApplication::applicationFilePath());
            return text.replace(QLatin1String("{sibling}"), siblingPath);
        };
        program = expand(program);
        installedDir = expand(installedDir);

        const QByteArray saved = qgetenv("HALVANE_BPF_DIR");
        const bool wasSet = qEnvironmentVariableIsSet("HALVANE_BPF_DIR");
        qunsetenv("HALVANE_BPF_DIR");
        // The same search as bpfObjectCandidates, but for a program path given here instead of
        // this process's own.
        const QStringList candidates = bpfObjectCandidatesFor(
            QStringLiteral("edr_probes.bpf.o"), QStringLiteral("/tmp/edr_probes.bpf.o"), program);
        // Only a variable that was set is put back; an unset one stays unset.
        if (wasSet)
            qputenv("HALVANE_BPF_DIR", saved);

        QStringList expected;
        if (fromBuild)
            expected << objectsDir() + QStringLiteral("/edr_probes.bpf.o");
        // The program's own folder always comes right after the build's objects, whether or not
        // those are listed.
        expected << QFileInfo(program).absolutePath() + QStringLiteral("/edr_probes.bpf.o");
        if (!installedDir.isEmpty())
            expected << QDir::cleanPath(installedDir) + QStringLiteral("/edr_probes.bpf.o");
        expected << QStringLiteral("/usr/lib/halvane/edr_probes.bpf.o")
                 << QStringLiteral("edr_probes.bpf.o") << QStringLiteral("/tmp/edr_probes.bpf.o");
        QCOMPARE(candidates, expected);
        // liesInBuildTree must give the same verdict that decided whether the build's objects head
        // the list.
        QCOMPARE(liesInBuildTree(program), fromBuild);
    }

    // An object another user could have planted or swapped is never loaded;
    // the search passes over it to the next candidate.
    void searchPassesOverUnsafeCandidates_data()
    {
        // How the first candidate is made unfit; in the missing row it is simply absent.
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("symbolic link") << "symlink";
        QTest::newRow("group-writable") << "group-writable";
        QTest::newRow("world-writable") << "world-writable";
        QTest::newRow("directory") << "directory";
        QTest::newRow("owned by another user") << "foreign";
    }

    void searchPassesOverUnsafeCandidates()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString good = dir.filePath(QStringLiteral("good.bpf.o"));
        const QString bad = dir.filePath(QStringLiteral("bad.bpf.o"));
        // The fallback every row should end on, written with mode 0600.
        QVERIFY(writeFile(good, "good bytes"));
        const QByteArray badPath = QFile::encodeName(bad);
        if (kind == QLatin1String("symlink")) {
            // A link to the good file, refused even though the file it names would be accepted.
            QVERIFY(QFile::link(good, bad));
        } else if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkdir(bad));
        } else if (kind != QLatin1String("missing")) {
            QVERIFY(writeFile(bad, "bad bytes"));
            // 0620 adds write permission for the group, 0602 for others.
            if (kind == QLatin1String("group-writable"))
                QCOMPARE(::chmod(badPath.constData(), 0620), 0);
            if (kind == QLatin1String("world-writable"))
                QCOMPARE(::chmod(badPath.constData(), 0602), 0);
            if (kind == QLatin1String("foreign")) {
                if (::geteuid() != 0)
                    QSKIP("giving a file to another user needs root");
                // Hands the file to a uid and gid other than root's, which only root can do.
                QCOMPARE(::chown(badPath.constData(), 65534, 65534), 0);
            }
        }

        BpfObjectFile file;
        // The search passes over the refused first entry and reads the second, so path and bytes
        // are the good file's.
        QVERIFY(findBpfObject({ bad, good }, &file));
        QCOMPARE(file.path, good);
        QCOMPARE(file.bytes, QByteArray("good bytes"));

        QString why;
        // Read on its own, the refused candidate fails and comes with a reason text.
        QVERIFY(!readTrustedBpfObject(bad, &file, &why));
        QVERIFY(!why.isEmpty());
        // With no other candidate, the search fails.
        QVERIFY(!findBpfObject({ bad }, &file));
    }

    // Warnings are passed through up to 511 characters. Info and debug messages give an empty
    // text, and so does the hint libbpf prints after any permission error while running as root.
    void libbpfWarningsAreCutTo511Characters()
    {
        const QByteArray longText(600, 'w');
        QCOMPARE(
            formatted(LIBBPF_WARN, "%s", longText.constData()), QString(511, QLatin1Char('w')));
        QCOMPARE(
            formatted(LIBBPF_WARN, "libbpf: %d maps\n", 3), QStringLiteral("libbpf: 3 maps\n"));
        QCOMPARE(formatted(LIBBPF_INFO, "%s", "info"), QString());
        QCOMPARE(formatted(LIBBPF_DEBUG, "%s", "debug"), QString());
        // Printed after any refusal of root, whatever the kernel's reason.
        QCOMPARE(formatted(LIBBPF_WARN,
                     "libbpf: permission error while running as root; try raising 'ulimit -l'? "
                     "current value: %s\n",
                     "8.0 MiB"),
            QString());
    }

    void loadFailuresNameTheirStep_data()
    {
        // When exact is set, the error must equal expectedPrefix; otherwise it must start with it
        // and contain mentions. {tmp} is replaced by the test's folder.
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("expectedPrefix");
        QTest::addColumn<bool>("exact");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("corrupt object")
            << "{tmp}/corrupt.bpf.o"
            << "bpf_object__open_file({tmp}/corrupt.bpf.o): " << false << "libbpf";
        QTest::newRow("symbolic link")
            << "{tmp}/link.bpf.o"
            << "bpf_object__open_file({tmp}/link.bpf.o): " << false << "symbolic link";
        QTest::newRow("missing file")
            << "{tmp}/none.bpf.o"
            << "bpf_object__open_file({tmp}/none.bpf.o): " << false << "No such file";
        QTest::newRow("refused by the verifier")
            << fixture("edr_rejected.bpf.o") << "bpf_object__load: " << false << "fixture_rejected";
        QTest::newRow("no map events")
            << fixture("edr_noevents.bpf.o") << "map 'events' not found in object" << true << "";
        QTest::newRow("program cannot attach")
            << fixture("edr_unattachable.bpf.o") << "attach fixture_cannot_attach: " << false
            << "halvane_no_such_tracepoint";
        QTest::newRow("no programs")
            << fixture("edr_noprograms.bpf.o") << "no programs attached" << true << "";
    }

    void loadFailuresNameTheirStep()
    {
        QFETCH(QString, object);
        QFETCH(QString, expectedPrefix);
        QFETCH(bool, exact);
        QFETCH(QString, mentions);
        REQUIRE_KERNEL_OBJECTS();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // 4096 repeated bytes, which libbpf cannot open as an object.
        QVERIFY(writeFile(dir.filePath(QStringLiteral("corrupt.bpf.o")), QByteArray(4096, '\x7f')));
        // A link to the real object; opening refuses it with symbolic link in the error.
        QVERIFY(QFile::link(objectsDir() + QStringLiteral("/edr_probes.bpf.o"),
            dir.filePath(QStringLiteral("link.bpf.o"))));
        object.replace(QLatin1String("{tmp}"), dir.path());
        expectedPrefix.replace(QLatin1String("{tmp}"), dir.path());

        // A new monitor loads the standard object; if it could not, the check shows the error.
        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        // A failed load leaves the monitor unloaded: the object it loaded earlier is not kept.
        QVERIFY(!monitor.loadAndAttach(object));
        QVERIFY(!monitor.isLoaded());
        const QString error = monitor.lastError();
        if (exact)
            QCOMPARE(error, expectedPrefix);
        QVERIFY2(error.startsWith(expectedPrefix), qPrintable(error));
        QVERIFY2(error.contains(mentions), qPrintable(error));

        // Such a monitor ends its thread at once, and a reload recovers it.
        monitor.start();
        QVERIFY(monitor.wait(10000));
        QVERIFY(monitor.loadAndAttach(objectsDir() + QStringLiteral("/edr_probes.bpf.o")));
        QVERIFY(monitor.isLoaded());
        QCOMPARE(monitor.lastError(), QString());
    }

    // No kernel needed: handleEvent decodes and emits on the caller's thread, so a direct
    // connection counts synchronously. A whole record gives one event; a short sample, type 0 and
    // null data give none.
    void emitsOneEventPerDecodableSample()
    {
        EbpfMonitor monitor;
        int emitted = 0;
        connect(
            &monitor, &EbpfMonitor::event, this, [&emitted] { ++emitted; }, Qt::DirectConnection);
        EbpfEventRecord record {};
        record.type = EDR_EVENT_MEMFD_CREATE;
        record.pid = 7;
        monitor.handleEvent(&record, sizeof record);
        QCOMPARE(emitted, 1);
        monitor.handleEvent(&record, sizeof record - 1);
        record.type = 0;
        monitor.handleEvent(&record, sizeof record);
        monitor.handleEvent(nullptr, sizeof record);
        QCOMPARE(emitted, 1);
        // The static ring-buffer callback returns 0 for a sample it has handled.
        QCOMPARE(EbpfMonitor::onRingBufferSample(&monitor, &record, sizeof record), 0);
    }

    // Real kernel activity of a helper process, each record type once.
    void triggerActivityYieldsEachRecordType()
    {
        REQUIRE_KERNEL_OBJECTS();
        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        QCOMPARE(monitor.lastError(), QString());
        collect(&monitor);
        monitor.start();

        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QHash<QString, QStringList> did = runTrigger();
        // runTrigger returns an empty hash on failure; the fexec line shows that the trigger got
        // that far.
        QVERIFY(did.contains(QStringLiteral("fexec")));
        const qint32 pid = did.value(QStringLiteral("pid")).value(0).toInt();
        const qint32 execChild = did.value(QStringLiteral("exec")).value(0).toInt();
        const qint32 ptraced = did.value(QStringLiteral("ptrace")).value(0).toInt();
        const qint32 fexecChild = did.value(QStringLiteral("fexec")).value(0).toInt();
        const qint32 seized = did.value(QStringLiteral("seize")).value(0).toInt();
        const qint32 tracee = did.value(QStringLiteral("traceme")).value(0).toInt();
        const qint32 poked = did.value(QStringLiteral("poke")).value(0).toInt();
        // The poke goes into the process that asked to be traced, so both lines report the same
        // pid.
        QVERIFY(seized > 0 && tracee > 0 && poked == tracee);
        const QString port = did.value(QStringLiteral("connect")).value(0);
        const QString port6 = did.value(QStringLiteral("connect6")).value(0);
        // Addresses arrive as hex text; hex16 prints them the way the decoder's detail does, with
        // 16 zero-padded digits.
        const quint64 mprotectAt
            = did.value(QStringLiteral("mprotect")).value(0).toULongLong(nullptr, 16);
        const quint64 mmapAt = did.value(QStringLiteral("mmap")).value(0).toULongLong(nullptr, 16);
        auto hex16
            = [](quint64 v) { return QStringLiteral("%1").arg(v, 16, 16, QLatin1Char('0')); };

        // The file the kernel ran, not the name it was given (/bin may be a link).
        const QString trueImage = QFileInfo(QStringLiteral("/bin/true")).canonicalFilePath();
        using Match = std::function<bool(const BehaviorEvent &)>;
        // Each entry names one step of the trigger and a predicate for its event; the name is
        // printed when the wait for it times out.
        QList<QPair<const char *, Match>> expectations = {
            { "execve",
                [&](const BehaviorEvent &e) {
                    // A system binary run by the child: rated Low, with the detail naming its
                    // comm, true.
                    return e.pid == execChild && e.category == EventCategory::ProcessCreate
                        && e.image == trueImage
                        && e.commandLine == QLatin1String("/bin/true halvane-exec-marker")
                        && e.detail == QLatin1String("execve by true")
                        && e.severity == EventSeverity::Low;
                } },
            { "connect",
                [&](const BehaviorEvent &e) {
                    // The image of a connect is the caller's comm.
                    return e.pid == pid && e.category == EventCategory::NetworkConnect
                        && e.address == QStringLiteral("127.0.0.1:") + port
                        && e.image == QLatin1String("ebpf_trigger");
                } },
            { "mprotect",
                [&](const BehaviorEvent &e) {
                    // Read and execute gives prot=X at Medium, as in the decoder's table.
                    return e.pid == pid && e.category == EventCategory::MemoryAllocate
                        && e.severity == EventSeverity::Medium
                        && e.detail
                        == QStringLiteral("mprotect start=0x%1 len=4096 prot=X")
                               .arg(hex16(mprotectAt));
                } },
            { "mmap",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid && e.category == EventCategory::MemoryAllocate
                        && e.severity == EventSeverity::High
                        && e.detail
                        == QStringLiteral("anonymous executable mmap addr=0x%1 len=8192")
                               .arg(hex16(mmapAt));
                } },
            { "ptrace",
                [&](const BehaviorEvent &e) {
                    // Attaching to another process is reported as RemoteThread, with the traced
                    // pid as target.
                    return e.pid == pid && e.category == EventCategory::RemoteThread
                        && e.targetPid == ptraced
                        && e.detail
                        == QStringLiteral("ptrace ATTACH to pid=%1 (cross-process injection)")
                               .arg(ptraced);
                } },
            { "ptrace SEIZE",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid && e.category == EventCategory::RemoteThread
                        && e.targetPid == seized && e.severity == EventSeverity::High
                        && e.detail
                        == QStringLiteral("ptrace SEIZE to pid=%1 (cross-process injection)")
                               .arg(seized);
                } },
            { "ptrace TRACEME",
                [&](const BehaviorEvent &e) {
                    // TRACEME is reported under the tracee's own pid.
                    return e.pid == tracee && e.category == EventCategory::AntiDebug
                        && e.severity == EventSeverity::Medium
                        && e.detail == QLatin1String("ptrace(TRACEME) by ebpf_trigger");
                } },
            { "ptrace POKEDATA",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid && e.category == EventCategory::MemoryWrite
                        && e.targetPid == poked && e.severity == EventSeverity::High
                        && e.detail == QStringLiteral("ptrace POKEDATA into pid=%1").arg(poked);
                } },
            { "memfd_create",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid && e.category == EventCategory::ScriptPayload
                        && e.path == QLatin1String("halvane-trigger");
                } },
            { "fexecve of the memfd",
                [&](const BehaviorEvent &e) {
                    // The memfd's program runs as /memfd:<name> through execveat and is rated
                    // High.
                    return e.pid == fexecChild && e.category == EventCategory::ProcessCreate
                        && e.image == QLatin1String("/memfd:halvane-trigger")
                        && e.severity == EventSeverity::High
                        && e.commandLine == QLatin1String("halvane-fexec")
                        && e.detail.startsWith(QLatin1String("execveat by "));
                } },
        };
        // ::1 as the probe keeps it: its last 32 bits, 00 00 00 01, read as
        // a machine word.
        if (port6 != QLatin1String("none")) {
            // Added only when the trigger reported a port for its IPv6 connect rather than none.
            expectations.append({ "connect to ::1", [&](const BehaviorEvent &e) {
                                     return e.pid == pid
                                         && e.category == EventCategory::NetworkConnect
                                         && e.address == QStringLiteral("[v6:01000000]:") + port6;
                                 } });
        }
        // Waits up to 30 s for each expectation in turn, while the event loop delivers the queued
        // events.
        for (const auto &[what, match] : expectations)
            QTRY_VERIFY2_WITH_TIMEOUT(find(match), what, 30000);

        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        // For the trigger's processes, every stamp must lie within a second of the run, which
        // shows the monotonic stamps were turned into wall time; only ptrace events carry a
        // target.
        for (const BehaviorEvent &e : std::as_const(received)) {
            if (e.pid != pid && e.pid != execChild && e.pid != fexecChild)
                continue;
            QVERIFY2(e.timestampMs >= before - 1000 && e.timestampMs <= after + 1000,
                qPrintable(e.toString()));
            if (!e.detail.startsWith(QLatin1String("ptrace")))
                QCOMPARE(e.targetPid, -1);
        }
        QVERIFY(monitor.isLoaded());
    }

    // Inside a pid namespace the events carry the ids this process sees: the
    // same scenario, run by a copy of this test in a fresh namespace.
    void reportsPidsOfTheMonitorsNamespace()
    {
        REQUIRE_KERNEL_OBJECTS();
        if (qEnvironmentVariable("HALVANE_TEST_ISOLATED") == QLatin1String("1"))
            QSKIP("already inside a private pid namespace");
        // The copy below sets HALVANE_TEST_ISOLATED, so inside the namespace this test skips
        // instead of starting yet another copy.
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("unshare(1) is not installed");
        QProcess copy;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVANE_TEST_ISOLATED"), QStringLiteral("1"));
        copy.setProcessEnvironment(env);
        // --pid --fork makes the copy the first process of a new pid namespace, and --mount-proc
        // gives it a /proc for that namespace, so the pids the trigger prints are that
        // namespace's. The copy runs only triggerActivityYieldsEachRecordType.
        copy.start(unshare,
            { QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc"),
                QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                QStringLiteral("triggerActivityYieldsEachRecordType") });
        QVERIFY(copy.waitForFinished(120000));
        const QByteArray output = copy.readAllStandardOutput() + copy.readAllStandardError();
        QVERIFY2(copy.exitCode() == 0, output.constData());
        // A skipped test would also exit with 0; the PASS line shows the test actually ran and
        // passed.
        QVERIFY2(output.contains("PASS   : TestEbpfMonitor::triggerActivityYieldsEachRecordType()"),
            output.constData());
    }

    // Signals interrupt the ring-buffer wait with EINTR; telemetry goes on.
    void pollingSurvivesSignals()
    {
        REQUIRE_KERNEL_OBJECTS();
        // sa_flags stays zero, without SA_RESTART, so the ring-buffer wait returns with EINTR
        // instead of being resumed by the kernel.
        struct sigaction action
        {
        };
        struct sigaction previous
        {
        };
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        QCOMPARE(::sigaction(SIGUSR1, &action, &previous), 0);

        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        collect(&monitor);
        // Filled from the started signal. With a direct connection the slot runs on the new
        // thread, so pthread_self() there is the polling thread.
        std::atomic<pthread_t> pollThread { pthread_t() };
        std::atomic<bool> haveThread { false };
        connect(
            &monitor, &QThread::started, this,
            [&] {
                pollThread = pthread_self();
                haveThread = true;
            },
            Qt::DirectConnection);
        monitor.start();
        QTRY_VERIFY_WITH_TIMEOUT(haveThread.load(), 10000);

        signalsSeen = 0;
        int sent = 0;
        // Only while the thread runs: a signal to an ended thread is undefined.
        // Each one waits until the last was handled: a signal still pending
        // when the next one comes merges with it, however busy the machine.
        for (; sent < 20 && monitor.isRunning(); ++sent) {
            // Aimed at the polling thread; the next signal is not sent until this one's handler
            // has run.
            QCOMPARE(pthread_kill(pollThread.load(), SIGUSR1), 0);
            QTRY_VERIFY_WITH_TIMEOUT(signalsSeen > sent, 10000);
        }
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        QVERIFY(monitor.isRunning());
        // All 20 went out while the thread was running, and each was handled once.
        QCOMPARE(sent, 20);
        QCOMPARE(int(signalsSeen), sent);

        // A memfd created after the signals must still be reported, which shows polling went on.
        const int fd = ::memfd_create("halvane-after-signals", MFD_CLOEXEC);
        QVERIFY(fd >= 0);
        ::close(fd);
        QTRY_VERIFY_WITH_TIMEOUT(find([](const BehaviorEvent &e) {
            return e.pid == ::getpid() && e.path == QLatin1String("halvane-after-signals");
        }),
            30000);
        ::sigaction(SIGUSR1, &previous, nullptr);
    }

    // An object that is there but unsafe is reported as refused, with the
    // reason, not as missing.
    void reportsWhyNoObjectWasTaken_data()
    {
        // expected uses {path} for the refused candidate's path.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none there") << "missing"
                                    << "edr_probes.bpf.o not found (build without clang)";
        QTest::newRow("group-writable")
            << "group-writable"
            << "edr_probes.bpf.o not loaded: {path}: refusing: writable by group or others";
        QTest::newRow("symbolic link")
            << "symlink"
            << "edr_probes.bpf.o not loaded: {path}: refusing a symbolic link";
    }

    void reportsWhyNoObjectWasTaken()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("edr_probes.bpf.o"));
        if (kind == QLatin1String("group-writable")) {
            // Mode 0664: writable by the group.
            QVERIFY(writeFile(path, "object bytes", 0664));
        } else if (kind == QLatin1String("symlink")) {
            QVERIFY(writeFile(dir.filePath(QStringLiteral("real.o")), "object bytes"));
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("real.o")), path));
        }
        BpfObjectFile file;
        QStringList refusals;
        // The second candidate is absent and adds no refusal. When the first is absent too,
        // nothing was refused and the not-found text is chosen.
        const QStringList candidates { path, dir.filePath(QStringLiteral("absent.bpf.o")) };
        QVERIFY(!findBpfObject(candidates, &file, &refusals));
        // With refusals, the text names the object, the refused path and the reason; with none, it
        // is the fallback text.
        QCOMPARE(missingBpfObjectText(QStringLiteral("edr_probes.bpf.o"), refusals,
                     QStringLiteral("edr_probes.bpf.o not found (build without clang)")),
            QString(expected).replace(QLatin1String("{path}"), path));
    }

    // The record names the file the kernel ran, however the caller named it:
    // relative, through a descriptor, with doubled slashes or through links.
    void recordsTheExecutedFilesAbsolutePath_data()
    {
        // mode tells exec_paths how to run name inside folder; executed is the file that must
        // appear as the image; viaDescriptor means the detail must start with execveat.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("folder"); // {dir}: the payload's folder; {links}: elsewhere
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("executed"); // relative to {dir}
        QTest::addColumn<bool>("viaDescriptor");
        QTest::newRow("relative name") << "relative"
                                       << "{dir}"
                                       << "payload"
                                       << "payload" << false;
        QTest::newRow("fexecve") << "fexecve"
                                 << "{dir}"
                                 << "payload"
                                 << "payload" << true;
        QTest::newRow("execveat with a folder descriptor") << "execveat"
                                                           << "{dir}"
                                                           << "payload"
                                                           << "payload" << true;
        // A / before the absolute folder makes a doubled slash at the start.
        QTest::newRow("doubled slash") << "path"
                                       << "/{dir}"
                                       << "payload"
                                       << "payload" << false;
        // The link rows lie outside {dir} and must still resolve to the payload inside it.
        QTest::newRow("link to the file") << "path"
                                          << "{links}"
                                          << "payload-link"
                                          << "payload" << false;
        QTest::newRow("link to the folder") << "path"
                                            << "{links}/folder-link"
                                            << "payload"
                                            << "payload" << false;
        // The script rows take the same routes with a shell script instead of a binary.
        QTest::newRow("script by a relative name") << "relative"
                                                   << "{dir}"
                                                   << "payload.sh"
                                                   << "payload.sh" << false;
        QTest::newRow("script through a descriptor") << "fexecve"
                                                     << "{dir}"
                                                     << "payload.sh"
                                                     << "payload.sh" << true;
        QTest::newRow("script through a folder descriptor") << "execveat"
                                                            << "{dir}"
                                                            << "payload.sh"
                                                            << "payload.sh" << true;
        QTest::newRow("script with dot components") << "path"
                                                    << "{dir}/./sub/.."
                                                    << "payload.sh"
                                                    << "payload.sh" << false;
        // A script is named by its caller, not resolved by the kernel: the
        // monitor follows the name to the file.
        QTest::newRow("script through a link to it") << "path"
                                                     << "{links}"
                                                     << "payload.sh-link"
                                                     << "payload.sh" << false;
        QTest::newRow("script through a link to its folder") << "path"
                                                             << "{links}/folder-link"
                                                             << "payload.sh"
                                                             << "payload.sh" << false;
    }

    void recordsTheExecutedFilesAbsolutePath()
    {
        QFETCH(QString, mode);
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, executed);
        QFETCH(bool, viaDescriptor);
        REQUIRE_KERNEL_OBJECTS();
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // Links live outside the payload's folder, in the build tree.
        QTemporaryDir links(QStringLiteral(HALVANE_BUILD_DIR "/tst_ebpf_links-XXXXXX"));
        QVERIFY(links.isValid());
        // Canonical, because the temporary folder's own path may pass through links and the image
        // is expected fully resolved.
        const QString dir = QFileInfo(temp.path()).canonicalFilePath();
        // The binary payload is a copy of /bin/true; both payloads are then set to 0700 so they
        // can be run.
        QVERIFY(QFile::copy(QStringLiteral("/bin/true"), dir + QStringLiteral("/payload")));
        QVERIFY(writeFile(dir + QStringLiteral("/payload.sh"), "#!/bin/sh\nexit 0\n", 0700));
        QVERIFY(
            ::chmod(QFile::encodeName(dir + QStringLiteral("/payload")).constData(), 0700) == 0);
        QVERIFY(QDir(dir).mkdir(QStringLiteral("sub")));
        QVERIFY(QFile::link(
            dir + QStringLiteral("/payload"), links.filePath(QStringLiteral("payload-link"))));
        QVERIFY(QFile::link(dir + QStringLiteral("/payload.sh"),
            links.filePath(QStringLiteral("payload.sh-link"))));
        // folder-link points at the payload's folder.
        QVERIFY(QFile::link(dir, links.filePath(QStringLiteral("folder-link"))));
        // Fills in the row's placeholders.
        folder.replace(QLatin1String("{dir}"), dir).replace(QLatin1String("{links}"), links.path());

        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        collect(&monitor);
        monitor.start();
        // exec_paths prints the pid of the child that runs the payload.
        const HelperRun run = runHelper(
            QStringLiteral(HALVANE_TEST_HELPERS_DIR "/exec_paths"), { mode, folder, name });
        QCOMPARE(run.exitCode, 0);
        const qint32 child = run.values.value(QStringLiteral("pid")).toInt();
        QVERIFY(child > 0);

        const QString expected = dir + QLatin1Char('/') + executed;
        // Picks out the payload's execution by the marker argument at the end of its command line.
        auto execution = [&](const BehaviorEvent &e) {
            return e.pid == child && e.category == EventCategory::ProcessCreate
                && e.commandLine.endsWith(QLatin1String(" halvane-exec-paths"));
        };
        QTRY_VERIFY_WITH_TIMEOUT(find(execution), 30000);
        const BehaviorEvent ev = *find(execution);
        QCOMPARE(ev.image, expected);
        QVERIFY2(ev.detail.startsWith(
                     viaDescriptor ? QLatin1String("execveat by ") : QLatin1String("execve by ")),
            qPrintable(ev.detail));
        // The High rating is checked only when the folder is a temporary one under /tmp.
        if (isTempPath(dir) && dir.startsWith(QLatin1String("/tmp")))
            QCOMPARE(ev.severity, EventSeverity::High);
    }

    // An execution's program is settled from the process before its event
    // leaves the sensor: a path the record's 256-byte field cut is completed
    // (a binary from its executable, a script from the name its interpreter
    // was given), and a name that reached the program through a link
    // becomes the program's own path. The rating follows the file. Records
    // are made here for processes of this test.
    void settlesTheProgramOfAnExecution_data()
    {
        // pathLength is the program's full path in bytes, beyond the 255 a record keeps; completed
        // says whether the monitor is expected to restore the path.
        QTest::addColumn<QString>("runs");
        QTest::addColumn<int>("pathLength");
        QTest::addColumn<bool>("completed");
        QTest::newRow("binary at a 300-byte path") << "binary" << 300 << true;
        QTest::newRow("script at a 382-byte path") << "script" << 382 << true;
        QTest::newRow("script by a relative name, 382 bytes with its folder")
            << "relative" << 382 << true;
        // 40 bytes fit in the record, but the recorded name is the link, and the image must become
        // the script itself.
        QTest::newRow("script through a link outside the temporary folders")
            << "link" << 40 << true;
        QTest::newRow("script at a 382-byte path, ended before its record was read")
            << "ended" << 382 << false;
    }

    void settlesTheProgramOfAnExecution()
    {
        QFETCH(QString, runs);
        QFETCH(int, pathLength);
        QFETCH(bool, completed);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // Programs are made under <temp>/t, inside a canonical folder.
        const QString root = QFileInfo(temp.path()).canonicalFilePath() + QStringLiteral("/t");
        const bool binary = runs == QLatin1String("binary");
        // A script that stays alive; the binary row uses a copy of /bin/sleep instead.
        QByteArray content = "#!/bin/sh\nsleep 300\n";
        if (binary) {
            QFile sleep(QStringLiteral("/bin/sleep"));
            QVERIFY(sleep.open(QIODevice::ReadOnly));
            content = sleep.readAll();
        }
        // Creates the file at a path of exactly pathLength bytes, as the next line checks.
        const QString program = halvane::test::makeFileAtPathLength(root, pathLength, content);
        QVERIFY(!program.isEmpty());
        QCOMPARE(encodePath(program).size(), pathLength);
        QCOMPARE(::chmod(QFile::encodeName(program).constData(), 0755), 0);
        // A link lives outside the temporary folders, in the build tree.
        QTemporaryDir links(QStringLiteral(HALVANE_BUILD_DIR "/tst_ebpf_links-XXXXXX"));
        if (runs == QLatin1String("link") && !links.isValid())
            QSKIP("the build tree is not writable here: no place for a link outside /tmp");

        // What the probe puts in the record: the path the kernel ran, or a
        // script's folder joined with the name it was run by.
        QString recorded = program;
        QProcess child;
        if (runs == QLatin1String("relative")) {
            // The probe joins the folder with the name ./payload, so the record holds
            // folder/./name, two bytes longer than the path.
            recorded = folderOf(program) + QStringLiteral("/./") + fileNameOf(program);
            // $1 and $2 are the folder and the name, with sh as $0: the shell changes into the
            // folder and execs the script by its relative name.
            child.start(QStringLiteral("/bin/sh"),
                { QStringLiteral("-c"), QStringLiteral("cd \"$1\" && exec ./\"$2\""),
                    QStringLiteral("sh"), folderOf(program), fileNameOf(program) });
        } else if (runs == QLatin1String("link")) {
            recorded = links.filePath(QStringLiteral("updater"));
            // The link lies in the build tree, outside the temporary folders; the child runs it
            // and the record names it.
            QVERIFY(QFile::link(program, recorded));
            child.start(recorded, {});
        } else {
            // 300 makes the sleep binary wait; a script ignores it.
            child.start(program, { QStringLiteral("300") });
        }
        QVERIFY(child.waitForStarted(30000));
        // Kills the child however the test ends.
        const auto stop = qScopeGuard([&child] {
            child.kill();
            child.waitForFinished(30000);
        });
        const qint64 pid = child.processId();
        // Exec'd and, for a script, its interpreter given its name.
        QString givenName = program;
        if (runs == QLatin1String("relative"))
            givenName = QStringLiteral("./") + fileNameOf(program);
        else if (runs == QLatin1String("link"))
            givenName = recorded;
        // Waits until the exec has taken place: for a binary, /proc shows the program as its
        // executable; for a script, argv[1] in the interpreter's cmdline equals the given name.
        QTRY_VERIFY_WITH_TIMEOUT(binary
                ? procfs::exeLink(pid) == program
                : procfs::readPidFile(pid, "cmdline").split('\0').value(1) == encodePath(givenName),
            10000);
        // The process ends before its record is handled, so the monitor cannot read anything from
        // it.
        if (runs == QLatin1String("ended")) {
            child.kill();
            QVERIFY(child.waitForFinished(30000));
        }

        EbpfEventRecord record = {};
        record.pid = quint32(pid);
        record.type = EDR_EVENT_EXECVE;
        record.targetPid = -1;
        // Stamped now, so the event's time is current.
        record.timestampNs = monotonicNowNs();
        std::memcpy(record.comm, "sh", 2);
        // Kept as the probe keeps it, at most EDR_FILENAME_SIZE - 1 bytes, so a 300-byte path
        // arrives as its first 255.
        const QByteArray kept = encodePath(recorded).left(EDR_FILENAME_SIZE - 1);
        std::memcpy(record.filename, kept.constData(), size_t(kept.size()));
        // Not started: handleEvent emits on this thread, and the spy records the event at once.
        EbpfMonitor monitor;
        QSignalSpy events(&monitor, &EbpfMonitor::event);
        monitor.handleEvent(&record, sizeof record);
        QCOMPARE(events.count(), 1);
        const BehaviorEvent ev = events.at(0).at(0).value<BehaviorEvent>();
        QCOMPARE(ev.category, EventCategory::ProcessCreate);
        // When restored, the image is the full program path; otherwise it stays the cut bytes and
        // the detail says so.
        if (completed) {
            QCOMPARE(ev.image, program);
            QCOMPARE(ev.detail, QStringLiteral("execve by sh"));
        } else {
            QCOMPARE(encodePath(ev.image), kept);
            QCOMPARE(ev.detail,
                QStringLiteral("execve by sh (program path cut at 255 bytes, not found whole)"));
        }
        QCOMPARE(ev.severity, EventSeverity::High); // a program in /tmp
    }

    // Only memory that became executable is reported: not a file mapped
    // executable (the loader does that for every library), not a refused
    // mprotect.
    void recordsNoMemoryChangeThatDidNotHappen()
    {
        REQUIRE_KERNEL_OBJECTS();
        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        collect(&monitor);
        monitor.start();

        // Anonymous and executable: the positive case, which must be reported.
        void *rwx = ::mmap(
            nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        QVERIFY(rwx != MAP_FAILED);
        QFile self(QCoreApplication::applicationFilePath());
        QVERIFY(self.open(QIODevice::ReadOnly));
        // This test's own file mapped executable, as the loader maps a library: not reported.
        void *fileMapping
            = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, self.handle(), 0);
        QVERIFY(fileMapping != MAP_FAILED);
        // A page mapped and unmapped again: nothing is there to change.
        void *gone = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        QVERIFY(gone != MAP_FAILED);
        QCOMPARE(::munmap(gone, 4096), 0);
        // mprotect on the freed range fails, and a call that failed must not be reported.
        QVERIFY(::mprotect(gone, 4096, PROT_READ | PROT_WRITE | PROT_EXEC) != 0);

        // Records arrive in order: once a marker made afterwards is in, so
        // would be any record of the calls before it.
        const int marker = ::memfd_create("halvane-negative-sync", MFD_CLOEXEC);
        QVERIFY(marker >= 0);
        ::close(marker);
        QTRY_VERIFY_WITH_TIMEOUT(find([](const BehaviorEvent &e) {
            return e.path == QLatin1String("halvane-negative-sync");
        }),
            30000);
        // The address format of the decoder's detail.
        auto hex = [](void *p) {
            return QStringLiteral("0x%1").arg(quintptr(p), 16, 16, QLatin1Char('0'));
        };
        // The RWX mapping was reported.
        QVERIFY(find([&](const BehaviorEvent &e) {
            return e.pid == ::getpid() && e.detail.contains(hex(rwx));
        }));
        // No event of this process may name the file mapping or the freed page.
        for (const BehaviorEvent &e : std::as_const(received)) {
            if (e.pid != ::getpid())
                continue;
            QVERIFY2(!e.detail.contains(hex(fileMapping)), qPrintable(e.detail));
            QVERIFY2(!e.detail.contains(hex(gone)), qPrintable(e.detail));
        }
        ::munmap(fileMapping, 4096);
        ::munmap(rwx, 4096);
    }

    // 32-bit calls are decoded with the i386 numbers, from 32-bit programs and
    // from 64-bit ones entering through int 0x80; calls whose numbers collide
    // with a reported 64-bit call (unlink is mprotect's 10) give nothing.
    void decodesCompatSystemCalls_data()
    {
        // Both programs make the same calls through the 32-bit system-call numbers.
        QTest::addColumn<QString>("program");
        QTest::newRow("32-bit program") << "compat_trigger32";
        QTest::newRow("64-bit program through int 0x80") << "compat_trigger_int80";
    }

    void decodesCompatSystemCalls()
    {
        QFETCH(QString, program);
        REQUIRE_KERNEL_OBJECTS();
        const QString path = QStringLiteral(HALVANE_TEST_HELPERS_DIR "/") + program;
        // The helper is built only where the toolchain can make it.
        if (!QFileInfo::exists(path))
            QSKIP("this build has no such helper (not x86-64, or no 32-bit code generation)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());

        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        collect(&monitor);
        monitor.start();
        const HelperRun run = runHelper(path, {}, dir.path());
        // A run with no pid line is taken to mean the kernel would not run the helper.
        if (!run.values.contains(QStringLiteral("pid")))
            QSKIP("this kernel runs no 32-bit code (no IA-32 emulation)");
        QVERIFY2(run.exitCode == 0, qPrintable(run.values.value(QStringLiteral("fail"))));
        const qint32 pid = run.values.value(QStringLiteral("pid")).toInt();
        // Reads a hex address the helper printed and pads it to 16 digits, as the detail does.
        auto hex = [&](const char *key) {
            const quint64 value = run.values.value(QLatin1String(key)).toULongLong(nullptr, 16);
            return QStringLiteral("%1").arg(value, 16, 16, QLatin1Char('0'));
        };
        const qint32 traced = run.values.value(QStringLiteral("ptrace")).toInt();

        using Match = std::function<bool(const BehaviorEvent &)>;
        // One expectation per call the helper makes; 47161 and 47162 are the fixed ports of its
        // two connect routes.
        const QList<QPair<const char *, Match>> expectations = {
            { "mmap2",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid
                        && e.detail
                        == QStringLiteral("anonymous executable mmap addr=0x%1 len=8192")
                               .arg(hex("mmap2"));
                } },
            { "old mmap",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid
                        && e.detail
                        == QStringLiteral("anonymous executable mmap addr=0x%1 len=12288")
                               .arg(hex("mmap"));
                } },
            { "mprotect",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid
                        && e.detail
                        == QStringLiteral("mprotect start=0x%1 len=4096 prot=RWX")
                               .arg(hex("mprotect"));
                } },
            { "connect",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid && e.address == QLatin1String("127.0.0.1:47161");
                } },
            { "socketcall connect",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid && e.address == QLatin1String("127.0.0.1:47162");
                } },
            { "memfd_create",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid && e.path == QLatin1String("halvane-compat-memfd");
                } },
            { "ptrace",
                [&](const BehaviorEvent &e) {
                    return e.pid == pid && e.category == EventCategory::RemoteThread
                        && e.targetPid == traced;
                } },
        };
        for (const auto &[what, match] : expectations)
            QTRY_VERIFY2_WITH_TIMEOUT(find(match), what, 30000);

        // Records arrive in order: once a marker made afterwards is in, so
        // would be any record of the calls that must give none.
        const int marker = ::memfd_create("halvane-compat-sync", MFD_CLOEXEC);
        QVERIFY(marker >= 0);
        ::close(marker);
        QTRY_VERIFY_WITH_TIMEOUT(find([](const BehaviorEvent &e) {
            return e.path == QLatin1String("halvane-compat-sync");
        }),
            30000);
        // Exactly three memory events (mmap2, the old mmap and mprotect), so none came from the
        // calls that must give nothing.
        int memoryRecords = 0;
        for (const BehaviorEvent &e : std::as_const(received)) {
            if (e.pid == pid && e.category == EventCategory::MemoryAllocate)
                ++memoryRecords;
        }
        QCOMPARE(memoryRecords, 3); // no failed mprotect, file mapping or unlink among them
    }

    // A tracer in a pid namespace of its own names its target by that
    // namespace's number; the record carries the number the monitor sees.
    void translatesThePtraceTargetIntoTheMonitorsNamespace()
    {
        REQUIRE_KERNEL_OBJECTS();
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("unshare(1) is not installed");
        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        collect(&monitor);
        monitor.start();

        QProcess helper;
        // --kill-child: a test that fails early leaves no helper behind.
        helper.start(unshare,
            { QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--kill-child"),
                QStringLiteral("--"), QStringLiteral(HALVANE_TEST_HELPERS_DIR "/ptrace_hold") });
        QVERIFY(helper.waitForStarted(10000));
        // ptrace_hold prints ptrace followed by the target's number inside its own namespace.
        QTRY_VERIFY_WITH_TIMEOUT(helper.canReadLine(), 30000);
        const QByteArray line = helper.readLine().trimmed();
        QVERIFY2(line.startsWith("ptrace "), line.constData());
        const qint64 innerTarget = line.mid(7).toLongLong();
        // The helper's process is unshare; its one child is the tracer, and the tracer's one child
        // is the target, all numbered as this process sees them.
        const QList<qint64> tracers = childrenOf(helper.processId());
        QCOMPARE(tracers.size(), 1);
        const QList<qint64> targets = childrenOf(tracers.first());
        QCOMPARE(targets.size(), 1);
        const qint32 tracer = qint32(tracers.first());
        const qint32 target = qint32(targets.first());
        QVERIFY(target != innerTarget); // the namespaces number it differently

        auto attach = [&](const BehaviorEvent &e) {
            return e.pid == tracer && e.category == EventCategory::RemoteThread;
        };
        QTRY_VERIFY_WITH_TIMEOUT(find(attach), 30000);
        const BehaviorEvent ev = *find(attach);
        // Closing its input lets the helper end; the event was already copied out.
        helper.closeWriteChannel();
        QVERIFY(helper.waitForFinished(30000));
        // The event carries the target's pid in the monitor's namespace, not the inner number.
        QCOMPARE(ev.targetPid, target);
        QCOMPARE(ev.detail,
            QStringLiteral("ptrace ATTACH to pid=%1 (cross-process injection)").arg(target));
    }

    // A ring that nobody drains fills up; what did not fit is counted and
    // reported once the reader runs. One process's share is bounded, so it
    // takes many processes to fill it.
    void reportsRecordsLostToAFullRing()
    {
        REQUIRE_KERNEL_OBJECTS();
        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        // Physical memory in bytes, one of the two inputs to the ring size.
        const quint64 memory
            = quint64(::sysconf(_SC_PHYS_PAGES)) * quint64(::sysconf(_SC_PAGESIZE));
        // The size the monitor gives its ring on this machine.
        const quint32 ring
            = EbpfMonitor::ringBytesFor(int(::sysconf(_SC_NPROCESSORS_CONF)), memory);
        // Each flooder sends its burst and one record with the rest at exit.
        const int records = int(ring / sizeof(EbpfEventRecord));
        // At 65 records per flooder (a burst plus one at exit), records / 65 flooders fill the
        // ring and 80 more overflow it; a ring of 3,000 records takes 46 + 80 = 126 flooders.
        const int flooders = records / 65 + 80;
        // The monitor is not started, so nothing drains the ring while the flooders run.
        const HelperRun run = runHelper(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/kind_flood"),
            { QStringLiteral("flooders"), QString::number(flooders), QStringLiteral("100") });
        QVERIFY(run.started);
        QCOMPARE(run.exitCode, 0);
        const quint64 lost = monitor.lostRecords();
        // At least 2000 records must not have fitted.
        QVERIFY2(lost >= 2000, qPrintable(QString::number(lost)));

        // From here on, collects the qWarning lines where the loss reports appear once the monitor
        // runs.
        halvane::test::WarningCapture warnings;
        monitor.start();
        const QRegularExpression report(QStringLiteral(
            "^EbpfMonitor: (\\d+) telemetry records lost: the ring buffer was full$"));
        quint64 reported = 0;
        // Sums every loss report seen so far; the lambda is called anew on each try, until the sum
        // reaches the lost count.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                reported = 0;
                for (const QString &text : warnings.lines()) {
                    const QRegularExpressionMatch match = report.match(text);
                    if (match.hasMatch())
                        reported += match.captured(1).toULongLong();
                }
                return reported >= lost;
            }(),
            10000);
        monitor.requestInterruption();
        QVERIFY(monitor.wait(10000));
        // Once the thread stops, the reports add up to lostRecords exactly: no lost record is
        // missed or reported twice.
        QCOMPARE(reported, monitor.lostRecords()); // every lost record, each once
    }

    void sizesTheRingForTheMachine_data()
    {
        QTest::addColumn<int>("cpus");
        QTest::addColumn<quint64>("memory");
        QTest::addColumn<quint32>("bytes");
        constexpr quint64 GiB = 1ull << 30;
        constexpr quint32 MiB = 1u << 20;
        // One CPU and eight CPUs give the same 2 MiB, the smallest size in the table.
        QTest::newRow("one CPU") << 1 << 8 * GiB << 2 * MiB;
        QTest::newRow("eight CPUs") << 8 << 8 * GiB << 2 * MiB;
        QTest::newRow("sixteen CPUs") << 16 << 8 * GiB << 4 * MiB;
        // 48 CPUs give 8 MiB, a power of two.
        QTest::newRow("48 CPUs: a power of two") << 48 << 64 * GiB << 8 * MiB;
        // 256 CPUs with 512 GiB stop at 16 MiB.
        QTest::newRow("many CPUs: capped") << 256 << 512 * GiB << 16 * MiB;
        // With 256 MiB of memory, 64 CPUs get only 4 MiB.
        QTest::newRow("little memory") << 64 << 256 * (1ull << 20) << 4 * MiB;
        // Memory 0, meaning unknown, sets no memory bound: 16 MiB.
        QTest::newRow("memory unknown") << 64 << quint64(0) << 16 * MiB;
        // A failed CPU count of -1 gives the smallest size.
        QTest::newRow("no CPU count") << -1 << 8 * GiB << 2 * MiB;
    }

    void sizesTheRingForTheMachine()
    {
        QFETCH(int, cpus);
        QFETCH(quint64, memory);
        QFETCH(quint32, bytes);
        QCOMPARE(EbpfMonitor::ringBytesFor(cpus, memory), bytes);
    }

    // Beyond its share a process's records of one kind are counted, not
    // sent, and the count reaches the events: the total is what it did.
    void countsWhatAProcessFloods_data()
    {
        // records is what the helper did; PORT is replaced at run time by a closed port.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("category");
        QTest::addColumn<int>("records");
        QTest::newRow("200 pokes") << QStringList { QStringLiteral("poke"), QStringLiteral("200") }
                                   << int(EventCategory::MemoryWrite) << 200;
        QTest::newRow("30 connects") << QStringList { QStringLiteral("connect"),
            QStringLiteral("PORT"), QStringLiteral("30") }
                                     << int(EventCategory::NetworkConnect) << 30;
        QTest::newRow("5000 mprotects")
            << QStringList { QStringLiteral("mprotect"), QStringLiteral("5000") }
            << int(EventCategory::MemoryAllocate) << 5000;
    }

    void countsWhatAProcessFloods()
    {
        REQUIRE_KERNEL_OBJECTS();
        QFETCH(QStringList, arguments);
        QFETCH(int, category);
        QFETCH(int, records);
        // A port of our own that nobody listens on: every connect is refused.
        UniqueFd closedPort(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        QVERIFY(closedPort);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        QVERIFY(::bind(closedPort.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) == 0);
        QVERIFY(
            ::getsockname(closedPort.get(), reinterpret_cast<sockaddr *>(&local), &length) == 0);
        arguments.replaceInStrings(QStringLiteral("PORT"), QString::number(ntohs(local.sin_port)));
        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        collect(&monitor);
        monitor.start();
        const HelperRun run
            = runHelper(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/kind_flood"), arguments);
        QVERIFY(run.started);
        QCOMPARE(run.exitCode, 0);
        const qint32 pid = run.values.value(QStringLiteral("pid")).toInt();
        // The sum of count and the number of events, for the helper's pid and the row's category.
        const auto counted = [&] {
            qint64 total = 0;
            int events = 0;
            for (const BehaviorEvent &ev : std::as_const(received)) {
                if (ev.pid == pid && int(ev.category) == category) {
                    total += ev.count;
                    ++events;
                }
            }
            return std::make_pair(total, events);
        };
        // The counts must add up to exactly what the helper did.
        QTRY_COMPARE_WITH_TIMEOUT(counted().first, qint64(records), 10000);
        // Above 64 records fewer events than records must arrive, the rest folded into counts; the
        // 30-connect row may arrive as one event per record.
        QVERIFY2(counted().second < records || records <= 64,
            qPrintable(QString::number(counted().second)));
        // Counting kept the flood from filling the ring.
        QCOMPARE(monitor.lostRecords(), quint64(0));
    }

    // A record that differs from a process's flood in what is scored (another
    // address, target or right) is sent as itself at once: never counted into
    // the flood, nor held until the process exits, and no count rides on it.
    void sendsARecordUnlikeTheFloodAsItself_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("category");
        QTest::newRow("connect to another address")
            << QStringLiteral("connect") << int(EventCategory::NetworkConnect);
        QTest::newRow("poke into another process")
            << QStringLiteral("poke") << int(EventCategory::MemoryWrite);
        QTest::newRow("mprotect with other rights")
            << QStringLiteral("mprotect") << int(EventCategory::MemoryAllocate);
    }

    void sendsARecordUnlikeTheFloodAsItself()
    {
        REQUIRE_KERNEL_OBJECTS();
        QFETCH(QString, kind);
        QFETCH(int, category);
        // 80 identical records come before the differing one.
        constexpr int Flood = 80;
        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        collect(&monitor);
        monitor.start();
        DifferingRun run;
        QVERIFY(run.start(kind, Flood));
        const qint32 pid = run.pid();
        // last is how the helper names the differing record: an address, a pid or a start address.
        const QString last = run.said.value(QStringLiteral("last"));
        QVERIFY(!last.isEmpty());

        // Recognises the differing record by its address, target or start, depending on the kind.
        const auto isLast = [&](const BehaviorEvent &ev) {
            if (kind == QLatin1String("connect"))
                return ev.address == last;
            if (kind == QLatin1String("poke"))
                return ev.targetPid == last.toInt();
            return ev.detail.startsWith(QStringLiteral("mprotect start=%1 ").arg(last));
        };
        // Sums the counts of the differing record's events, or of the flood's.
        const auto records = [&](bool ofTheLast) {
            qint64 total = 0;
            for (const BehaviorEvent &ev : std::as_const(received)) {
                if (ev.pid == pid && int(ev.category) == category && isLast(ev) == ofTheLast)
                    total += ev.count;
            }
            return total;
        };
        // While the process still runs, so not from what its exit sends.
        QTRY_COMPARE_WITH_TIMEOUT(records(true), qint64(1), 10000);
        // The helper is still running, so the differing event was not sent at its exit.
        QCOMPARE(run.helper.state(), QProcess::Running);

        // The helper's exit sends the held-back count of the flood, which must total 80.
        release(run.helper);
        QCOMPARE(run.helper.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(records(false), qint64(Flood), 10000);
        // The differing record still counts one, with nothing added to it.
        QCOMPARE(records(true), qint64(1));
        monitor.requestInterruption();
        QVERIFY(monitor.wait(10000));
    }

    // The kernel keeps the last four records of a kind; the count waiting for
    // one it gives up for another is sent at once, with that one's fields.
    void sendsTheCountOfARecordItGivesUp()
    {
        REQUIRE_KERNEL_OBJECTS();
        constexpr int Flood = 80;
        // Four differing addresses after the flood; together with the flood's record that makes
        // five records of one kind, one more than the four the kernel keeps.
        constexpr int Others = 4;
        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        collect(&monitor);
        monitor.start();
        DifferingRun run;
        QVERIFY(run.start(QStringLiteral("connect"), Flood, { QString::number(Others) }));
        const qint32 pid = run.pid();
        const auto connects = [&](const QString &address) {
            qint64 total = 0;
            for (const BehaviorEvent &ev : std::as_const(received)) {
                if (ev.pid == pid && ev.category == EventCategory::NetworkConnect
                    && ev.address == address)
                    total += ev.count;
            }
            return total;
        };
        // The flood's count arrives while the helper still runs, sent when the kernel gave up its
        // record.
        QTRY_COMPARE_WITH_TIMEOUT(connects(QStringLiteral("127.0.0.1:1")), qint64(Flood), 10000);
        for (int i = 0; i < Others; ++i)
            QCOMPARE(connects(QStringLiteral("127.0.0.%1:%2").arg(2 + i).arg(run.port)), qint64(1));
        QCOMPARE(run.helper.state(), QProcess::Running);
        monitor.requestInterruption();
        QVERIFY(monitor.wait(10000));
    }

    // 80 processes flooding mprotect cannot push an injector's records out:
    // each flooder's share is bounded in the kernel.
    void keepsAnInjectorsRecordsThroughAManyProcessFlood()
    {
        REQUIRE_KERNEL_OBJECTS();
        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        collect(&monitor);
        monitor.start();

        QProcess flood;
        // 80 flooder processes of 100000 mprotects each.
        flood.start(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/kind_flood"),
            { QStringLiteral("flooders"), QStringLiteral("80"), QStringLiteral("100000") });
        QVERIFY(flood.waitForStarted(10000));
        const auto killFlood = qScopeGuard([&flood] {
            flood.kill();
            flood.waitForFinished(30000);
        });
        QByteArray floodOutput;
        // Waits for ready, then 200 ms more, so the flood is under way before the injector runs.
        while (!floodOutput.contains("ready") && flood.waitForReadyRead(30000))
            floodOutput += flood.readAllStandardOutput();
        QVERIFY2(floodOutput.contains("ready"), floodOutput.constData());
        QTest::qWait(200);
        // The injector attaches and pokes 20 times.
        const HelperRun injector = runHelper(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/kind_flood"),
            { QStringLiteral("poke"), QStringLiteral("20") });
        QVERIFY(injector.started);
        QCOMPARE(injector.exitCode, 0);
        const qint32 pid = injector.values.value(QStringLiteral("pid")).toInt();

        // Scores the injector's events the way the engine would in service, starting from the file
        // drop the file sensors would have reported.
        BehavioralScoringEngine engine;
        QSignalSpy decisions(&engine, &BehavioralScoringEngine::mitigationRequested);
        BehaviorEvent dropped; // what the file sensors would have reported of it
        dropped.category = EventCategory::FileDrop;
        dropped.severity = EventSeverity::Medium;
        dropped.pid = pid;
        engine.ingest(dropped);
        const auto injectorRecords = [&](EventCategory category) {
            qint64 total = 0;
            for (const BehaviorEvent &ev : std::as_const(received)) {
                if (ev.pid == pid && ev.category == category)
                    total += ev.count;
            }
            return total;
        };
        // One attach and all 20 pokes, however they were counted, must arrive despite the flood.
        QTRY_VERIFY_WITH_TIMEOUT(injectorRecords(EventCategory::RemoteThread) == 1
                && injectorRecords(EventCategory::MemoryWrite) == 20,
            15000);
        for (const BehaviorEvent &ev : std::as_const(received)) {
            if (ev.pid == pid)
                engine.ingest(ev);
        }
        // Together they reach a score of 100 and request exactly one mitigation.
        QVERIFY(engine.scoreFor(pid) >= 100.0);
        QCOMPARE(decisions.count(), 1);
        monitor.requestInterruption();
        QVERIFY(monitor.wait(10000));
    }

    // Both interruption and quit are requested; the thread must end within 10 s, with the object
    // still loaded and no error.
    void stopsWhenInterrupted()
    {
        REQUIRE_KERNEL_OBJECTS();
        EbpfMonitor monitor;
        QVERIFY2(monitor.isLoaded(), qPrintable(monitor.lastError()));
        monitor.start();
        QVERIFY(monitor.isRunning());
        monitor.requestInterruption();
        monitor.quit();
        QVERIFY(monitor.wait(10000));
        QVERIFY(monitor.isLoaded());
        QCOMPARE(monitor.lastError(), QString());
    }
};

// main for the test class, run with a QCoreApplication.
QTEST_GUILESS_MAIN(TestEbpfMonitor)
#include "tst_ebpfmonitor.moc"
