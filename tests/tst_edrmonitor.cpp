// EdrMonitor: event filters, the YARA check of dropped files, the mitigation
// policy with real children, and the sensor lifecycle. Runs as the init of
// private pid and mount namespaces: every kill stays inside, the quarantine
// store and every watched folder are tmpfs mounts that vanish with the test.
#include "behavioralscoringengine.h"
#include "childprocess.h"
#include "deeptree.h"
#include "droprescanner.h"
#include "edrmonitor.h"
#include "isolation.h"
#include "pathcodec.h"
#include "procfs.h"
#include "rulefiles.h"
#include "syntheticevents.h"
#include "textescape.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace halvane::test;

namespace {

// Drives EdrMonitor end to end: each test slot builds a monitor, feeds it BehaviorEvents through
// ingestEvent or enqueueEvent (or starts it so that live sensors report), and checks the signals
// it emits, the scores of its behavioural engine, the files in the quarantine store and how real
// child processes end. The helpers above the class make the events (processEvent, namedEvent,
// ingestNamed), start the processes they name (Suspect, startAtPid), and capture what the monitor
// reports (startStoring, MessageLog). initTestCase must run first: it points HOME, the XDG folders
// and HALVANE_RULES at a private folder before any monitor is made, and writes the marker rules
// that writeMarkerFile's files match. StoreDir is the quarantine folder every test compares stored
// paths against.
const QString StoreDir = QStringLiteral("/var/lib/halvane/quarantine");

// Returns the permission bits of path, including setuid, setgid and sticky (mask 07777), read
// through stat, so a symlink reports its target's mode. On any stat failure, such as a missing
// path, it returns -1, which never equals a mode like 0700 or 0644, so a compare against a missing
// file fails instead of passing.
int modeOf(const QString &path)
{
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Starts program as pid `pid`, once it runs its program: inside this private
// pid namespace the next pid can be steered. Another task may take the pid
// first; then it tries again.
std::unique_ptr<ChildProcess> startAtPid(
    int pid, const QString &program, const QStringList &arguments)
{
    // Each attempt writes pid - 1 into ns_last_pid, so the next pid the kernel hands out in this
    // namespace is pid; for pid 1234 it writes "1233". If the file cannot be opened or written, it
    // gives up at once instead of looping. After 20 attempts in which another task won the pid, it
    // returns null.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QFile lastPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
        if (!lastPid.open(QIODevice::ReadWrite) || lastPid.write(QByteArray::number(pid - 1)) <= 0)
            return nullptr;
        lastPid.close();
        auto child = std::make_unique<ChildProcess>();
        // A child that got a different pid is a local of this iteration and goes out of scope
        // before the next attempt; a failed start ends the whole search with null.
        if (!child->start(program, arguments))
            return nullptr;
        if (child->pid() == pid)
            return runsSoon(pid, program) ? std::move(child) : nullptr;
    }
    return nullptr;
}

// An event of a running process, stamped now.
BehaviorEvent processEvent(EventCategory category, EventSeverity severity, int pid)
{
    // Every field not set here keeps its default, and the image is always /bin/sleep; callers that
    // need a kernel-style process name or another image overwrite it after the call.
    BehaviorEvent event;
    event.category = category;
    event.severity = severity;
    event.timestampMs = QDateTime::currentMSecsSinceEpoch();
    event.pid = pid;
    event.image = QStringLiteral("/bin/sleep");
    return event;
}

// A drop, a persistence install and a connect: a kill chain.
void runAttack(EdrMonitor &monitor, int pid, bool complete = true)
{
    // Each event is stamped with the current millisecond, so consecutive events may share one.
    // With complete false only the drop and persistence install are sent:
    // judgesAReusedPidByItsNewProcess uses that to leave a score of 72.5 without a kill, while the
    // full three-step chain draws a kill decision.
    monitor.ingestEvent(processEvent(EventCategory::FileDrop, EventSeverity::Medium, pid));
    monitor.ingestEvent(processEvent(EventCategory::PersistenceInstall, EventSeverity::High, pid));
    if (complete)
        monitor.ingestEvent(
            processEvent(EventCategory::NetworkConnect, EventSeverity::Medium, pid));
}

// One event of pid as a sensor makes it, by name: the strong signals, their
// near misses, and the weak chain (drop, connect, image) that the engines
// decide on but that kills nothing by itself. Kernel records name the
// process by its 15-character name. file: an existing file for file events.
BehaviorEvent namedEvent(const QString &name, int pid, const QString &file)
{
    // Starts from a Low ProcessCreate with image /bin/sleep; a name that no branch matches returns
    // that event unchanged. comm is the last component of the process's executable link, the short
    // name that non-exec kernel records carry, while "exec" puts the full link path in the image.
    BehaviorEvent event = processEvent(EventCategory::ProcessCreate, EventSeverity::Low, pid);
    const QString comm = fileNameOf(procfs::exeLink(pid));
    if (name == QLatin1String("exec")) {
        event.image = procfs::exeLink(pid);
    } else if (name == QLatin1String("memfd-exec")) {
        event.severity = EventSeverity::High;
        event.image = QStringLiteral("/memfd:stage (deleted)");
    } else if (name == QLatin1String("drop")) {
        // drop and persistence replace the whole event with fileEvent's, naming file and pid;
        // whatever severity and stamp fileEvent gives are kept here, and ingestNamed then
        // overwrites the stamp.
        event = fileEvent(EventCategory::FileDrop, file, pid);
    } else if (name == QLatin1String("persistence")) {
        event = fileEvent(EventCategory::PersistenceInstall, file, pid);
    } else if (name == QLatin1String("connect") || name == QLatin1String("flagged")) {
        event.category = EventCategory::NetworkConnect;
        event.image = comm;
        // flagged and connect differ only in the address; killsOnlyWithAStrongSignal expects the
        // flagged one to count as a strong signal and the loopback one not to.
        event.address = name == QLatin1String("flagged") ? QStringLiteral("203.0.113.9:443")
                                                         : QStringLiteral("127.0.0.1:8080");
    } else if (name == QLatin1String("image")) {
        event.category = EventCategory::ImageLoad;
        event.severity = EventSeverity::High;
        // The library path sits in the folder of file but is never created: only the event's path
        // names it.
        event.path = folderOf(file) + QStringLiteral("/libnative.so");
    } else if (name == QLatin1String("rwx") || name == QLatin1String("wx")) {
        event.category = EventCategory::MemoryAllocate;
        event.severity = EventSeverity::High;
        event.image = comm;
        // rwx and wx differ only in the detail text (an anonymous executable mmap versus an
        // mprotect to executable); the tests expect both to kill when they come after an exec and
        // a connect, and neither when they come before the connect.
        event.detail = name == QLatin1String("rwx")
            ? QStringLiteral("anonymous executable mmap addr=0x00007f0000000000 len=4096")
            : QStringLiteral("mprotect start=0x00007f0000000000 len=4096 prot=X");
    } else if (name == QLatin1String("proc-rwx")) {
        event.category = EventCategory::MemoryAllocate;
        event.severity = EventSeverity::High;
        // Unlike rwx and wx, this keeps the /bin/sleep image and has its own detail; the test row
        // with it expects no kill even after exec and connect.
        event.detail = QStringLiteral("anonymous RWX mapping (possible shellcode/reflective SO)");
    } else if (name == QLatin1String("attach")) {
        event.category = EventCategory::RemoteThread;
        event.severity = EventSeverity::High;
        event.image = comm;
        // The attach targets pid 1, another process; poke-self below targets the sender's own pid,
        // which the tests expect not to count as strong while poke-other does.
        event.targetPid = 1;
    } else if (name == QLatin1String("poke-other") || name == QLatin1String("poke-self")) {
        event.category = EventCategory::MemoryWrite;
        event.image = comm;
        event.targetPid = name == QLatin1String("poke-self") ? pid : 1;
    } else if (name == QLatin1String("memfd-create")) {
        event.category = EventCategory::ScriptPayload;
        event.image = comm;
        event.detail = QStringLiteral("memfd_create \"stage\" (fileless fd)");
    }
    return event;
}

// The named events in order, 10 ms apart from now on, so that which came
// first never rests on a shared millisecond (and none predates the process).
void ingestNamed(EdrMonitor &monitor, const QStringList &names, int pid, const QString &file)
{
    // Stamps start 10 ms after now and grow by 10 per event, so three names get now+10, now+20 and
    // now+30: each has its own millisecond, all follow the process start, and they keep the order
    // of names.
    qint64 stamp = QDateTime::currentMSecsSinceEpoch();
    for (const QString &name : names) {
        BehaviorEvent event = namedEvent(name, pid, file);
        event.timestampMs = (stamp += 10);
        monitor.ingestEvent(event);
    }
}

// The weak chain that killsOnlyWithAStrongSignal appends after its strong or near-miss signals; on
// its own it draws a decision that is withheld.
const QStringList WeakChain { QStringLiteral("drop"), QStringLiteral("connect"),
    QStringLiteral("image") };

// The process named events are about: a child running program for a minute,
// and a plain file beside it for their file events.
struct Suspect
{
    // Members are destroyed in reverse order of declaration, so the child goes before the folder
    // that holds its file (and, in namesTheProgramByItsFullPath, its program).
    QTemporaryDir temp;
    QString file;
    ChildProcess child;

