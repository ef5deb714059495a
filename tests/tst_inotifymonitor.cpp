/*
 * Tests for InotifyMonitor, which turns file changes under registered root folders into
 * BehaviorEvent signals and warnings. The WatchedFolder fixture builds a private temporary base
 * holding a watched "watched" folder and an unwatched "outside" sibling, and records every event
 * signal with a QSignalSpy. Its start() registers the root, calls init() and then armNotifier(),
 * in that order. sync() writes a marker file and waits for its event, so the events recorded
 * before it are complete. Data-driven cases pass FolderAction lambdas: "prepare" runs before
 * start(), so what it makes is only found by the initial walk, and "act" runs after, so its
 * changes are reported. The other tests cover the depth and watch-count limits, folders that
 * appear later, the folderArrived signal, severities, overflow and backlog handling, hidden
 * folders in temporary roots, and why init() can fail.
 */
#include "helperprocess.h"
#include "inotifymonitor.h"
#include "isolation.h"
#include "warningcapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

using halvane::test::HelperProcess;

using FolderAction = std::function<void(const QString &base)>;
// QFETCH and QTest::addColumn need FolderAction to be a registered metatype; without this
// declaration the data columns would not compile.
Q_DECLARE_METATYPE(FolderAction)

namespace {

// Opens with O_CREAT but without O_TRUNC, so an existing file keeps its content. The mode is still
// reduced by the process umask. A failing QVERIFY2 records the failure but returns only from this
// helper, so the calling test goes on.
void touch(const QString &path, mode_t mode = 0644)
{
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    QVERIFY2(fd >= 0, qPrintable(path));
    ::close(fd);
}

// QDir::mkpath creates every missing level in one call and also succeeds when the path already
// exists.
void makePath(const QString &path)
{
    QVERIFY2(QDir().mkpath(path), qPrintable(path));
}

// A watched folder "watched" and an unwatched sibling "outside" in one
// temporary folder of the test's own; events are filtered by these paths.
class WatchedFolder
{
public:
    // Members are initialised in declaration order, so the monitor exists before the spy connects
    // to its event signal. At destruction the order reverses: the temporary folder is deleted only
    // after the monitor and spy are gone.
    explicit WatchedFolder(const QString &parent = QString())
        : dir(parent.isEmpty() ? QDir::tempPath() + QStringLiteral("/tst_inotify-XXXXXX")
                               : parent + QStringLiteral("/tst_inotify-XXXXXX")),
          spy(&monitor, &InotifyMonitor::event)
    {
        // The canonical path resolves any link in the temporary location. Paths built from base
        // and root can then be compared with event paths by plain string equality.
        base = QFileInfo(dir.path()).canonicalFilePath();
        QDir(base).mkdir(QStringLiteral("watched"));
        QDir(base).mkdir(QStringLiteral("outside"));
        root = base + QStringLiteral("/watched");
    }

    // Roots must be added before init(). armNotifier() is called only once init() has left the
    // monitor active, and it is what lets events arrive through the event loop.
    bool start(EventCategory category = EventCategory::FileDrop)
    {
        monitor.addWatch(root, category);
        monitor.init();
        if (!monitor.isActive()) {
            // Instances and watches are counted per user across the machine:
            // say which limit it was.
            qWarning("InotifyMonitor did not start: %s", qPrintable(monitor.lastError()));
            return false;
        }
        monitor.armNotifier();
        return true;
    }

    // Creates a marker in the root and waits for its event: inotify keeps
    // order, so every earlier change has been handled by then.
    bool sync()
    {
        // Every call uses a fresh name ("sync-1", then "sync-2", …) so that a later sync cannot be
        // satisfied by the event of an earlier marker.
        const QString marker = root + QStringLiteral("/sync-%1").arg(++syncs);
        touch(marker);
        // Gives up after 30 seconds. qWait spins the event loop in 20 ms steps, which is what lets
        // the notifier fire and the spy fill.
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            // std::as_const keeps the range loop from detaching the spy's shared list.
            for (const QList<QVariant> &args : std::as_const(spy)) {
                if (args.at(0).value<BehaviorEvent>().path == marker)
                    return true;
            }
            QTest::qWait(20);
        }
        return false;
    }

    // Events other than those about sync markers.
    QList<BehaviorEvent> events() const
    {
        QList<BehaviorEvent> list;
        for (const QList<QVariant> &args : spy) {
            const auto ev = args.at(0).value<BehaviorEvent>();
            // Drops any event whose file name starts with "sync-", so markers never count toward
            // the sizes the tests compare.
            if (!QFileInfo(ev.path).fileName().startsWith(QLatin1String("sync-")))
                list.append(ev);
        }
        return list;
    }