    bool start(const QString &program = QStringLiteral("/bin/sleep"))
    {
        // The file holds 64 'c' bytes and the child runs program with the argument "60". start
        // returns false if the folder could not be made, the write failed, or startRunning did not
        // get the child running.
        file = temp.path() + QStringLiteral("/cache.dat");
        return temp.isValid() && writeFile(file, QByteArray(64, 'c'))
            && startRunning(child, program, { QStringLiteral("60") });
    }
    int pid() const { return child.pid(); }
};

// Starts monitor until the returned guard goes; stored receives the store
// path of every file it quarantines, in order.
auto startStoring(EdrMonitor &monitor, QStringList &stored)
{
    // The monitor is the connection's context, so the lambda is dropped with the monitor; stored
    // must outlive it. The returned guard stops the monitor when it goes, and since callers
    // declare it after the monitor, it runs before the monitor's destructor.
    QObject::connect(&monitor, &EdrMonitor::quarantined, &monitor,
        [&stored](const QString &path) { stored << path; });
    monitor.start();
    return qScopeGuard([&monitor] { monitor.stop(); });
}

QStringList storedFiles()
{
    // Lists plain and hidden files of the store, sorted by name; used to show that no stored file
    // carries a given name.
    return QDir(StoreDir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Messages the monitor logs while a scope lives, in order.
class MessageLog
{
public:
    // The lines are static, shared by every instance, and the constructor clears them, so only one
    // MessageLog should be live at a time. The handler does not forward messages to the previous
    // one; the destructor reinstalls whatever handler was active before.
    MessageLog()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&MessageLog::handler);
    }
    ~MessageLog() { qInstallMessageHandler(m_previous); }
    const QStringList &lines() const { return s_lines; }
    // Returns the index of the first line starting with prefix, or -1. Several banner lines of the
    // monitor begin with a newline, which is why many prefixes passed here start with "\n".
    int indexOf(const QString &prefix) const
    {
        for (int i = 0; i < s_lines.size(); ++i) {
            if (s_lines.at(i).startsWith(prefix))
                return i;
        }
        return -1;
    }
    // Counts lines starting with prefix; used to show that a message was logged exactly once, for
    // example one "ENFORCED" line for two decisions.
    int count(const QString &prefix) const
    {
        int n = 0;
        for (const QString &line : s_lines)
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

private:
    // Records messages of every type alike; the type and context are ignored.
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        s_lines << message;
    }
    // Static because qInstallMessageHandler takes a plain function pointer with no object to
    // reach.
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

// Test class run inside private pid and mount namespaces; its fields hold the private home, the
// rule folder and the marker that initTestCase prepares for every later slot.
class TestEdrMonitor : public QObject
{
    Q_OBJECT

private:
    // Owned and deleted in cleanupTestCase; stays null if initTestCase skips before creating it,
    // and deleting null does nothing.
    QTemporaryDir *m_home = nullptr;
    QString m_rulesDir;
    // Written into each marker file and into both YARA rules, so any file made by writeMarkerFile
    // matches halvane_edr_a and halvane_edr_b.
    QByteArray m_marker;

    QString writeMarkerFile(const QString &dir, const QString &name)
    {
        const QString path = dir + QLatin1Char('/') + name;
        // The content is "payload ", the marker and a newline; an empty string means the write
        // failed, so callers check isEmpty before use.
        return writeFile(path, "payload " + m_marker + "\n") ? path : QString();
    }

private slots:
    void initTestCase()
    {
        // Without isolation the whole suite is skipped, as kills and mounts must stay inside the
        // private namespaces.
        if (!isIsolated())
            QSKIP("needs root to run in private pid and mount namespaces");
        QVERIFY(prepareMonitorSandbox());

        // No rule or data folder of the machine may leak into the monitor.
        m_home = new QTemporaryDir;
        QVERIFY(m_home->isValid());
        const QString home = m_home->path();
        // Set before any EdrMonitor exists: QDir::homePath follows HOME, which
        // startsSensorsOnceAndStopsThem relies on for its autostart and systemd paths, and
        // XDG_DATA_HOME locates the shipped rule file in guardsDefaultPathsOnlyWhenNoneWasGiven.
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/data")));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(home + QStringLiteral("/data-dirs")));
        m_marker = uniqueMarker("edrmonitor");
        m_rulesDir = home + QStringLiteral("/rules");
        // Two rules on the same marker make every match list both names, which is why the detail
        // checked later reads "halvane_edr_a,halvane_edr_b".
        QVERIFY(writeFile(m_rulesDir + QStringLiteral("/test.yar"),
            markerRule(QStringLiteral("halvane_edr_a"), m_marker)
                + markerRule(QStringLiteral("halvane_edr_b"), m_marker)));
        qputenv("HALVANE_RULES", QFile::encodeName(m_rulesDir));
    }

    void cleanupTestCase() { delete m_home; }

    void leavesAFreshMonitorIdle()
    {
        // Made on the heap so the destructor runs before the final count: neither stop on a
        // monitor that never started nor its deletion may emit stopped.
        auto *monitor = new EdrMonitor;
        QSignalSpy stopped(monitor, &EdrMonitor::stopped);
        QVERIFY(!monitor->isRunning());
        QCOMPARE(monitor->mitigationMode(), EdrMonitor::MitigationMode::ReportOnly);
        QVERIFY(monitor->recentEvents().isEmpty());
        QVERIFY(!monitor->selfDefenseAvailable());
        QCOMPARE(monitor->selfDefenseIntegrityCheck(), 0);
        monitor->stop();
        delete monitor;
        QCOMPARE(stopped.count(), 0);
    }

    void createsTheQuarantineStoreOnDemand()
    {
        EdrMonitor monitor;
        // Constructing a monitor is enough to make the store: the test asserts the folder exists
        // with mode 0700 right after.
        QCOMPARE(monitor.quarantineDirPath(), StoreDir);
        QVERIFY(QFileInfo(StoreDir).isDir());
        QCOMPARE(modeOf(StoreDir), 0700);
    }

    void filtersEventsBeforeScoring_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("emitted");
        // emitted false means the event is dropped before eventIngested; true means it reaches
        // scoring. None of the rows may quarantine anything.
        QTest::newRow("own executable") << "self" << false;
        // A memfd's name is not a path, whatever it looks like.
        QTest::newRow("memfd named like the own executable") << "memfd-absolute" << true;
        QTest::newRow("memfd named like the own executable, relative") << "memfd-relative" << true;
        QTest::newRow("loaded rule file") << "rule" << false;
        QTest::newRow("link to an excluded file") << "excluded-link" << false;
        QTest::newRow("file that no longer exists") << "missing" << true;
        QTest::newRow("no path") << "empty" << true;
        QTest::newRow("ordinary file") << "ordinary" << true;
    }

    void filtersEventsBeforeScoring()
    {
        QFETCH(QString, kind);
        QFETCH(bool, emitted);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        EdrMonitor monitor;
        const QString excluded = temp.path() + QStringLiteral("/excluded.log");
        QVERIFY(writeFile(excluded, "log\n"));
        monitor.addExcludedPath(excluded);

        QString path;
        // The event starts with an empty path; the path chosen per kind is set just before
        // ingestion, and the "empty" kind keeps it empty.
        BehaviorEvent event = fileEvent(EventCategory::FileModify, QString());
        if (kind == QLatin1String("self")) {
            path = QCoreApplication::applicationFilePath();
        } else if (kind.startsWith(QLatin1String("memfd-"))) {
            const QString self = QCoreApplication::applicationFilePath();
            // For the memfd rows event.path is also the own executable, absolute or relative to
            // the current folder, and the same text sits in the memfd_create detail; the row still
            // expects the event to be emitted, unlike the "self" FileModify row.
            path = kind == QLatin1String("memfd-relative") ? QDir::current().relativeFilePath(self)
                                                           : self;
            event.category = EventCategory::ScriptPayload;
            event.detail = QStringLiteral("memfd_create \"%1\" (fileless fd)").arg(path);
        } else if (kind == QLatin1String("rule")) {
            // Its own rule file holds the marker: scanning it would store it.
            path = m_rulesDir + QStringLiteral("/test.yar");
        } else if (kind == QLatin1String("excluded-link")) {
            path = temp.path() + QStringLiteral("/link");
            // The link itself is not listed: the event is expected to be dropped because its
            // target is the excluded file.
            QVERIFY(QFile::link(excluded, path));
        } else if (kind == QLatin1String("missing")) {
            path = temp.path() + QStringLiteral("/gone");
        } else if (kind == QLatin1String("ordinary")) {
            path = temp.path() + QStringLiteral("/plain.txt");
            QVERIFY(writeFile(path, "plain\n"));
        }

        QSignalSpy ingested(&monitor, &EdrMonitor::eventIngested);
        QSignalSpy quarantined(&monitor, &EdrMonitor::quarantined);
        event.path = path;
        monitor.ingestEvent(event);
        QCOMPARE(ingested.count(), emitted ? 1 : 0);
        QCOMPARE(quarantined.count(), 0);
        // The rule file holds the marker, so a scan would match it; its survival shows it was
        // filtered before any scan.
        if (kind == QLatin1String("rule"))
            QVERIFY(QFile::exists(path));
    }

    void dropsEventsAboutItsOwnOutputFile()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString output = temp.path() + QStringLiteral("/stderr.log");
        // Opened before the monitor exists and put on descriptor 2, so the monitor's own stderr is
        // this file when the event names it.
        const int file
            = ::open(QFile::encodeName(output).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(file >= 0);
        // The count is read before stderr is restored, and the compare comes after, so a failure
        // message goes to the real stderr.
        const int savedStderr = ::dup(2);
        ::dup2(file, 2);
        ::close(file);

        EdrMonitor monitor;
        QSignalSpy ingested(&monitor, &EdrMonitor::eventIngested);
        monitor.ingestEvent(fileEvent(EventCategory::FileModify, output));
        const int count = ingested.count();

        ::dup2(savedStderr, 2);
        ::close(savedStderr);
        QCOMPARE(count, 0);
    }

    void quarantinesYaraMatchesAsCriticalDrops_data()
    {
        QTest::addColumn<EventCategory>("category");
        QTest::addColumn<bool>("scanned");
        QTest::newRow("file drop") << EventCategory::FileDrop << true;
        QTest::newRow("file modify") << EventCategory::FileModify << true;
        QTest::newRow("persistence install") << EventCategory::PersistenceInstall << true;
        // ProcessCreate is not scanned: the file stays, and pid 500 stays unscored (-1).
        QTest::newRow("process create is never scanned") << EventCategory::ProcessCreate << false;
    }

    void quarantinesYaraMatchesAsCriticalDrops()
    {
        QFETCH(EventCategory, category);
        QFETCH(bool, scanned);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString path = writeMarkerFile(temp.path(), QStringLiteral("dropped.bin"));
        QVERIFY(!path.isEmpty());

        EdrMonitor monitor;
        QSignalSpy ingested(&monitor, &EdrMonitor::eventIngested);
        QSignalSpy quarantined(&monitor, &EdrMonitor::quarantined);
        // A system pid: protected from scoring, yet a YARA match still counts.
        const int protectedPid = 500;
        // The event carries pid 500; a scanned file still adds to its score, while the unscanned
        // row leaves it at -1.
        monitor.ingestEvent(fileEvent(category, path, protectedPid));

        QCOMPARE(ingested.count(), 1);
        const auto event = ingested.at(0).at(0).value<BehaviorEvent>();
        if (!scanned) {
            QCOMPARE(event.category, category);
            QCOMPARE(quarantined.count(), 0);
            QVERIFY(QFile::exists(path));
            QCOMPARE(monitor.behavioralEngine()->scoreFor(protectedPid), -1.0);
            return;
        }
        // Whatever the incoming category, a match is reported as a Critical FileDrop on the same
        // path, and the stored name is the original file name followed by a dot and a suffix.
        QCOMPARE(event.category, EventCategory::FileDrop);
        QCOMPARE(event.severity, EventSeverity::Critical);
        QCOMPARE(event.detail, QStringLiteral("YARA matched: halvane_edr_a,halvane_edr_b"));
        QCOMPARE(event.path, path);
        QCOMPARE(quarantined.count(), 1);
        const QString stored = quarantined.at(0).at(0).toString();
        QVERIFY2(stored.startsWith(StoreDir + QStringLiteral("/dropped.bin.")), qPrintable(stored));
        QVERIFY(QFile::exists(stored));
        QVERIFY(!QFile::exists(path));
        // Critical FileDrop: weight 20 times 2.
        QCOMPARE(monitor.behavioralEngine()->scoreFor(protectedPid), 40.0);
    }

    void coalescesAFloodWhileFileEventsFlow()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString drop = writeMarkerFile(temp.path(), QStringLiteral("flood-drop.bin"));
        QVERIFY(!drop.isEmpty());

        EdrMonitor monitor;
        MessageLog log;
        // Chosen above any pid the kernel hands out, so no real process is ever mitigated or
        // looked up under it.
        const int flooder = 4000000; // above any pid: never a live process
        int flooderEvents = 0;
        qint64 flooderRecords = 0;
        bool dropHandled = false;
        // flooderEvents counts emitted events of the flooder, flooderRecords sums their count
        // field (a coalesced event carries every record it stands for), and dropHandled turns true
        // once the drop comes out Critical.
        connect(&monitor, &EdrMonitor::eventIngested, this, [&](const BehaviorEvent &event) {
            flooderEvents += event.pid == flooder ? 1 : 0;
            flooderRecords += event.pid == flooder ? event.count : 0;
            dropHandled
                = dropHandled || (event.path == drop && event.severity == EventSeverity::Critical);
        });
        // The kernel sensor's thread: half the records repeat one record,
        // half differ.
        constexpr int Records = 200000;
        std::atomic<bool> flooding { true };
        // Even i give details with a distinct hex address, odd i the one same detail, so 100,000
        // records repeat and 100,000 differ; all are enqueued from this thread on the Kernel lane
        // while the test thread keeps handling events.
        std::thread sensor([&] {
            BehaviorEvent event
                = processEvent(EventCategory::MemoryAllocate, EventSeverity::Medium, flooder);
            event.image = QStringLiteral("flooder");
            for (int i = 0; i < Records; ++i) {
                event.timestampMs = QDateTime::currentMSecsSinceEpoch();
                event.detail = i % 2 ? QStringLiteral("mprotect start=0x1000 len=4096 prot=R-X")
                                     : QStringLiteral("mprotect start=0x%1").arg(i, 0, 16);
                monitor.enqueueEvent(EventQueue::Lane::Kernel, event);
            }
            flooding = false;
        });
        // Joins the sensor thread when the slot returns, also after a failed check; destroying a
        // joinable std::thread would terminate the program.
        const auto joinSensor = qScopeGuard([&sensor] { sensor.join(); });
        // Lets the flood start before the drop goes onto the Files lane; the drop must still be
        // handled Critical within 30 s while the Kernel lane is swamped.
        QTest::qWait(1);
        monitor.enqueueEvent(EventQueue::Lane::Files, fileEvent(EventCategory::FileDrop, drop));
        QTRY_VERIFY_WITH_TIMEOUT(dropHandled, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!flooding, 30000);
        // The flooder is scored, and every record it sent is either handled
        // or counted in a summary line; far fewer are handled one by one.
        const QRegularExpression counts(
            QStringLiteral("^EdrMonitor: flood from pid=4000000 \\(flooder\\): (\\d+) repeated "
                           "records coalesced, (\\d+) records over the queue bound merged by "
                           "kind, (\\d+) records over the queue bound not queued, in the last "
                           "[0-9.]+ s$"));
        // Adds the three numbers of every summary line to the handled events; for example 40,000
        // handled events plus one line reading 120,000 coalesced, 30,000 merged and 10,000 not
        // queued make 200,000, which must equal Records.
        const auto accounted = [&] {
            int total = flooderEvents;
            for (const QString &line : log.lines()) {
                const QRegularExpressionMatch match = counts.match(line);
                if (match.hasMatch()) {
                    total += match.captured(1).toInt() + match.captured(2).toInt()
                        + match.captured(3).toInt();
                }
            }
            return total;
        };
        QTRY_COMPARE_WITH_TIMEOUT(accounted(), Records, 30000);
        // Nothing of one kind is lost: the handled events carry every record.
        QCOMPARE(flooderRecords, qint64(Records));
        QVERIFY(flooderEvents > 0);
        // Fewer than 100,000 handled events means the records were coalesced and merged, not
        // handled one by one.
        QVERIFY2(flooderEvents < Records / 2, QByteArray::number(flooderEvents).constData());
        QVERIFY(monitor.behavioralEngine()->scoreFor(flooder) >= 0);
    }