    // Matches the full path exactly; events about the containing folder or about a sibling are not
    // included.
    QList<BehaviorEvent> eventsFor(const QString &path) const
    {
        QList<BehaviorEvent> list;
        for (const BehaviorEvent &ev : events()) {
            if (ev.path == path)
                list.append(ev);
        }
        return list;
    }

    QTemporaryDir dir;
    QString base;
    QString root;
    InotifyMonitor monitor;
    // Records the event signal from the moment the fixture is built, including anything emitted
    // during init().
    QSignalSpy spy;
    int syncs = 0;
};

} // namespace

class TestInotifyMonitor : public QObject
{
    Q_OBJECT

private slots:
    // Registers the BehaviorEvent types once, before any spy or QVariant conversion in the tests
    // needs them.
    void initTestCase() { registerBehaviorEventMetaTypes(); }

    void reportsFileChanges_data()
    {
        QTest::addColumn<FolderAction>("prepare");
        QTest::addColumn<FolderAction>("act");
        QTest::addColumn<QString>("target"); // relative to the root
        // Each expected entry has the detail with the root stripped. "new file under <root>"
        // becomes "new file under ", and "new file under <root>/a/b" becomes "new file under a/b".
        QTest::addColumn<QStringList>("expected"); // "severity|detail folder relative to root"

        // "notes" prepares an existing text file before the watch starts, so the rows that use it
        // see only the modification, not the creation.
        const FolderAction nothing = [](const QString &) {};
        const FolderAction notes = [](const QString &b) { touch(b + "/watched/notes.txt"); };
        // A new file without a suffix, a shared object and an executable script are rated high,
        // while a plain .txt file is low.
        QTest::newRow("new suffix-less file")
            << nothing << FolderAction([](const QString &b) { touch(b + "/watched/payload"); })
            << "payload" << QStringList { "high|new file under " };
        QTest::newRow("new shared object")
            << nothing << FolderAction([](const QString &b) { touch(b + "/watched/libx.so"); })
            << "libx.so" << QStringList { "high|new file under " };
        QTest::newRow("new executable script")
            << nothing << FolderAction([](const QString &b) { touch(b + "/watched/run.sh", 0755); })
            << "run.sh" << QStringList { "high|new file under " };
        QTest::newRow("new text file")
            << nothing << FolderAction([](const QString &b) { touch(b + "/watched/notes.txt"); })
            << "notes.txt" << QStringList { "low|new file under " };
        // Opens without O_CREAT, so the row depends on "notes" having created the file; appending
        // one byte must be reported as a modification.
        QTest::newRow("written to") << notes << FolderAction([](const QString &b) {
            const int fd = ::open(QFile::encodeName(b + "/watched/notes.txt").constData(),
                O_WRONLY | O_APPEND | O_CLOEXEC);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, "x", 1), ssize_t(1));
            ::close(fd);
        }) << "notes.txt" << QStringList { "medium|modified under " };
        QTest::newRow("chmod-ed") << notes << FolderAction([](const QString &b) {
            QCOMPARE(::chmod(QFile::encodeName(b + "/watched/notes.txt").constData(), 0600), 0);
        }) << "notes.txt" << QStringList { "medium|modified under " };
        QTest::newRow("deleted") << notes << FolderAction([](const QString &b) {
            QVERIFY(QFile::remove(b + "/watched/notes.txt"));
        }) << "notes.txt" << QStringList { "medium|modified under " };
        // A file renamed in from the unwatched sibling is reported like a newly created one, with
        // the same low rating a text file gets.
        QTest::newRow("moved in") << FolderAction([](const QString &b) {
            touch(b + "/outside/moved.txt");
        }) << FolderAction([](const QString &b) {
            QVERIFY(QFile::rename(b + "/outside/moved.txt", b + "/watched/moved.txt"));
        }) << "moved.txt" << QStringList { "low|new file under " };
        // Renaming a file out of the watched tree yields no event for its old path.
        QTest::newRow("moved out") << notes << FolderAction([](const QString &b) {
            QVERIFY(QFile::rename(b + "/watched/notes.txt", b + "/outside/notes.txt"));
        }) << "notes.txt" << QStringList {};
        // The subfolder exists before start(), so the file created in it is reported only if the
        // initial walk placed a watch on a/b.
        QTest::newRow("in a subfolder present at start")
            << FolderAction([](const QString &b) { makePath(b + "/watched/a/b"); })
            << FolderAction([](const QString &b) { touch(b + "/watched/a/b/tool"); }) << "a/b/tool"
            << QStringList { "high|new file under a/b" };
    }

    void reportsFileChanges()
    {
        QFETCH(FolderAction, prepare);
        QFETCH(FolderAction, act);
        QFETCH(QString, target);
        QFETCH(QStringList, expected);

        WatchedFolder folder;
        // Preparation runs before start(), so the files it makes are found by the walk and are not
        // reported as new.
        prepare(folder.base);
        QVERIFY(folder.start());
        act(folder.base);
        QVERIFY(folder.sync());

        const QString path = folder.root + QLatin1Char('/') + target;
        QStringList actual;
        // Every event about the target must be a FileDrop with no target process (-1), an empty
        // image, and a timestamp within ten minutes (600000 ms) of now.
        for (const BehaviorEvent &ev : folder.eventsFor(path)) {
            QCOMPARE(ev.category, EventCategory::FileDrop);
            QCOMPARE(ev.targetPid, -1);
            QVERIFY(ev.image.isEmpty());
            QVERIFY(qAbs(ev.timestampMs - QDateTime::currentMSecsSinceEpoch()) < 600000);
            QString detail = ev.detail;
            // The root plus slash is stripped first. Stripping the bare root first would turn
            // "<root>/a/b" into "/a/b" rather than "a/b".
            detail.replace(folder.root + QLatin1Char('/'), QString());
            detail.replace(folder.root, QString());
            actual << eventSeverityWord(ev.severity) + QLatin1Char('|') + detail;
        }
        // The order of expected entries matters, so a duplicate or extra event about the target
        // also fails here.
        QCOMPARE(actual, expected);
        // Nothing about any other path either.
        QCOMPARE(folder.events().size(), expected.size());
    }

    // Depth is counted from the root: watched/1/…/8 is eight levels below it and is watched, while
    // nine levels is not. Hidden folders, anything below them, and a folder reached only through a
    // link in the root are not watched.
    void limitsTheWatchedTree_data()
    {
        QTest::addColumn<QString>("folder"); // created before the watch, relative to the base
        QTest::addColumn<QString>("link"); // when set, a link in the root to that folder
        QTest::addColumn<bool>("watched");

        QTest::newRow("eight levels down") << "watched/1/2/3/4/5/6/7/8"
                                           << "" << true;
        QTest::newRow("nine levels down") << "watched/1/2/3/4/5/6/7/8/9"
                                          << "" << false;
        QTest::newRow("hidden folder") << "watched/.cache"
                                       << "" << false;
        QTest::newRow("below a hidden folder") << "watched/.cache/sub"
                                               << "" << false;
        QTest::newRow("linked folder") << "outside/real"
                                       << "watched/link" << false;
    }

    void limitsTheWatchedTree()
    {
        QFETCH(QString, folder);
        QFETCH(QString, link);
        QFETCH(bool, watched);

        WatchedFolder watch;
        // Created before start(), so only the initial walk decides whether the folder gets a
        // watch.
        makePath(watch.base + QLatin1Char('/') + folder);
        if (!link.isEmpty())
            QVERIFY(QFile::link(
                watch.base + QLatin1Char('/') + folder, watch.base + QLatin1Char('/') + link));
        QVERIFY(watch.start());
        // When a link is set, the file is written through the link path. It lands in outside/real,
        // and only a watch that followed the link could report it.
        const QString written = watch.base + QLatin1Char('/') + (link.isEmpty() ? folder : link)
            + QStringLiteral("/new.txt");
        touch(written);
        QVERIFY(watch.sync());
        // At most one event is expected: the file itself, and only when its folder is watched.
        QCOMPARE(watch.events().size(), watched ? 1 : 0);
        if (watched)
            QCOMPARE(watch.events().first().path, written);
    }

    void capsTheWatchCountAt4096()
    {
        // The root and 4096 folders below it: one folder is left unwatched.
        WatchedFolder watch;
        // 4096 subfolders plus the root need 4097 watches. With the cap at 4096, one subfolder is
        // left out, so 4095 of the 4096 files are reported.
        for (int i = 0; i < InotifyMonitor::MaxWatches; ++i)
            makePath(watch.root + QStringLiteral("/d%1").arg(i));
        QVERIFY(watch.start());
        for (int i = 0; i < InotifyMonitor::MaxWatches; ++i)
            touch(watch.root + QStringLiteral("/d%1/f").arg(i));
        QVERIFY(watch.sync());
        QCOMPARE(watch.events().size(), InotifyMonitor::MaxWatches - 1);
    }

    // The hidden row contrasts with limitsTheWatchedTree: a hidden folder created after start is
    // still expected to be watched. "a/b/c" is created by a single mkpath call.
    void watchesFoldersCreatedLater_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << "new";
        QTest::newRow("hidden") << ".new";
        QTest::newRow("nested at once") << "a/b/c";
    }

    void watchesFoldersCreatedLater()
    {
        QFETCH(QString, folder);
        WatchedFolder watch;
        QVERIFY(watch.start());
        const QString created = watch.root + QLatin1Char('/') + folder;
        makePath(created);
        QVERIFY(watch.sync());
        // This sync also gives the monitor time to add watches for the new folders before the file
        // below is written.
        QVERIFY(watch.events().isEmpty()); // folders are not themselves events

        touch(created + QStringLiteral("/inside.txt"));
        QVERIFY(watch.sync());
        const QList<BehaviorEvent> events = watch.events();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().path, created + QStringLiteral("/inside.txt"));
        // The detail names the full path of the folder holding the file, not the root.
        QCOMPARE(events.first().detail, QStringLiteral("new file under %1").arg(created));
        QCOMPARE(events.first().category, EventCategory::FileDrop);
    }

    void forgetsDeletedFoldersAndWatchesThemAgain()
    {
        WatchedFolder watch;
        makePath(watch.root + QStringLiteral("/sub/inner"));
        QVERIFY(watch.start());

        // The kernel's notice that the removed folders' watches are gone is
        // not a change of any file.
        QVERIFY(QDir(watch.root + QStringLiteral("/sub")).removeRecursively());
        QVERIFY(watch.sync());
        QCOMPARE(watch.events().size(), 0);

        makePath(watch.root + QStringLiteral("/sub"));
        // The sync lets the monitor handle the folder's creation and add its watch before the file
        // is written into it.
        QVERIFY(watch.sync());
        touch(watch.root + QStringLiteral("/sub/again.txt"));
        QVERIFY(watch.sync());
        QCOMPARE(watch.events().size(), 1);
        QCOMPARE(watch.events().first().path, watch.root + QStringLiteral("/sub/again.txt"));
    }

    void watchesFoldersMovedInWithTheirSubtree()
    {
        WatchedFolder watch;
        // The tree and its file exist before start(), outside the watched root, so neither is
        // known to the monitor until the rename.
        makePath(watch.base + QStringLiteral("/outside/tree/inner"));
        touch(watch.base + QStringLiteral("/outside/tree/inner/old.txt"));
        QVERIFY(watch.start());

        QVERIFY(QFile::rename(
            watch.base + QStringLiteral("/outside/tree"), watch.root + QStringLiteral("/tree")));
        QVERIFY(watch.sync());
        QCOMPARE(watch.events().size(), 0); // entries it already held are not new

        const QString inner = watch.root + QStringLiteral("/tree/inner");
        touch(inner + QStringLiteral("/new.txt"));
        QVERIFY(watch.sync());
        QCOMPARE(watch.events().size(), 1);
        // A file created in tree/inner is reported, which shows the nested folder got a watch when
        // its parent was moved in.
        QCOMPARE(watch.events().first().detail, QStringLiteral("new file under %1").arg(inner));
    }

    // A folder that appears holds what no event reported: it is signalled once
    // its watches are in place, so that a file written from the signal on is
    // reported by the watch, and whatever it held before can be looked at.
    void signalsAFolderThatArrivesOnceItIsWatched_data()
    {
        // "arrived" is the single folder expected in folderArrived, the topmost one that appeared.
        // "writeTo" is usually deeper, to show that the whole subtree is watched by the time the
        // signal fires.
        QTest::addColumn<FolderAction>("prepare");
        QTest::addColumn<FolderAction>("act");
        QTest::addColumn<QString>("arrived"); // relative to the root; empty: none
        QTest::addColumn<QString>("writeTo"); // where the slot writes, relative to the root

        const FolderAction nothing = [](const QString &) {};
        QTest::newRow("created") << nothing << FolderAction([](const QString &b) {
            makePath(b + "/watched/new");
        }) << "new"
                                 << "new";
        QTest::newRow("created with subfolders at once")
            << nothing << FolderAction([](const QString &b) { makePath(b + "/watched/a/b/c"); })
            << "a"
            << "a/b/c";
        QTest::newRow("moved in with its subtree")
            << FolderAction([](const QString &b) { makePath(b + "/outside/tree/inner"); })
            << FolderAction([](const QString &b) {
                   QVERIFY(QFile::rename(b + "/outside/tree", b + "/watched/tree"));
               })
            << "tree"
            << "tree/inner";
        // Folder x starts ten levels below the root and is past the depth limit, so it has no
        // watch. After the rename it sits one level down and must be signalled and watched with
        // its child y.
        QTest::newRow("moved up from past the depth limit") << FolderAction([](const QString &b) {
            makePath(b + "/watched/1/2/3/4/5/6/7/8/9/x/y");
        }) << FolderAction([](const QString &b) {
            QVERIFY(QFile::rename(b + "/watched/1/2/3/4/5/6/7/8/9/x", b + "/watched/x"));
        }) << "x"
                                                            << "x/y";
        // A plain file appearing must not raise folderArrived.
        QTest::newRow("a file, not a folder")
            << nothing << FolderAction([](const QString &b) { touch(b + "/watched/plain"); }) << ""
            << "";
    }

    void signalsAFolderThatArrivesOnceItIsWatched()
    {
        QFETCH(FolderAction, prepare);
        QFETCH(FolderAction, act);
        QFETCH(QString, arrived);
        QFETCH(QString, writeTo);
        WatchedFolder watch;
        prepare(watch.base);
        QStringList arrivals;
        QString written;
        // The lambda captures locals by reference; it only runs while sync() spins the event loop
        // inside this function, so those locals are still alive.
        connect(&watch.monitor, &InotifyMonitor::folderArrived, this,
            [&](const QString &folder, EventCategory category) {
                // The category passed to folderArrived is the one the root was registered with in
                // start().
                QCOMPARE(category, EventCategory::PersistenceInstall);
                arrivals << folder;
                // Only the first arrival writes the file, so a repeated signal shows up as an
                // extra entry in arrivals rather than as more files.
                if (written.isEmpty() && !writeTo.isEmpty()) {
                    written = watch.root + QLatin1Char('/') + writeTo + QStringLiteral("/late");
                    touch(written);
                }
            });
        QVERIFY(watch.start(EventCategory::PersistenceInstall));
        act(watch.base);
        QVERIFY(watch.sync());
        if (arrived.isEmpty()) {
            QVERIFY(arrivals.isEmpty());
            return;
        }
        // Exactly one arrival is expected, even when mkpath or a rename brought in several folders
        // at once.
        QCOMPARE(arrivals, QStringList { watch.root + QLatin1Char('/') + arrived });
        // The second sync waits for the event of the file written from inside the slot; exactly
        // one event proves a watch covered writeTo when the signal was emitted.
        QVERIFY(watch.sync());
        QCOMPARE(watch.eventsFor(written).size(), 1);
    }

    // In a persistence root, a new file is rated medium unless it lies in a folder whose whole
    // name is tmp, which raises it to high.
    void ratesNewFilesInAPersistenceRoot_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<EventSeverity>("severity");
        QTest::newRow("suffix-less file") << "job" << EventSeverity::Medium;
        QTest::newRow("text file") << "notes.txt" << EventSeverity::Medium;
        // A temporary folder is a whole name: one starting with "tmp" is none.
        QTest::newRow("name starting with tmp") << "tmpjob" << EventSeverity::Medium;
        QTest::newRow("in a folder named tmp") << "tmp/job" << EventSeverity::High;
        QTest::newRow("in a subfolder") << "sub/job" << EventSeverity::Medium;
    }

    void ratesNewFilesInAPersistenceRoot()
    {
        QFETCH(QString, name);
        QFETCH(EventSeverity, severity);
        // Outside any temporary location, like /etc/cron.d.
        WatchedFolder watch(QStringLiteral(HALVANE_BUILD_DIR));
        QVERIFY(!isTempPath(watch.root));
        makePath(watch.root + QStringLiteral("/sub"));
        makePath(watch.root + QStringLiteral("/tmp"));
        QVERIFY(watch.start(EventCategory::PersistenceInstall));

        const QString path = watch.root + QLatin1Char('/') + name;
        touch(path);
        QVERIFY(watch.sync());
        const QList<BehaviorEvent> events = watch.eventsFor(path);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().category, EventCategory::PersistenceInstall);
        QCOMPARE(events.first().severity, severity);
        // The detail names the file's own folder, for example "<root>/tmp" for the row "tmp/job".
        QCOMPARE(events.first().detail,
            QStringLiteral("new file under %1").arg(QFileInfo(path).absolutePath()));
    }

    void watchesARepeatedRootOnceAndSkipsMissingRootsQuietly()
    {
        WatchedFolder watch;
        // start() adds this root again, so it is registered twice. The missing folder must be
        // skipped without any warning, since failOnWarning turns every warning into a failure.
        watch.monitor.addWatch(watch.root, EventCategory::FileDrop);
        watch.monitor.addWatch(watch.base + QStringLiteral("/missing"), EventCategory::FileDrop);
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        QVERIFY(watch.start());
        QVERIFY(watch.monitor.lastError().isEmpty());
        touch(watch.root + QStringLiteral("/once.txt"));
        QVERIFY(watch.sync());
        // A single event for the one file shows the duplicate root did not give the file two
        // reports.
        QCOMPARE(watch.events().size(), 1);
    }

    void dropsEventsAboutItsOwnOutput()
    {
        WatchedFolder watch;
        const QString log = watch.root + QStringLiteral("/out.log");
        touch(log);
        // The exclusion is taken from the standard streams at init.
        const int saved = ::dup(STDOUT_FILENO);
        // Opened without O_CREAT, which is why the log is touched first.
        const int redirected = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_APPEND);
        QVERIFY(saved >= 0 && redirected >= 0);
        ::dup2(redirected, STDOUT_FILENO);
        const bool started = watch.start();
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        QVERIFY(started);

        // This write goes through the kept descriptor after stdout has been restored, so the log's
        // exclusion must persist from init() rather than follow stdout.
        QCOMPARE(::write(redirected, "line\n", 5), ssize_t(5));
        ::close(redirected);
        touch(watch.root + QStringLiteral("/other.txt"));
        QVERIFY(watch.sync());
        QCOMPARE(watch.eventsFor(log).size(), 0);
        QCOMPARE(watch.events().size(), 1);
    }

    // A service holds its log open while another process drops a file: the
    // drop happens between walks and must not be charged to the service.
    void neverChargesAFileToAnotherFilesHolder()
    {
        WatchedFolder folder;
        const QString log = folder.root + QStringLiteral("/service.log");
        touch(log);
        // The helper is ready, holding the log open, before start(), so the service holds the file
        // throughout the monitored period.
        HelperProcess service(QStringLiteral("sensor_hold_file"), { QStringLiteral("open"), log });
        QVERIFY2(service.waitReady(), qPrintable(service.errorOutput()));
        QVERIFY(folder.start());

        QFile append(log);
        QVERIFY(append.open(QIODevice::Append) && append.write("line\n") == 5);
        append.close();
        const QString dropped = folder.root + QStringLiteral("/dropped.bin");
        touch(dropped);
        QVERIFY(folder.sync());

        const QList<BehaviorEvent> logEvents = folder.eventsFor(log);
        QVERIFY(!logEvents.isEmpty());
        // The holder, or -1 when the walk missed its deadline on a busy
        // machine (the attribution tests pin the holder itself).
        const int logPid = logEvents.first().pid;
        // The log's event is charged either to the service's pid or to -1, while every event about
        // the dropped file must carry -1.
        QVERIFY2(logPid == service.pid() || logPid == -1, qPrintable(QString::number(logPid)));
        const QList<BehaviorEvent> dropEvents = folder.eventsFor(dropped);
        QVERIFY(!dropEvents.isEmpty());
        for (const BehaviorEvent &event : dropEvents)
            QCOMPARE(event.pid, -1);
    }

    // Folders piled into one root cannot spend the watch limit before the
    // other roots are watched, and the limit is reported once per root.
    void watchesEveryRootBeforeSubfolders()
    {
        WatchedFolder watch;
        // The first root alone holds enough folders to exhaust the cap; the second root is added
        // after it.
        for (int i = 0; i < InotifyMonitor::MaxWatches; ++i)
            makePath(watch.root + QStringLiteral("/d%1").arg(i));
        const QString second = watch.base + QStringLiteral("/outside");
        halvane::test::WarningCapture warnings;
        // WarningCapture starts before any addWatch so warnings from init() are caught. start()
        // adds this root a third time.
        watch.monitor.addWatch(watch.root, EventCategory::FileDrop);
        watch.monitor.addWatch(second, EventCategory::PersistenceInstall);
        QVERIFY(watch.start());
        const QString full = QStringLiteral(
            "InotifyMonitor: watch limit reached (4096 watches): %1 is not watched completely");
        // Exactly one warning for the overfilled root at init. None for the second root shows it
        // was watched before the first root's subfolders used up the limit.
        QCOMPARE(warnings.count(full.arg(watch.root)), 1);
        QCOMPARE(warnings.count(full.arg(second)), 0);

        const QString inSecond = second + QStringLiteral("/dropped.desktop");
        touch(inSecond);
        // A folder made after the limit is reported for its root, once.
        makePath(second + QStringLiteral("/later"));
        makePath(second + QStringLiteral("/later2"));
        QVERIFY(watch.sync());
        QCOMPARE(watch.eventsFor(inSecond).size(), 1);
        // The dropped file carries the second root's category, which shows the second root itself
        // has a watch.
        QCOMPARE(watch.eventsFor(inSecond).first().category, EventCategory::PersistenceInstall);
        QCOMPARE(warnings.count(full.arg(second)), 1);
        QCOMPARE(warnings.count(full.arg(watch.root)), 1);
    }

    void warnsOnceWhenTheDepthLimitLeavesARootIncomplete()
    {
        WatchedFolder watch;
        // Both branches go past eight levels: one reaches ten and the other nine.
        makePath(watch.root + QStringLiteral("/1/2/3/4/5/6/7/8/9/10"));
        makePath(watch.root + QStringLiteral("/a/2/3/4/5/6/7/8/9"));
        halvane::test::WarningCapture warnings;
        QVERIFY(watch.start());
        QCOMPARE(warnings.count(QStringLiteral("InotifyMonitor: depth limit reached (8 levels): "
                                               "%1 is not watched completely")
                                    .arg(watch.root)),
            1);
        // Only one warning line is captured in all, so the second branch adds no warning of its
        // own.
        QCOMPARE(warnings.lines().size(), 1);
    }

    // The kernel's queue holds a bounded number of events; when a burst
    // overflows it, the loss is reported, not swallowed.
    void reportsEventQueueOverflow()
    {
        QFile limitFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
        QVERIFY(limitFile.open(QIODevice::ReadOnly));
        // The kernel's per-instance queue limit. Limits above 100000 are skipped as too slow to
        // overflow, and so are unreadable values, which give 0.
        const int limit = limitFile.readAll().trimmed().toInt();
        if (limit <= 0 || limit > 100000)
            QSKIP("the inotify queue limit is too large to overflow in a test");
        WatchedFolder watch;
        halvane::test::WarningCapture warnings;
        QVERIFY(watch.start());
        // Nothing is read until the event loop runs again.
        for (int i = 0; i < limit + 100; ++i)
            touch(watch.root + QStringLiteral("/f%1").arg(i));
        const QString lost = QStringLiteral(
            "InotifyMonitor: file events lost: the kernel's event queue overflowed 1 time(s)");
        // The warning must show up exactly once, within 30 seconds, for this single overflow.
        QTRY_COMPARE_WITH_TIMEOUT(warnings.count(lost), 1, 30000);
        QVERIFY(watch.sync()); // the sensor keeps working
    }

    // A backlog is read in slices: the event loop gets its turns while it is
    // read (the monitor's other work, such as an execution to scan, does not
    // wait for a burst's end), and nothing of it is lost.
    void readsABacklogInSlices()
    {
        QFile limitFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
        QVERIFY(limitFile.open(QIODevice::ReadOnly));
        // With two fileWritten signals per file, 6000 files give 12000 signals. The limit must
        // allow at least 12100 queued events, or the backlog would overflow instead.
        constexpr int Files = 6000; // a created and a closed event each
        if (limitFile.readAll().trimmed().toInt() < 2 * Files + 100)
            QSKIP("the inotify queue limit is too small for the backlog");
        WatchedFolder watch;
        QVERIFY(watch.start());
        QSignalSpy written(&watch.monitor, &InotifyMonitor::fileWritten);
        // Nothing is read until the event loop runs again.
        for (int i = 0; i < Files; ++i)
            touch(watch.root + QStringLiteral("/f%1").arg(i));
        QList<int> seenByTurns;
        QTimer turns;
        // A zero-interval timer fires on each event-loop turn, recording how many signals had
        // arrived by then.
        connect(&turns, &QTimer::timeout, this, [&] { seenByTurns << int(written.count()); });
        turns.start(0);
        QTRY_COMPARE_WITH_TIMEOUT(written.count(), 2 * Files, 30000);
        turns.stop();
        // A turn that saw some but not all of the 12000 signals proves the loop ran while the
        // backlog was only partly read.
        const bool midway = std::any_of(seenByTurns.cbegin(), seenByTurns.cend(),
            [](int seen) { return seen > 0 && seen < 2 * Files; });
        QVERIFY(midway);
    }

    // Hidden folders directly in /tmp, /dev/shm and /var/tmp (such as
    // /tmp/.ICE-unix, made at boot and writable by all) are watched; elsewhere
    // hidden folders stay unwatched. Runs in a copy of this test inside a
    // private mount namespace with fresh temporary folders.
    void watchesHiddenFoldersInTemporaryRoots()
    {
        // Mounting tmpfs needs root. Outside isolation, the test re-runs only this function in a
        // copy of itself under unshare with a private mount namespace, so the mounts do not reach
        // the rest of the machine.
        if (::geteuid() != 0)
            QSKIP("mounting private temporary folders needs root");
        if (!halvane::test::isIsolated()) {
            const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
            if (unshare.isEmpty())
                QSKIP("unshare(1) is not installed");
            QProcess copy;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("HALVANE_TEST_ISOLATED"), QStringLiteral("1"));
            copy.setProcessEnvironment(env);
            copy.start(unshare,
                { QStringLiteral("--mount"), QStringLiteral("--propagation"),
                    QStringLiteral("private"), QStringLiteral("--"),
                    QCoreApplication::applicationFilePath(),
                    QStringLiteral("watchesHiddenFoldersInTemporaryRoots") });
            // Waits up to two minutes for the copy to finish.
            QVERIFY(copy.waitForFinished(120000));
            const QByteArray output = copy.readAllStandardOutput() + copy.readAllStandardError();
            QVERIFY2(copy.exitCode() == 0, output.constData());
            // A skipped test also exits with 0, so the PASS line is checked to prove the copy
            // actually ran the checks.
            QVERIFY2(output.contains("PASS   : "
                                     "TestInotifyMonitor::watchesHiddenFoldersInTemporaryRoots()"),
                output.constData());
            return;
        }

        const QStringList temporaryRoots { QStringLiteral("/tmp"), QStringLiteral("/dev/shm"),
            QStringLiteral("/var/tmp") };
        // Each temporary root gets a fresh tmpfs with mode 1777 inside the namespace, so the
        // hidden folders made below are the only ones there.
        for (const QString &root : temporaryRoots)
            QVERIFY2(
                halvane::test::mountTmpfs(root, QStringLiteral("mode=1777")), qPrintable(root));
        QTemporaryDir other(QStringLiteral(HALVANE_BUILD_DIR "/tst_inotify_hidden-XXXXXX"));
        QVERIFY(other.isValid());
        const QString otherRoot = QFileInfo(other.path()).canonicalFilePath();
        // Hidden folders are made directly in each temporary root, and in /var/tmp with a further
        // folder below one, before init(), so only the initial walk can watch them.
        const QStringList watchedHidden { QStringLiteral("/tmp/.ICE-unix"),
            QStringLiteral("/dev/shm/.hidden"), QStringLiteral("/var/tmp/.cache/deeper") };
        for (const QString &folder : watchedHidden)
            makePath(folder);
        makePath(otherRoot + QStringLiteral("/.hidden"));

        InotifyMonitor monitor;
        QSignalSpy spy(&monitor, &InotifyMonitor::event);
        for (const QString &root : temporaryRoots)
            monitor.addWatch(root, EventCategory::FileDrop);
        // The build-directory root is not temporary, so its .hidden folder must stay unwatched.
        monitor.addWatch(otherRoot, EventCategory::PersistenceInstall);
        monitor.init();
        QVERIFY(monitor.isActive());
        monitor.armNotifier();

        for (const QString &folder : watchedHidden)
            touch(folder + QStringLiteral("/payload"));
        const QString unwatched = otherRoot + QStringLiteral("/.hidden/payload");
        touch(unwatched);
        // The marker is written last; once its event is seen, the payloads written before it have
        // been handled too.
        const QString marker = otherRoot + QStringLiteral("/marker");
        touch(marker);
        auto seen = [&spy](const QString &path) {
            for (const QList<QVariant> &args : std::as_const(spy)) {
                if (args.at(0).value<BehaviorEvent>().path == path)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(seen(marker), 30000);
        for (const QString &folder : watchedHidden)
            QVERIFY2(seen(folder + QStringLiteral("/payload")), qPrintable(folder));
        QVERIFY(!seen(unwatched));
    }

    void reportsWhyItCannotStart()
    {
        // With no descriptor left below the limit, inotify_init1 fails.
        rlimit old {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
        // dup returns the lowest unused descriptor. If descriptors 0 to 5 are open, it returns 6,
        // and a soft limit of 6 leaves no free descriptor for inotify_init1.
        const int lowestFree = ::dup(STDIN_FILENO);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        rlimit tight = old;
        tight.rlim_cur = rlim_t(lowestFree);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        InotifyMonitor monitor;
        monitor.addWatch(QDir::tempPath(), EventCategory::FileDrop);
        // The original limit is restored right after init(), before any check, because a failing
        // QVERIFY would return early and leave the limit tight.
        monitor.init();
        ::setrlimit(RLIMIT_NOFILE, &old);

        QVERIFY(!monitor.isActive());
        // lastError names the failing call and the system's message for the exhausted descriptor
        // limit.
        QCOMPARE(monitor.lastError(), QStringLiteral("inotify_init1: Too many open files"));
        monitor.armNotifier(); // does nothing for an inactive monitor
    }
};

// QTEST_GUILESS_MAIN supplies main() with a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestInotifyMonitor)
#include "tst_inotifymonitor.moc"