    // Live file events lost to a bound, or content that arrives after the
    // file's events: a running monitor still quarantines the drop.
    void recoversDropsTheLiveEventsMissed_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("autoKill");
        QTest::addColumn<int>("withinMs"); // after the scenario's last step

        // withinMs runs from the scenario's last step; the folder row allows one full rescanner
        // period plus 3 s, the others a fixed time.
        QTest::newRow("another user's burst while root drops") << "burst" << false << 10000;
        QTest::newRow("3,000 files, then the same process's drop") << "own" << false << 10000;
        QTest::newRow("script written through a mapping") << "mapped" << false << 5000;
        QTest::newRow("script written through a mapping, auto-kill") << "mapped" << true << 5000;
        QTest::newRow("a new folder past the watch limit")
            << "folders" << false << int(DropRescanner::PeriodMs) + 3000;
    }

    void recoversDropsTheLiveEventsMissed()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, autoKill);
        QFETCH(int, withinMs);
        const QString helpers = QStringLiteral(HALVANE_TEST_HELPERS_DIR);
        // Made before the monitor starts and opened to mode 0777, so the burst helper, run as
        // another user, can write into it.
        QTemporaryDir drop; // in the watched /tmp, made before the monitor starts
        QVERIFY(drop.isValid());
        QCOMPARE(::chmod(QFile::encodeName(drop.path()).constData(), 0777), 0);
        // 4200 subfolders exceed the 4096 watches the expected log line names, so some folders
        // stay unwatched.
        if (scenario == QLatin1String("folders")) {
            // More folders than watches: the limit leaves some unwatched.
            for (int i = 0; i < 4200; ++i)
                QVERIFY(QDir().mkdir(drop.path() + QStringLiteral("/d%1").arg(i)));
        }

        MessageLog log;
        EdrMonitor monitor;
        monitor.setMitigationMode(autoKill ? EdrMonitor::MitigationMode::AutoKill
                                           : EdrMonitor::MitigationMode::ReportOnly);
        QStringList stored;
        const auto stop = startStoring(monitor, stored);
        const QByteArray content = "payload " + m_marker + "\n";
        // True when some stored path is StoreDir/name followed by two numeric parts; name is
        // escaped because it holds dots, so "marker.bin" matches ".../marker.bin.12.34" but not
        // ".../markerXbin.12.34".
        const auto storedAs = [&stored](const QString &name) {
            return !stored
                        .filter(QRegularExpression(
                            QStringLiteral("^%1/%2\\.\\d+\\.\\d+$")
                                .arg(StoreDir, QRegularExpression::escape(name))))
                        .isEmpty();
        };

        QString dropped;
        ChildProcess child;
        // The mapped script's exec line opens a connection to this listener's port.
        QTcpServer listener; // where a dropped script connects to
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        if (scenario == QLatin1String("burst")) {
            // An unprivileged burst in the folder and root's drop in the midst
            // of it, while the monitor's thread is held up (as by a slow
            // disk or a /proc walk): the kernel's queue overflows first.
            QVERIFY(child.start(helpers + QStringLiteral("/file_burst"),
                { drop.path(), QStringLiteral("f"), QStringLiteral("50000"),
                    QStringLiteral("65534") }));
            // Gives the burst 300 ms to get going before root writes the marker file in the midst
            // of it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            dropped = writeMarkerFile(drop.path(), QStringLiteral("marker.bin"));
            QVERIFY(!dropped.isEmpty());
            // A blocking wait, unlike the QTRY of the next row: the test thread handles nothing
            // until the burst ends, which holds up the monitor as the comment above describes.
            QVERIFY(child.waitForExit(120000));
        } else if (scenario == QLatin1String("own")) {
            dropped = drop.path() + QStringLiteral("/marker.bin");
            // Here the helper itself writes the marked file after its 3000 files, with "-" where
            // the burst row names a user, so the drop comes from the same process as the flood.
            QVERIFY(child.start(helpers + QStringLiteral("/file_burst"),
                { drop.path(), QStringLiteral("f"), QStringLiteral("3000"), QStringLiteral("-"),
                    dropped, QString::fromLatin1(content) }));
            QTRY_VERIFY_WITH_TIMEOUT(!child.isRunning(), 120000);
        } else if (scenario == QLatin1String("mapped")) {
            dropped = drop.path() + QStringLiteral("/x.sh");
            // Joined at run time: whole in this file, the line would have the
            // shipped rules flag the project's own tree.
            const QString bashSockets = QStringLiteral("/dev/") + QLatin1String("tcp");
            const QString script
                = QStringLiteral("#!/bin/bash\n# %1\nexec 3<>%2/127.0.0.1/%3\nsleep 30\n")
                      .arg(QString::fromLatin1(m_marker), bashSockets,
                          QString::number(listener.serverPort()));
            QVERIFY(child.start(helpers + QStringLiteral("/mapped_drop"),
                { dropped, QStringLiteral("2000"), script }));
            // The auto-kill row expects the same storing within the same time as the report-only
            // row.
            QTest::qWait(2000); // until it copies the content in and runs it
        } else {
            const QString folder = drop.path() + QStringLiteral("/new");
            QVERIFY(QDir().mkdir(folder));
            // After the first look at the new folder: only a later one finds it.
            QTest::qWait(int(DropRescanner::MarkDelayMs) * 3);
            dropped = writeMarkerFile(folder, QStringLiteral("marker.bin"));
            QVERIFY(!dropped.isEmpty());
        }
        const QString name = QFileInfo(dropped).fileName();
        QTRY_VERIFY2_WITH_TIMEOUT(
            storedAs(name), qPrintable(log.lines().join(QLatin1Char('\n'))), withinMs);
        // Quarantine moves the file: it must be gone from where it was dropped.
        QVERIFY(!QFile::exists(dropped));
        if (scenario == QLatin1String("folders")) {
            // 4200 folders past the limit still give exactly one watch-limit line.
            QCOMPARE(log.count(QStringLiteral("InotifyMonitor: watch limit reached (4096 "
                                              "watches): /tmp is not watched completely")),
                1);
        }
        if (scenario == QLatin1String("burst")) {
            // What the live events lost is accounted for in the summary.
            QTRY_VERIFY_WITH_TIMEOUT(
                log.count(QStringLiteral("EdrMonitor: file events lost: ")) > 0, 5000);
        }
    }

    // A folder that appears brings files no event reported: a tree moved up
    // from below the watched depth (its files older than the monitor, so no
    // look at lost events takes them), or a file written into a new folder
    // before its watch existed (the test holds the monitor's thread between
    // the mkdir and the write). Both are judged as drops.
    void judgesTheFilesOfAFolderThatArrives_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("a tree moved up from below the watched depth") << "moved";
        QTest::newRow("a file written right after its folder was made") << "mkdir";
    }

    void judgesTheFilesOfAFolderThatArrives()
    {
        QFETCH(QString, scenario);
        QTemporaryDir drop; // in the watched /tmp
        QVERIFY(drop.isValid());
        // The tree sits ten levels deep; the moved row puts top.bin in deep/x and run.sh twelve
        // further levels (l1 to l12) below, and expected holds where both land once deep/x is
        // renamed to drop/x.
        const QString deep = drop.path() + QStringLiteral("/1/2/3/4/5/6/7/8/9/10");
        const QString arrived = drop.path() + QStringLiteral("/x");
        QStringList expected; // paths after the folder arrived
        if (scenario == QLatin1String("moved")) {
            QString levels;
            for (int level = 1; level <= 12; ++level)
                levels += QStringLiteral("/l%1").arg(level);
            QVERIFY(
                !writeMarkerFile(deep + QStringLiteral("/x"), QStringLiteral("top.bin")).isEmpty());
            const QString script = deep + QStringLiteral("/x") + levels + QStringLiteral("/run.sh");
            QVERIFY(writeFile(script, "#!/bin/sh\n# " + m_marker + "\n"));
            QCOMPARE(::chmod(QFile::encodeName(script).constData(), 0755), 0);
            expected << arrived + QStringLiteral("/top.bin")
                     << arrived + levels + QStringLiteral("/run.sh");
            // Waits 20 ms so the files' times come before the monitor's start on the kernel's
            // coarse clock.
            QTest::qWait(20); // older than the monitor, to the kernel's coarse clock
        }

        MessageLog log;
        EdrMonitor monitor;
        QStringList stored;
        const auto stop = startStoring(monitor, stored);
        // Past the first looks at what the depth limit left unwatched.
        QTest::qWait(int(DropRescanner::MarkDelayMs) * 3);
        if (scenario == QLatin1String("moved")) {
            // One rename moves the whole tree at once, so no event names the files inside.
            QVERIFY(QFile::rename(deep + QStringLiteral("/x"), arrived));
        } else {
            QVERIFY(QDir().mkdir(arrived));
            // The write follows the mkdir at once, so the file can exist before any watch on the
            // new folder.
            expected << writeMarkerFile(arrived, QStringLiteral("upd"));
        }
        // Matches only by file name against the store, so each expected path needs a stored entry
        // of its name; top.bin, run.sh and upd are all distinct.
        const auto allStored = [&] {
            for (const QString &path : std::as_const(expected)) {
                const QString pattern
                    = QStringLiteral("^%1/%2\\.\\d+\\.\\d+$")
                          .arg(StoreDir, QRegularExpression::escape(QFileInfo(path).fileName()));
                if (stored.filter(QRegularExpression(pattern)).isEmpty())
                    return false;
            }
            return true;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(allStored(),
            qPrintable(stored.join(QLatin1Char(' ')) + QLatin1Char('\n')
                + log.lines().join(QLatin1Char('\n'))),
            10000);
        for (const QString &path : std::as_const(expected))
            QVERIFY2(!QFile::exists(path), qPrintable(path));
    }

    // A program starts thousands of idle children just before a dropper drops
    // a file in /tmp and one in /etc/cron.d and keeps both open: the drops
    // are the dropper's, in its score, whether its holding was found within
    // the attribution's deadline or only after it.
    void creditsADropToItsWriterDuringAForkStorm()
    {
        QTemporaryDir drop; // in the watched /tmp
        QVERIFY(drop.isValid());
        // A real folder outside /tmp, so the persistence drop lands where persistence installs are
        // expected.
        const QString persistDir = QStringLiteral("/etc/cron.d");
        if (!QFileInfo(persistDir).isDir())
            QSKIP("/etc/cron.d does not exist here");
        EdrMonitor monitor;
        QList<BehaviorEvent> ingested;
        connect(&monitor, &EdrMonitor::eventIngested, this,
            [&ingested](const BehaviorEvent &event) { ingested << event; });
        monitor.start();
        const auto stop = qScopeGuard([&monitor] { monitor.stop(); });

        // Inside this pid namespace: every child is the test's own, and ends
        // with the helper or with the namespace.
        constexpr int Children = 3000;
        // Its children stay inside this pid namespace, so ending the helper or the namespace ends
        // them all.
        QProcess storm;
        storm.start(
            QStringLiteral(HALVANE_TEST_HELPERS_DIR "/fork_storm"), { QString::number(Children) });
        // Closes the helper's input, then waits up to 60 s before killing it. Declared after the
        // monitor's stop guard, so it runs before the monitor stops.
        const auto endStorm = qScopeGuard([&storm] {
            storm.closeWriteChannel();
            if (!storm.waitForFinished(60000))
                storm.kill();
            storm.waitForFinished();
        });
        QByteArray stormOutput;
        // Output is appended across reads, since one read may hold only part of "started"; stderr
        // is shown if it never comes.
        QTRY_VERIFY2_WITH_TIMEOUT(
            (stormOutput += storm.readAllStandardOutput()).contains("started"),
            stormOutput + storm.readAllStandardError(), 60000);

        // No rule matches what it drops: only the attribution ties the
        // drops to it.
        QProcess dropper;
        dropper.start(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/edr_trigger"),
            { drop.path(), QStringLiteral("harmless\n"), persistDir });
        const auto endDropper = qScopeGuard([&dropper] {
            dropper.closeWriteChannel();
            if (!dropper.waitForFinished(10000))
                dropper.kill();
            dropper.waitForFinished();
        });
        // Waits until the dropper writes its first output before using its pid and paths.
        QVERIFY(dropper.waitForReadyRead(30000));
        const int pid = int(dropper.processId());
        const QString dropped = drop.path() + QStringLiteral("/dropped.bin");
        const QString persisted = persistDir + QStringLiteral("/halvane-test.desktop");
        // A drop counts only if an ingested event names both the path and the dropper's pid; seen
        // collects the events about either path for the failure message.
        const auto creditedTo = [&](const QString &path) {
            for (const BehaviorEvent &event : std::as_const(ingested)) {
                if (event.path == path && event.pid == pid)
                    return true;
            }
            return false;
        };
        const auto seen = [&] {
            QStringList lines;
            for (const BehaviorEvent &event : std::as_const(ingested)) {
                if (event.path == dropped || event.path == persisted)
                    lines << event.toString();
            }
            return lines.join(QLatin1Char('\n'));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(
            creditedTo(dropped) && creditedTo(persisted), qPrintable(seen()), 20000);
        // The drops' content matches no rule, so a positive score comes only from attributing them
        // to the dropper.
        QVERIFY2(monitor.behavioralEngine()->scoreFor(pid) > 0, qPrintable(seen()));
        // Removes the persistence file the dropper made in /etc/cron.d.
        QVERIFY(QFile::remove(persisted));
    }

    // The exec record names the program: one run from a watched folder is
    // judged before the execution is, whatever its file events were.
    void scansAProgramRunFromAWatchedFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("scanned");
        QTest::newRow("watched folder") << QStringLiteral("/tmp") << true;
        QTest::newRow("unwatched folder") << QStringLiteral("/run") << false;
    }

    void scansAProgramRunFromAWatchedFolder()
    {
        QFETCH(QString, folder);
        QFETCH(bool, scanned);
        // Written before the monitor starts: no file event ever names it.
        QTemporaryDir dir(folder + QStringLiteral("/exec-XXXXXX"));
        QVERIFY(dir.isValid());
        const QString program = writeMarkerFile(dir.path(), QStringLiteral("payload"));
        QVERIFY(!program.isEmpty());

        EdrMonitor monitor;
        monitor.start();
        const auto stop = qScopeGuard([&monitor] { monitor.stop(); });
        QSignalSpy quarantined(&monitor, &EdrMonitor::quarantined);
        QList<BehaviorEvent> ingested;
        connect(&monitor, &EdrMonitor::eventIngested, this,
            [&ingested](const BehaviorEvent &event) { ingested << event; });
        // Never a live process, so the exec record names only the image, not a process /proc can
        // show.
        const int pid = 4000000; // never a live process
        BehaviorEvent exec = processEvent(EventCategory::ProcessCreate, EventSeverity::High, pid);
        exec.image = program;
        monitor.ingestEvent(exec);

        QCOMPARE(quarantined.count(), scanned ? 1 : 0);
        QCOMPARE(QFile::exists(program), !scanned);
        QList<EventCategory> categories;
        for (const BehaviorEvent &event : std::as_const(ingested)) {
            if (event.pid == pid)
                categories << event.category;
        }
        // A scan shows as a FileDrop emitted before the ProcessCreate; in an unwatched folder only
        // the ProcessCreate is emitted and the file stays.
        const QList<EventCategory> expected = scanned
            ? QList<EventCategory> { EventCategory::FileDrop, EventCategory::ProcessCreate }
            : QList<EventCategory> { EventCategory::ProcessCreate };
        QCOMPARE(categories, expected);
    }

    // A program is judged at its execution as the file it is, whatever name
    // ran it and however long its path: a marked script written before the
    // monitor started (no file event ever names it), then run, is stored.
    void scansTheFileAnExecutionRan_data()
    {
        QTest::addColumn<QString>("runBy");
        QTest::newRow("its own short path") << "path";
        QTest::newRow("its own 382-byte path") << "long path";
        QTest::newRow("a link outside the watched folders") << "link";
    }

    void scansTheFileAnExecutionRan()
    {
        QFETCH(QString, runBy);
        QTemporaryDir dir; // in the watched /tmp
        QVERIFY(dir.isValid());
        // Runs until killed, and never executes anything in its place.
        const QByteArray content = "#!/bin/sh\n# " + m_marker + "\nwhile :; do sleep 1; done\n";
        // makeFileAtPathLength builds a 382-byte path under dir/long and writes the content; it
        // returns an empty string on failure, which is checked below, while the other rows write
        // the file themselves.
        const QString program = runBy == QLatin1String("long path")
            ? makeFileAtPathLength(dir.path() + QStringLiteral("/long"), 382, content)
            : dir.path() + QStringLiteral("/updater.sh");
        QVERIFY(!program.isEmpty());
        if (runBy != QLatin1String("long path"))
            QVERIFY(writeFile(program, content));
        QCOMPARE(::chmod(QFile::encodeName(program).constData(), 0755), 0);
        // Under /run, which is not watched; the link row runs the program through a link here.
        QTemporaryDir links(QStringLiteral("/run/exec-links-XXXXXX")); // not watched
        QVERIFY(links.isValid());
        QString runAs = program;
        if (runBy == QLatin1String("link")) {
            runAs = links.path() + QStringLiteral("/updater");
            QVERIFY(QFile::link(program, runAs));
        }

        MessageLog log;
        EdrMonitor monitor;
        QStringList stored;
        const auto stop = startStoring(monitor, stored);
        // Without eBPF no execution is ever seen, so the slot is skipped instead of waiting.
        if (log.indexOf(QStringLiteral("\nEdrMonitor: \u25b8 eBPF kernel telemetry ACTIVE")) < 0)
            QSKIP("eBPF telemetry is not available here: executions are not seen");

        ChildProcess child;
        QVERIFY(child.start(runAs, {}));
        // The prefix uses the program's own file name, also in the link row: what is stored is the
        // file the execution ran, not the link's name "updater".
        const QString prefix = StoreDir + QLatin1Char('/') + fileNameOf(program) + QLatin1Char('.');
        QTRY_VERIFY2_WITH_TIMEOUT(
            !stored
                 .filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(prefix)
                     + QStringLiteral("\\d+\\.\\d+$")))
                 .isEmpty(),
            qPrintable(log.lines().join(QLatin1Char('\n'))), 10000);
        QVERIFY(!QFile::exists(program));
        // Only the target was moved; the link remains, now dangling.
        if (runBy == QLatin1String("link"))
            QVERIFY(QFileInfo(runAs).isSymLink());
    }

    // A process flooding one kind still has its records of other kinds
    // handled and scored: the queue bounds each kind, not the process.
    void scoresOtherKindsOfAFloodingProcess()
    {
        EdrMonitor monitor;
        const int flooder = 4000001; // above any pid: never a live process
        QSet<int> categories;
        qint64 mprotects = 0;
        connect(&monitor, &EdrMonitor::eventIngested, this, [&](const BehaviorEvent &event) {
            if (event.pid != flooder)
                return;
            categories.insert(int(event.category));
            if (event.category == EventCategory::MemoryAllocate)
                mprotects += event.count;
        });
        // Each mprotect detail differs, so none coalesce as repeats, yet all are one kind; the
        // connect and attach after them are other kinds and must still be handled.
        constexpr int Records = 5000;
        BehaviorEvent event
            = processEvent(EventCategory::MemoryAllocate, EventSeverity::Medium, flooder);
        event.image = QStringLiteral("flooder");
        for (int i = 0; i < Records; ++i) {
            event.detail = QStringLiteral("mprotect start=0x%1").arg(i, 0, 16);
            monitor.enqueueEvent(EventQueue::Lane::Kernel, event);
        }
        BehaviorEvent connectRecord = event;
        connectRecord.category = EventCategory::NetworkConnect;
        connectRecord.severity = EventSeverity::Low;
        connectRecord.address = QStringLiteral("127.0.0.1:3333");
        BehaviorEvent attach = event;
        attach.category = EventCategory::RemoteThread;
        attach.severity = EventSeverity::High;
        attach.targetPid = 4000002;
        monitor.enqueueEvent(EventQueue::Lane::Kernel, connectRecord);
        monitor.enqueueEvent(EventQueue::Lane::Kernel, attach);
        QTRY_COMPARE_WITH_TIMEOUT(mprotects, qint64(Records), 10000);
        QTRY_VERIFY(categories.contains(int(EventCategory::NetworkConnect))
            && categories.contains(int(EventCategory::RemoteThread)));
        // 5000 mprotects (30 then 6 each), a connect and an attach, less the
        // decay of the time the drain took (90 s time constant).
        const double expected = 30 + (Records - 1) * 6 + 7.2 + 67.5;
        QVERIFY2(qAbs(monitor.behavioralEngine()->scoreFor(flooder) - expected) < expected * 0.01,
            qPrintable(QString::number(monitor.behavioralEngine()->scoreFor(flooder))));
    }

    void neverQuarantinesThroughALink()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // The link points at a real marker file; the event names only the link.
        const QString target = writeMarkerFile(temp.path(), QStringLiteral("real.bin"));
        const QString link = temp.path() + QStringLiteral("/planted");
        QVERIFY(QFile::link(target, link));

        EdrMonitor monitor;
        QSignalSpy ingested(&monitor, &EdrMonitor::eventIngested);
        QSignalSpy quarantined(&monitor, &EdrMonitor::quarantined);
        monitor.ingestEvent(fileEvent(EventCategory::FileDrop, link));

        QCOMPARE(quarantined.count(), 0);
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(QFile::exists(target));
        QVERIFY(storedFiles().filter(QStringLiteral("planted")).isEmpty());
        QCOMPARE(ingested.count(), 1);
        // The event is still reported Critical, while neither the link nor its target is moved
        // into the store.
        QCOMPARE(ingested.at(0).at(0).value<BehaviorEvent>().severity, EventSeverity::Critical);
    }

    void scoresOnlyUnprotectedPositivePids_data()
    {
        QTest::addColumn<int>("pid");
        QTest::addColumn<bool>("scored");
        // -1 stands for no process and 1 for a system pid; 20000 need not be a running process to
        // be scored.
        QTest::newRow("no process") << -1 << false;
        QTest::newRow("system pid") << 1 << false;
        QTest::newRow("ordinary pid") << 20000 << true;
    }

    void scoresOnlyUnprotectedPositivePids()
    {
        QFETCH(int, pid);
        QFETCH(bool, scored);
        EdrMonitor monitor;
        QSignalSpy ingested(&monitor, &EdrMonitor::eventIngested);
        // An event with no path: only its pid and image matter for the score.
        BehaviorEvent event = fileEvent(EventCategory::NetworkConnect, QString(), pid);
        event.image = QStringLiteral("/tmp/halvane-test-image");
        monitor.ingestEvent(event);
        QCOMPARE(ingested.count(), 1);
        QCOMPARE(monitor.behavioralEngine()->scoreFor(pid) > 0, scored);
    }

    // A file written in a temporary folder is a drop whatever its shape: an
    // attacker picks the shape, and only a strong signal lets a decision kill.
    void scoresTemporaryWritesOfAnyShape_data()
    {
        // An empty name makes a folder, and a mode of -1 creates nothing at all, so the event
        // names a missing path.
        QTest::addColumn<QString>("name"); // empty: a folder
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("mode");
        QTest::newRow("log") << "app.log" << QByteArray("started\n") << 0644;
        QTest::newRow("lock file") << "svc.lock" << QByteArray() << 0600;
        QTest::newRow("XOR-ed payload") << "upd.dat" << QByteArray(64, '\x5a') << 0644;
        QTest::newRow("folder") << QString() << QByteArray() << 0755;
        QTest::newRow("execute bit") << "payload" << QByteArray("data") << 0744;
        QTest::newRow("ELF start") << "blob"
                                   << QByteArray("\x7f"
                                                 "ELF\x02\x01")
                                   << 0644;
        QTest::newRow("versioned library") << "libx.so.1" << QByteArray("lib") << 0644;
        QTest::newRow("gone before it was seen") << "gone" << QByteArray() << -1;
    }

    void scoresTemporaryWritesOfAnyShape()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(int, mode);
        QTemporaryDir temp; // under /tmp
        QVERIFY(temp.isValid());
        const QString path = temp.path() + QLatin1Char('/') + (name.isEmpty() ? "dir" : name);
        if (name.isEmpty())
            QVERIFY(QDir().mkdir(path));
        else if (mode >= 0)
            QVERIFY(
                writeFile(path, content) && ::chmod(QFile::encodeName(path), mode_t(mode)) == 0);

        EdrMonitor monitor;
        QSignalSpy ingested(&monitor, &EdrMonitor::eventIngested);
        const int pid = 20000;
        monitor.ingestEvent(fileEvent(EventCategory::FileDrop, path, pid));
        QCOMPARE(ingested.count(), 1);
        // Each shape, even a folder or a missing file, gives pid 20000 the same 20 points of one
        // FileDrop.
        QCOMPARE(monitor.behavioralEngine()->scoreFor(pid), 20.0);
    }

    void reportsInsteadOfKillingInReportOnlyMode()
    {
        ChildProcess child;
        QVERIFY(child.start(QStringLiteral("/bin/sleep"), { QStringLiteral("60") }));
        EdrMonitor monitor;
        QSignalSpy reported(&monitor, &EdrMonitor::reportedOnly);
        QSignalSpy mitigated(&monitor, &EdrMonitor::mitigated);

        const QString line
            = QStringLiteral("EdrMonitor: REPORT-ONLY \u2014 would have killed pid=%1 "
                             "(/bin/sleep) \u2014 test reason")
                  .arg(child.pid());
        // ignoreMessage also makes the test fail if this exact warning is not emitted, so it
        // checks the report text.
        QTest::ignoreMessage(QtWarningMsg, line.toUtf8().constData());
        monitor.mitigateProcess(
            child.pid(), QStringLiteral("/bin/sleep"), QStringLiteral("test reason"));
        // No pid test in this mode either.
        QTest::ignoreMessage(
            QtWarningMsg, "EdrMonitor: REPORT-ONLY \u2014 would have killed pid=0 (x) \u2014 y");
        // Report-only skips the pid checks too: pid 0 is reported, not blocked.
        monitor.mitigateProcess(0, QStringLiteral("x"), QStringLiteral("y"));

        QCOMPARE(reported.count(), 2);
        // reportedOnly carries the pid at index 0 and the reason at index 2.
        QCOMPARE(reported.at(0).at(0).toInt(), int(child.pid()));
        QCOMPARE(reported.at(0).at(2).toString(), QStringLiteral("test reason"));
        QCOMPARE(mitigated.count(), 0);
        QVERIFY(child.isRunning());
    }

    // One event that draws a decision from both engines: the behavioural
    // engine is fed first, and both decisions come before the event itself.
    void decidesBehaviourFirstThenHeuristicThenAnnounces()
    {
        ChildProcess child;
        QVERIFY(child.start(QStringLiteral("/bin/sleep"), { QStringLiteral("60") }));
        const int pid = int(child.pid());
        EdrMonitor monitor;
        QStringList order;
        connect(&monitor, &EdrMonitor::reportedOnly, this,
            [&](int, const QString &, const QString &reason) { order << reason; });
        connect(&monitor, &EdrMonitor::eventIngested, this,
            [&](const BehaviorEvent &event) { order << eventCategorySlug(event.category); });

        BehaviorEvent fileless
            = processEvent(EventCategory::ProcessCreate, EventSeverity::High, pid);
        // An image under /memfd: is an execution from memory; with the drop and persistence
        // install from runAttack it still draws no decision.
        fileless.image = QStringLiteral("/memfd:stage"); // heuristic 80
        monitor.ingestEvent(fileless);
        runAttack(monitor, pid, false);
        QCOMPARE(order, QStringList({ "process-create", "file-drop", "persistence-install" }));
        // A crafted record: nothing is sent. Heuristic 80 + 30, and the third
        // stage of a behavioural kill chain.
        BehaviorEvent reserved
            = processEvent(EventCategory::NetworkConnect, EventSeverity::Medium, pid);
        reserved.address = QStringLiteral("203.0.113.9:443");
        // Two warnings are expected, one for each engine's decision on the next event.
        for (int decisions = 0; decisions < 2; ++decisions) {
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^EdrMonitor: REPORT-ONLY \u2014 would have "
                                                  "killed pid=%1 ")
                                       .arg(pid)));
        }
        monitor.ingestEvent(reserved);

        // After the first three entries come the kill-chain reason, then a reason starting
        // "behavioral score 1", then the event itself: both decisions come before the event is
        // announced.
        QCOMPARE(order.size(), 6);
        QCOMPARE(order.at(3), QStringLiteral("Behavioral kill-chain detected"));
        QVERIFY2(
            order.at(4).startsWith(QStringLiteral("behavioral score 1")), qPrintable(order.at(4)));
        QCOMPARE(order.at(5), QStringLiteral("network-connect"));
        QVERIFY(child.isRunning());
    }

    void refusesInvalidAndProtectedPids_data()
    {
        QTest::addColumn<int>("pid");
        QTest::addColumn<QString>("warning");
        // Both rows emit mitigated once with success false at index 3; 700 is refused as a system
        // pid, at most 1000 by the message.
        QTest::newRow("pid 0") << 0
                               << QStringLiteral(
                                      "EdrMonitor: BLOCKED mitigation of invalid pid=0 (why)");
        QTest::newRow("system pid 700")
            << 700
            << QStringLiteral("EdrMonitor: BLOCKED mitigation of protected process pid=700 "
                              "(/tmp/x) \u2014 system pid (\u2264 1000)");
    }

    void refusesInvalidAndProtectedPids()
    {
        QFETCH(int, pid);
        QFETCH(QString, warning);
        EdrMonitor monitor;
        monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
        QSignalSpy mitigated(&monitor, &EdrMonitor::mitigated);
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
        monitor.mitigateProcess(pid, QStringLiteral("/tmp/x"), QStringLiteral("why"));
        QCOMPARE(mitigated.count(), 1);
        QCOMPARE(mitigated.at(0).at(3).toBool(), false);
    }

    void killsAfterStoringWhatCanBeStored_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("killed");
        QTest::newRow("program dropped in a temporary folder") << "dropped" << true << true;
        QTest::newRow("program named with a byte that is not UTF-8") << "bytes" << true << true;
        QTest::newRow("script run by a system interpreter") << "script" << false << true;
        QTest::newRow("program in memory") << "memfd" << false << true;
        QTest::newRow("process that has ended") << "ended" << false << false;
    }

    void killsAfterStoringWhatCanBeStored()
    {
        QFETCH(QString, kind);
        QFETCH(bool, stored);
        QFETCH(bool, killed);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());

        ChildProcess child;
        QString executable;
        QString script;
        std::function<bool(const QString &)> running;
        if (kind == QLatin1String("dropped") || kind == QLatin1String("ended")) {
            executable = temp.path() + QStringLiteral("/payload");
            QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), executable));
            QVERIFY(child.start(executable, { QStringLiteral("60") }));
            running = [executable](const QString &exe) { return exe == executable; };
        } else if (kind == QLatin1String("bytes")) {
            // The name ends in a byte that is not UTF-8; encodePath gives chmod the same bytes the
            // file was written with.
            executable = temp.path() + QStringLiteral("/payload") + decodePath("\xff");
            QByteArray program;
            // Reads /bin/sleep whole, up to 64 MiB (64 << 20).
            QVERIFY(readRegularFile(QStringLiteral("/bin/sleep"), 64 << 20, &program));
            QVERIFY(writeFile(executable, program));
            QCOMPARE(::chmod(encodePath(executable).constData(), 0755), 0);
            QVERIFY(child.start(executable, { QStringLiteral("60") }));
            running = [executable](const QString &exe) { return exe == executable; };
        } else if (kind == QLatin1String("script")) {
            script = temp.path() + QStringLiteral("/payload.sh");
            QVERIFY(writeFile(script, "#!/bin/sh\nwhile :; do sleep 1; done\n"));
            QVERIFY(child.start(QStringLiteral("/bin/sh"), { script }));
            // The executable link of a script names its shell by the canonical path; neither the
            // shell nor the script is stored, yet the process is killed.
            const QString shell = QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath();
            running = [shell](const QString &exe) { return exe == shell; };
        } else {
            QVERIFY(child.start(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/memfd_sleeper"),
                { QStringLiteral("60") }));
            // A program run from memory has an executable link starting with /memfd:, so there is
            // no file to store.
            running = [](const QString &exe) { return exe.startsWith(QLatin1String("/memfd:")); };
        }
        const int pid = child.pid();
        // Above 1000, so the child is not refused as a system pid.
        QVERIFY(pid > 1000);
        // Only once the child runs its program may it be judged by it.
        QTRY_VERIFY_WITH_TIMEOUT(running(procfs::exeLink(pid)), 10000);
        const QString exe = procfs::exeLink(pid);
        // Killed and reaped before the monitor looks: nothing is stored, mitigation reports
        // failure and the file stays.
        if (kind == QLatin1String("ended")) {
            ::kill(pid, SIGKILL);
            QVERIFY(child.waitForExit(10000));
        }

        EdrMonitor monitor;
        monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
        QStringList order;
        connect(&monitor, &EdrMonitor::quarantined, &monitor,
            [&order](const QString &path) { order << QStringLiteral("quarantined ") + path; });
        connect(&monitor, &EdrMonitor::mitigated, &monitor,
            [&order](int, const QString &, const QString &, bool success) {
                order << (success ? QStringLiteral("mitigated yes")
                                  : QStringLiteral("mitigated no"));
            });
        // The image argument is just "image": the stored name checked below comes from the
        // process's own executable.
        monitor.mitigateProcess(pid, QStringLiteral("image"), QStringLiteral("test"));

        // When something is stored, the quarantine comes first and the kill second.
        QCOMPARE(order.size(), stored ? 2 : 1);
        QCOMPARE(order.last(),
            killed ? QStringLiteral("mitigated yes") : QStringLiteral("mitigated no"));
        if (stored) {
            QVERIFY2(order.first().startsWith(QStringLiteral("quarantined ") + StoreDir
                         + QLatin1Char('/') + fileNameOf(executable) + QLatin1Char('.')),
                qPrintable(escapeControlChars(order.first())));
            struct stat st;
            // lstatPath fails: nothing is left at the path, not even a link.
            QVERIFY(!lstatPath(executable, &st));
        }
        if (killed) {
            QVERIFY(child.waitForExit(10000));
            QCOMPARE(child.terminationSignal(), SIGKILL);
        }
        if (kind == QLatin1String("script")) {
            QVERIFY2(QFile::exists(exe), qPrintable(exe));
            QVERIFY(QFile::exists(script));
        }
        if (kind == QLatin1String("ended"))
            QVERIFY(QFile::exists(executable));
    }

    void sparesAProcessThatTookTheEventsPid_data()
    {
        QTest::addColumn<qint64>("eventAgeMs");
        QTest::addColumn<bool>("killed");
        // 60,000 ms puts the event a minute before now, before the child started.
        QTest::newRow("event from the process's own lifetime") << qint64(0) << true;
        QTest::newRow("event older than the process") << qint64(60000) << false;
    }

    void sparesAProcessThatTookTheEventsPid()
    {
        QFETCH(qint64, eventAgeMs);
        QFETCH(bool, killed);
        ChildProcess child;
        QVERIFY(startRunning(child, QStringLiteral("/bin/sleep"), { QStringLiteral("60") }));

        EdrMonitor monitor;
        monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
        QStringList order;
        connect(&monitor, &EdrMonitor::mitigated, &monitor,
            [&order](int, const QString &, const QString &, bool success) {
                order << (success ? QStringLiteral("mitigated yes")
                                  : QStringLiteral("mitigated no"));
            });
        connect(&monitor, &EdrMonitor::eventIngested, &monitor,
            [&order](const BehaviorEvent &) { order << QStringLiteral("ingested"); });

        // Two executions from memory: the heuristic engine decides on the second.
        BehaviorEvent event;
        event.category = EventCategory::ProcessCreate;
        event.severity = EventSeverity::High;
        // The age is subtracted from now, so the event either falls in the child's lifetime or
        // predates it.
        event.timestampMs = QDateTime::currentMSecsSinceEpoch() - eventAgeMs;
        event.pid = child.pid();
        event.image = QStringLiteral("/memfd:halvane-test (deleted)");
        if (!killed) {
            QTest::ignoreMessage(QtWarningMsg,
                QStringLiteral("EdrMonitor: pid=%1 (/memfd:halvane-test (deleted)) "
                               "is no longer the process that was scored; not "
                               "killed")
                    .arg(child.pid())
                    .toUtf8()
                    .constData());
        }
        monitor.ingestEvent(event);
        monitor.ingestEvent(event);

        // The second event's decision, kill or refusal, comes between the two ingested signals,
        // before its own announcement.
        const QStringList expected { QStringLiteral("ingested"),
            killed ? QStringLiteral("mitigated yes") : QStringLiteral("mitigated no"),
            QStringLiteral("ingested") };
        QCOMPARE(order, expected);
        if (killed) {
            QVERIFY(child.waitForExit(10000));
            QCOMPARE(child.terminationSignal(), SIGKILL);
        } else {
            QVERIFY(child.isRunning());
        }
    }

    void judgesAReusedPidByItsNewProcess_data()
    {
        QTest::addColumn<bool>("attacks"); // both processes run the whole chain
        QTest::newRow("innocent process after one that scored 72.5") << false;
        QTest::newRow("attacker after a killed attacker") << true;
    }

    void judgesAReusedPidByItsNewProcess()
    {
        QFETCH(bool, attacks);
        EdrMonitor monitor;
        monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
        QSignalSpy mitigated(&monitor, &EdrMonitor::mitigated);

        ChildProcess first;
        QVERIFY(startRunning(first, QStringLiteral("/bin/sleep"), { QStringLiteral("60") }));
        const int pid = first.pid();
        // With attacks true the full chain kills the first process; otherwise only the drop and
        // persistence install are sent.
        runAttack(monitor, pid, attacks);
        if (attacks) {
            QVERIFY(first.waitForExit(10000));
            QCOMPARE(first.terminationSignal(), SIGKILL);
            QCOMPARE(mitigated.count(), 1);
        } else {
            QVERIFY(qAbs(monitor.behavioralEngine()->scoreFor(pid) - 72.5) < 0.01);
            ::kill(pid, SIGKILL);
            QVERIFY(first.waitForExit(10000));
            QCOMPARE(mitigated.count(), 0);
            // Start times tick every 10 ms: a process that took the pid within
            // the same tick, after an end the monitor did not cause, would look
            // like the first one. Only a kill of its own is remembered by pin.
            QTest::qSleep(20);
        }

        // The second process takes the same pid through ns_last_pid, so any state kept for the pid
        // must not carry over.
        const auto second = startAtPid(pid, QStringLiteral("/bin/sleep"), { QStringLiteral("60") });
        QVERIFY2(second, "could not start a process at the same pid");
        if (attacks) {
            // Judged on its own deeds: the first one's kill spares it nothing.
            runAttack(monitor, pid);
            QVERIFY(second->waitForExit(10000));
            QCOMPARE(second->terminationSignal(), SIGKILL);
            QCOMPARE(mitigated.count(), 2);
            QVERIFY(mitigated.at(1).at(3).toBool());
        } else {
            // One connect: its own weight, nothing inherited.
            monitor.ingestEvent(
                processEvent(EventCategory::NetworkConnect, EventSeverity::Medium, pid));
            // One Medium connect alone gives 12.0: none of the first process's 72.5 is inherited.
            QVERIFY(qAbs(monitor.behavioralEngine()->scoreFor(pid) - 12.0) < 0.01);
            QCOMPARE(mitigated.count(), 0);
            QVERIFY(second->isRunning());
        }
    }

    void killsAProcessOnce()
    {
        ChildProcess child;
        QVERIFY(startRunning(child, QStringLiteral("/bin/sleep"), { QStringLiteral("60") }));
        const int pid = child.pid();
        EdrMonitor monitor;
        monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
        QSignalSpy mitigated(&monitor, &EdrMonitor::mitigated);
        int enforced = 0;
        {
            // Scoped so the handler is restored before the checks below, and the count is taken
            // while the lines are still kept.
            MessageLog log;
            // The chain kills; the injection then reaches the score request,
            // a second decision about the dying (unreaped) process.
            runAttack(monitor, pid);
            monitor.ingestEvent(
                processEvent(EventCategory::RemoteThread, EventSeverity::High, pid));
            enforced = log.count(QStringLiteral("EdrMonitor: ENFORCED"));
        }
        // The injection's score is still added to the dying process.
        QVERIFY(monitor.behavioralEngine()->scoreFor(pid) > 100.0);
        QCOMPARE(enforced, 1);
        QCOMPARE(mitigated.count(), 1);
        QVERIFY(mitigated.at(0).at(3).toBool());
        QVERIFY(child.waitForExit(10000));
        QCOMPARE(child.terminationSignal(), SIGKILL);
    }

    // The engines decide on the weak chain whatever came before it; the
    // decision kills only when the process also showed a strong signal.
    void killsOnlyWithAStrongSignal_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<bool>("killed");
        // Each row's list comes before the weak chain; "yara" is not a name namedEvent knows and
        // is handled apart.
        QTest::newRow("weak chain alone") << QStringList() << false;
        QTest::newRow("persistence write") << QStringList { "persistence" } << true;
        QTest::newRow("YARA match on a file it wrote") << QStringList { "yara" } << true;
        QTest::newRow("ptrace attach to another process") << QStringList { "attach" } << true;
        QTest::newRow("ptrace write into another process") << QStringList { "poke-other" } << true;
        QTest::newRow("ptrace write into itself") << QStringList { "poke-self" } << false;
        QTest::newRow("connect to a flagged address") << QStringList { "flagged" } << true;
        QTest::newRow("program run from memory") << QStringList { "memfd-exec" } << true;
        QTest::newRow("memfd_create alone") << QStringList { "memfd-create" } << false;
        QTest::newRow("RWX memory after a connect")
            << QStringList { "exec", "connect", "rwx" } << true;
        QTest::newRow("memory made executable after a connect")
            << QStringList { "exec", "connect", "wx" } << true;
        QTest::newRow("RWX memory before any connect, as a JIT makes it")
            << QStringList { "exec", "rwx", "connect" } << false;
        QTest::newRow("RWX memory of a program not seen starting")
            << QStringList { "connect", "rwx" } << false;
        QTest::newRow("RWX mapping found in /proc")
            << QStringList { "exec", "connect", "proc-rwx" } << false;
    }

    void killsOnlyWithAStrongSignal()
    {
        QFETCH(QStringList, before);
        QFETCH(bool, killed);
        Suspect suspect;
        QVERIFY(suspect.start());
        const int pid = suspect.pid();

        EdrMonitor monitor;
        monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
        QSignalSpy mitigated(&monitor, &EdrMonitor::mitigated);
        QSignalSpy withheld(&monitor, &EdrMonitor::withheld);
        // The yara row drops a marker file by the suspect before the named events, then removes
        // "yara" from the list.
        if (before.contains(QLatin1String("yara"))) {
            const QString stage = writeMarkerFile(suspect.temp.path(), QStringLiteral("stage.bin"));
            QVERIFY(!stage.isEmpty());
            monitor.ingestEvent(fileEvent(EventCategory::FileDrop, stage, pid));
            before.removeAll(QStringLiteral("yara"));
        }
        // Rows without a kill must log the "no strong signal" warning for this pid.
        if (!killed) {
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^EdrMonitor: REPORT-ONLY \u2014 no strong "
                                                  "signal, not killing pid=%1 ")
                                       .arg(pid)));
        }
        // For example {"exec", "connect", "rwx"} plus the weak chain sends exec, connect, rwx,
        // drop, connect and image, stamped now+10 to now+60.
        ingestNamed(monitor, before + WeakChain, pid, suspect.file);

        if (killed) {
            QCOMPARE(withheld.count(), 0);
            QVERIFY(!mitigated.isEmpty());
            QVERIFY(mitigated.at(0).at(3).toBool());
            QVERIFY(suspect.child.waitForExit(10000));
            QCOMPARE(suspect.child.terminationSignal(), SIGKILL);
        } else {
            // The chain, and in some rows the score as well.
            QCOMPARE(mitigated.count(), 0);
            QVERIFY(!withheld.isEmpty());
            // Every withheld row carries the kill-chain reason at index 2, whether or not the
            // score also drew a decision.
            QCOMPARE(
                withheld.at(0).at(2).toString(), QStringLiteral("Behavioral kill-chain detected"));
            QVERIFY(suspect.child.isRunning());
        }
    }

    // A decision held back for want of a strong signal is carried out once
    // one comes: a kill, or in report-only mode the usual report.
    void carriesOutAHeldDecisionOnceAStrongSignalFollows_data()
    {
        QTest::addColumn<bool>("autoKill");
        QTest::newRow("auto-kill") << true;
        QTest::newRow("report-only") << false;
    }

    void carriesOutAHeldDecisionOnceAStrongSignalFollows()
    {
        QFETCH(bool, autoKill);
        Suspect suspect;
        QVERIFY(suspect.start());
        const int pid = suspect.pid();

        EdrMonitor monitor;
        if (autoKill)
            monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
        QSignalSpy mitigated(&monitor, &EdrMonitor::mitigated);
        QSignalSpy reported(&monitor, &EdrMonitor::reportedOnly);
        QSignalSpy withheld(&monitor, &EdrMonitor::withheld);
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^EdrMonitor: REPORT-ONLY \u2014 no strong signal, "
                                              "not killing pid=%1 ")
                                   .arg(pid)));
        // An exec and the weak chain: one decision withheld, the child left running.
        ingestNamed(monitor, QStringList { "exec" } + WeakChain, pid, suspect.file);
        QCOMPARE(withheld.count(), 1);
        QVERIFY(suspect.child.isRunning());

        if (!autoKill) {
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(
                    QStringLiteral("^EdrMonitor: REPORT-ONLY \u2014 would have killed pid=%1 ")
                        .arg(pid)));
        }
        // Strong, and too light to draw a decision of its own.
        ingestNamed(monitor, { "flagged" }, pid, suspect.file);
        // The flagged connect adds no withheld decision; the decision carried out is the held
        // kill-chain one.
        QCOMPARE(withheld.count(), 1);
        if (autoKill) {
            QCOMPARE(mitigated.count(), 1);
            QCOMPARE(
                mitigated.at(0).at(2).toString(), QStringLiteral("Behavioral kill-chain detected"));
            QVERIFY(mitigated.at(0).at(3).toBool());
            QVERIFY(suspect.child.waitForExit(10000));
            QCOMPARE(suspect.child.terminationSignal(), SIGKILL);
        } else {
            QCOMPARE(reported.count(), 1);
            QCOMPARE(
                reported.at(0).at(2).toString(), QStringLiteral("Behavioral kill-chain detected"));
            QVERIFY(suspect.child.isRunning());
        }
    }

    // Kernel records other than executions name a process by its 15-character
    // name; every decision names the program by its path, as its execution
    // did or, with none seen, as /proc does.
    void namesTheProgramByItsFullPath_data()
    {
        QTest::addColumn<bool>("executionSeen");
        QTest::newRow("execution seen") << true;
        QTest::newRow("only process names") << false;
    }

    void namesTheProgramByItsFullPath()
    {
        QFETCH(bool, executionSeen);
        Suspect suspect;
        const QString program = suspect.temp.path() + QStringLiteral("/pipewire");
        // A copy of /bin/sleep named pipewire, so non-exec records name it "pipewire" while its
        // path is in the temporary folder.
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
        QVERIFY(suspect.start(program));
        const int pid = suspect.pid();

        EdrMonitor monitor;
        monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
        QSignalSpy mitigated(&monitor, &EdrMonitor::mitigated);
        QSignalSpy heuristic(&monitor, &EdrMonitor::heuristicDecision);
        QStringList names = executionSeen ? QStringList { "exec" } : QStringList();
        // Four flagged connects: the heuristic engine's own decision too.
        names << "flagged"
              << "flagged"
              << "flagged"
              << "flagged" << WeakChain;
        // In the row without an exec the full path can only come from /proc.
        ingestNamed(monitor, names, pid, suspect.file);

        // Two decisions, one kill: both name the program by its path, not by its process name.
        QCOMPARE(mitigated.count(), 1);
        QCOMPARE(mitigated.at(0).at(1).toString(), program);
        QCOMPARE(heuristic.count(), 1);
        QCOMPARE(heuristic.at(0).at(1).toString(), program);
        QVERIFY(suspect.child.waitForExit(10000));
        QCOMPARE(suspect.child.terminationSignal(), SIGKILL);
    }

    // A process judged protected loses that answer once the pid holds another
    // process or the process runs another program; each time the event names
    // it as before, by the kernel's process name of the judged program.
    void protectionEndsWithTheProcessOrItsProgram_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("pid taken by another program") << "reuse";
        // The executable link reads as before: only the end of the judged
        // process tells them apart.
        QTest::newRow("pid taken by the same program under another name")
            << "reuse under another name";
        QTest::newRow("the process executes another program") << "exec";
    }

    void protectionEndsWithTheProcessOrItsProgram()
    {
        QFETCH(QString, change);
        if (!QFileInfo(QStringLiteral("/srv")).isDir())
            QSKIP("/srv does not exist here");
        // A folder outside home and temporary folders, private to this test.
        QVERIFY(mountTmpfs(QStringLiteral("/srv")));
        // A shell protected by its name; it runs /bin/sleep once /srv/go exists.
        const QString service = QStringLiteral("/srv/pipewire");
        // A copy of the shell at /srv/pipewire; its first connect leaves the pid unscored (-1),
        // which shows it is judged protected.
        QVERIFY(QFile::copy(QStringLiteral("/bin/sh"), service));
        const QStringList script { QStringLiteral("-c"),
            QStringLiteral("while [ ! -e /srv/go ]; do sleep 0.02; done; exec /bin/sleep 60") };
        ChildProcess first;
        QVERIFY(startRunning(first, service, script));
        const int pid = first.pid();

        EdrMonitor monitor;
        const auto connectEvent = [pid] {
            BehaviorEvent event
                = processEvent(EventCategory::NetworkConnect, EventSeverity::Medium, pid);
            event.image = QStringLiteral("pipewire"); // the kernel's process name
            return event;
        };
        monitor.ingestEvent(connectEvent());
        QCOMPARE(monitor.behavioralEngine()->scoreFor(pid), -1.0);

        std::unique_ptr<ChildProcess> second;
        if (change == QLatin1String("exec")) {
            QVERIFY(writeFile(QStringLiteral("/srv/go"), QByteArray()));
            // Once /srv/go exists the shell execs /bin/sleep; the wait ends when the executable
            // link shows it.
            QTRY_VERIFY_WITH_TIMEOUT(procfs::exeLink(pid).endsWith(QLatin1String("/sleep")), 10000);
        } else {
            ::kill(pid, SIGKILL);
            QVERIFY(first.waitForExit(10000));
            QString program = QStringLiteral("/bin/sleep");
            QStringList arguments { QStringLiteral("60") };
            if (change == QLatin1String("reuse under another name")) {
                // A link to the same shell copy, run with the same script, so the executable link
                // reads as before.
                program = QStringLiteral("/srv/other");
                QVERIFY(QFile::link(service, program));
                arguments = script;
            }
            second = startAtPid(pid, program, arguments);
            QVERIFY2(second, "could not start a process at the same pid");
        }
        monitor.ingestEvent(connectEvent());
        // After the change the same connect scores the pid.
        QVERIFY(monitor.behavioralEngine()->scoreFor(pid) > 0.0);
    }

    // A listed service is spared only when the process runs the listed file
    // itself: a copy that a mount namespace of its own puts at the listed
    // path is killed like any program, and the listed file stays in place.
    void sparesOnlyTheListedServiceFile_data()
    {
        QTest::addColumn<bool>("ownNamespaceCopy");
        QTest::newRow("the listed file") << false;
        QTest::newRow("a copy at the listed path in a mount namespace of its own") << true;
    }

    void sparesOnlyTheListedServiceFile()
    {
        QFETCH(bool, ownNamespaceCopy);
        const QString listed = QStringLiteral("/usr/libexec/packagekitd");
        QVERIFY(mountTmpfs(QStringLiteral("/usr/libexec")));
        // Detached when the slot ends, so the tmpfs over /usr/libexec goes even after a failed
        // check.
        const auto unmount = qScopeGuard([] { ::umount2("/usr/libexec", MNT_DETACH); });
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), listed));
        QCOMPARE(::chmod(QFile::encodeName(listed).constData(), 0755), 0);
        ChildProcess child;
        if (ownNamespaceCopy)
            QVERIFY(startSleepHiddenAt(child, listed));
        else
            QVERIFY(startRunning(child, listed, { QStringLiteral("60") }));

        EdrMonitor monitor;
        monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
        QSignalSpy mitigated(&monitor, &EdrMonitor::mitigated);
        // Scored or not, as the events of the process find it.
        BehaviorEvent connectRecord
            = processEvent(EventCategory::NetworkConnect, EventSeverity::Medium, child.pid());
        connectRecord.image = QStringLiteral("packagekitd");
        monitor.ingestEvent(connectRecord);
        // The listed file itself is protected; the copy in its own namespace is scored.
        QCOMPARE(monitor.behavioralEngine()->scoreFor(child.pid()) > 0.0, ownNamespaceCopy);
        if (!ownNamespaceCopy) {
            QTest::ignoreMessage(QtWarningMsg,
                QStringLiteral("EdrMonitor: BLOCKED mitigation of protected process pid=%1 "
                               "(packagekitd) \u2014 protected executable %2")
                    .arg(child.pid())
                    .arg(listed)
                    .toUtf8()
                    .constData());
        }
        monitor.mitigateProcess(child.pid(), QStringLiteral("packagekitd"), QStringLiteral("test"));
        QCOMPARE(mitigated.count(), 1);
        QCOMPARE(mitigated.at(0).at(3).toBool(), ownNamespaceCopy);
        if (ownNamespaceCopy) {
            QVERIFY(child.waitForExit(10000));
            QCOMPARE(child.terminationSignal(), SIGKILL);
        } else {
            QVERIFY(child.isRunning());
        }
        // The listed file stays in both rows: the copy's kill stores nothing from the listed path.
        QVERIFY(QFile::exists(listed));
    }

    void leavesAnotherNamespacesFileInPlace()
    {
        // The child runs <dir>/prog from a tmpfs only its own mount namespace
        // sees; here the same path holds another file, which must stay.
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString dir = temp.path() + QStringLiteral("/mnt");
        const QString decoy = dir + QStringLiteral("/prog");
        // The decoy sits where the child's own mount namespace shows its program; the monitor sees
        // only the decoy.
        QVERIFY(writeFile(decoy, "decoy\n"));
        ChildProcess child;
        QVERIFY(startSleepHiddenAt(child, decoy));

        EdrMonitor monitor;
        monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);
        QSignalSpy quarantined(&monitor, &EdrMonitor::quarantined);
        QSignalSpy mitigated(&monitor, &EdrMonitor::mitigated);
        const QString warning
            = QStringLiteral("EdrMonitor: not quarantining %1: it is not the file "
                             "pid=%2 runs")
                  .arg(decoy)
                  .arg(child.pid());
        // The expected warning names the decoy and the pid: the monitor refuses to store a file
        // that is not the one the process runs, yet still kills.
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
        monitor.mitigateProcess(child.pid(), QStringLiteral("prog"), QStringLiteral("test"));

        QCOMPARE(quarantined.count(), 0);
        QCOMPARE(mitigated.count(), 1);
        QVERIFY(mitigated.at(0).at(3).toBool());
        QVERIFY(child.waitForExit(10000));
        QCOMPARE(child.terminationSignal(), SIGKILL);
        QFile kept(decoy);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("decoy\n"));
    }

    void resealsProtectedFilesOnIntegrityCheck()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString rules = temp.path() + QStringLiteral("/edr.yar");
        QVERIFY(writeFile(rules, "rule x { condition: false }\n"));
        // Mode 0666 is too open; protectPath is called twice on the same path.
        QVERIFY(::chmod(QFile::encodeName(rules).constData(), 0666) == 0);

        EdrMonitor monitor;
        monitor.protectPath(rules);
        monitor.protectPath(rules);
        // Listed twice, the second visit finds nothing left to change.
        QCOMPARE(monitor.selfDefenseIntegrityCheck(), 1);
        QCOMPARE(monitor.selfDefenseIntegrityCheck(), 0);
        QCOMPARE(modeOf(rules), 0644);
    }

    // The shipped rule file in the data folders is guarded by default; a path
    // given before the start replaces every default. Both files start too
    // open, so the re-seal shows which of them are guarded.
    void guardsDefaultPathsOnlyWhenNoneWasGiven_data()
    {
        QTest::addColumn<bool>("pathGiven");
        QTest::newRow("no path given") << false;
        QTest::newRow("a path given") << true;
    }

    void guardsDefaultPathsOnlyWhenNoneWasGiven()
    {
        QFETCH(bool, pathGiven);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString shipped
            = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/halvane/rules/edr.yar");
        const QString given = temp.path() + QStringLiteral("/given.yar");
        // Removes the shipped file after the monitor's block ends, also when a check fails.
        const auto removeShipped = qScopeGuard([&] { QFile::remove(shipped); });
        {
            // Written after the monitor loaded its rules, which would refuse
            // a rule file this open.
            EdrMonitor monitor;
            for (const QString &path : { shipped, given }) {
                QVERIFY(writeFile(path, "rule x { condition: false }\n"));
                QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
            }
            if (pathGiven)
                monitor.protectPath(given);
            monitor.start();
            // One file is resealed in each row: the shipped one when no path was given, the given
            // one otherwise.
            QCOMPARE(monitor.selfDefenseIntegrityCheck(), 1);
            monitor.stop();
        }
        // The file not guarded keeps 0666.
        QCOMPARE(modeOf(shipped), pathGiven ? 0666 : 0644);
        QCOMPARE(modeOf(given), pathGiven ? 0644 : 0666);
    }

    void startsSensorsOnceAndStopsThem()
    {
        auto *monitor = new EdrMonitor;
        QSignalSpy started(monitor, &EdrMonitor::started);
        QSignalSpy stopped(monitor, &EdrMonitor::stopped);
        {
            MessageLog log;
            monitor->start();
            // A second start emits no second started signal.
            monitor->start();
            QVERIFY(monitor->isRunning());
            QCOMPARE(started.count(), 1);

            const QString home = QDir::homePath();
            // The watch list ends with the two folders under the private home set in initTestCase.
            const QString watching
                = QStringLiteral("\nEdrMonitor: \u25b8 inotify filesystem fallback ACTIVE\n"
                                 "  watching: /etc/cron.d, /etc/cron.daily, /etc/systemd/system, "
                                 "/tmp, /dev/shm, /var/tmp, %1/.config/autostart, "
                                 "%1/.config/systemd/user")
                      .arg(home);
            const int fanotify
                = log.indexOf(QStringLiteral("\nEdrMonitor: \u25b8 fanotify filesystem monitor "
                                             "ACTIVE\n  report-only (no block-on-drop) \u2014 "
                                             "watch dirs engaged"));
            // Without the fanotify banner, the fallback warning must come before the inotify watch
            // list.
            if (fanotify < 0) {
                const int fallback
                    = log.indexOf(QStringLiteral("\nEdrMonitor: \u26a0 fanotify not available ("));
                const int inotify = log.lines().indexOf(watching);
                QVERIFY2(fallback >= 0 && inotify > fallback,
                    qPrintable(log.lines().join(QLatin1Char('|'))));
            }
            // Exactly one of the eBPF banners, active or not available, is logged; the same holds
            // for self-defense below.
            QCOMPARE(log.count(QStringLiteral("\nEdrMonitor: \u25b8 eBPF kernel telemetry ACTIVE"))
                    + log.count(QStringLiteral("\nEdrMonitor: \u26a0 eBPF not available (")),
                1);
            QCOMPARE(log.count(QStringLiteral("EdrMonitor: \u25b8 SELF-DEFENSE ACTIVE"))
                    + log.count(
                        QStringLiteral("EdrMonitor: \u26a0 self-defense eBPF unavailable (")),
                1);
        }
        // Stopped after the log scope; deleting the stopped monitor emits no second stopped.
        monitor->stop();
        QVERIFY(!monitor->isRunning());
        QCOMPARE(stopped.count(), 1);
        delete monitor;
        QCOMPARE(stopped.count(), 1);
    }
};

// Runs the whole class in private pid and mount namespaces; startAtPid and every kill depend on
// them.
HALVANE_TEST_MAIN_ISOLATED(TestEdrMonitor, halvane::test::Isolation::PidAndMountNamespace)
#include "tst_edrmonitor.moc"
