/*
 * Tests a fanotify monitor mostly without the kernel. feed writes hand-built event records into a
 * pipe, gives its read end to the monitor, runs the monitor's thread until the pipe ends and
 * collects what it emits through a QSignalSpy. Two watches are set: the temporary folder as
 * FileDrop and a folder under the build directory as PersistenceInstall, while a third folder lies
 * under no watch. The cases check how masks and paths become category, severity and detail, that
 * each record's descriptor is closed, where the record walk stops, read failures and stopping the
 * thread. Real set-up is checked only through its error text, and main doubles as an unprivileged
 * probe when ProbeVariable is set.
 */
#include "fanotifymonitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr char ProbeVariable[] = "HALVANE_FANOTIFY_PROBE_AS_NOBODY";

// event_len is set apart from metadata_len so a test can write a record whose length is zero; the
// bytes returned are one whole metadata struct.
QByteArray record(quint64 mask, int fd, int pid, quint32 length = FAN_EVENT_METADATA_LEN)
{
    fanotify_event_metadata meta {};
    meta.event_len = length;
    meta.vers = FANOTIFY_METADATA_VERSION;
    meta.metadata_len = FAN_EVENT_METADATA_LEN;
    meta.mask = mask;
    meta.fd = fd;
    meta.pid = pid;
    return QByteArray(reinterpret_cast<const char *>(&meta), sizeof meta);
}

bool isOpen(int fd)
{
    // F_GETFD fails on a closed descriptor, which lets tests see whether the monitor closed a
    // record's fd.
    return ::fcntl(fd, F_GETFD) >= 0;
}

QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// Runs a monitor over a pipe that holds the given bytes, until the pipe's end.
QList<BehaviorEvent> feed(FanotifyMonitor &monitor, const QByteArray &bytes)
{
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe out of child processes such as the probe run.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    // The writer end is closed right after, so the monitor reads these bytes and then end-of-file,
    // which ends its thread; a short write would silently drop records.
    if (::write(pipeFds[1], bytes.constData(), size_t(bytes.size())) != bytes.size())
        qFatal("short write to the record pipe");
    ::close(pipeFds[1]);
    // From here the read end belongs to the monitor, which closes it when its thread ends.
    monitor.adoptDescriptorForTesting(pipeFds[0]);
    // The spy is connected before start, so the first record's event cannot be missed.
    QSignalSpy spy(&monitor, &FanotifyMonitor::event);
    monitor.start(QThread::InheritPriority);
    if (!monitor.wait(30000))
        qFatal("monitor thread did not end at the pipe's end");
    QList<BehaviorEvent> events;
    for (const QList<QVariant> &args : std::as_const(spy))
        events.append(args.at(0).value<BehaviorEvent>());
    return events;
}

} // namespace

class TestFanotifyMonitor : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmpRoot; // a temporary location, watched as FileDrop
    // Neither temporary nor watched-as-temporary, like /etc/cron.d.
    QTemporaryDir cronRoot { QStringLiteral(HALVANE_BUILD_DIR "/cron-XXXXXX") };
    // Like cronRoot it is under the build directory, so it is not a temporary path; it serves the
    // "none" rows.
    QTemporaryDir elsewhere { QStringLiteral(HALVANE_BUILD_DIR "/elsewhere-XXXXXX") };

    // Watches use canonical paths, as rootPath and the expected event paths do, so a temporary
    // location reached through a symlink still compares equal.
    void addWatches(FanotifyMonitor &monitor)
    {
        monitor.addWatch(canonical(tmpRoot.path()), EventCategory::FileDrop);
        monitor.addWatch(canonical(cronRoot.path()), EventCategory::PersistenceInstall);
    }

    // Any value other than "tmp" or "cron" gives the unwatched folder.
    QString rootPath(const QString &which) const
    {
        if (which == QLatin1String("tmp"))
            return canonical(tmpRoot.path());
        if (which == QLatin1String("cron"))
            return canonical(cronRoot.path());
        return canonical(elsewhere.path());
    }

private slots:
    void initTestCase()
    {
        registerBehaviorEventMetaTypes();
        QVERIFY(tmpRoot.isValid() && cronRoot.isValid() && elsewhere.isValid());
        // The cron and unwatched rows only test a non-temporary place if these folders are not
        // judged temporary.
        QVERIFY(!isTempPath(cronRoot.path()) && !isTempPath(elsewhere.path()));
    }

    void refusesSetUpWithTheKernelsReason()
    {
        FanotifyMonitor monitor;
        addWatches(monitor);
        monitor.init();
        QVERIFY(!monitor.isActive());
        if (::geteuid() == 0) {
            // A group without file handles cannot take directory-entry events;
            // the first mark fails and the others are not tried.
            QCOMPARE(monitor.lastError(),
                QStringLiteral("fanotify_mark %1: %2")
                    .arg(canonical(tmpRoot.path()), QString::fromLocal8Bit(std::strerror(EINVAL))));
        } else {
            // Without privilege the very first call, fanotify_init, fails with EPERM, and the text
            // names it.
            QCOMPARE(monitor.lastError(),
                QStringLiteral("fanotify_init: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(EPERM))));
        }
        // A refused monitor's thread returns at once.
        monitor.start();
        QVERIFY(monitor.wait(30000));
    }

    void refusesAnUnprivilegedCallerAtInit()
    {
        // As root, fanotify_init succeeds here, so the unprivileged case needs a child that drops
        // its ids.
        if (::geteuid() != 0)
            QSKIP("covered by refusesSetUpWithTheKernelsReason when not root");
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(ProbeVariable), QStringLiteral("1"));
        probe.setProcessEnvironment(env);
        // Runs this same program with the probe variable set; exit code 0 means the monitor stayed
        // inactive, and stdout carries lastError.
        probe.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(probe.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(probe.readAllStandardOutput()).trimmed(),
            QStringLiteral("fanotify_init: %1").arg(QString::fromLocal8Bit(std::strerror(EPERM))));
    }

    void turnsRecordsIntoEvents_data()
    {
        QTest::addColumn<QString>("root"); // "tmp", "cron", or "none" (under no watch)
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("mode");
        QTest::addColumn<quint64>("mask");
        QTest::addColumn<bool>("emits");
        QTest::addColumn<EventCategory>("category");
        QTest::addColumn<EventSeverity>("severity");
        QTest::addColumn<QString>("detail"); // %1: the watch path, empty under none

        // Rows that emit nothing return before category is fetched, so their category value is
        // never read.
        const auto none = EventCategory::FileDrop;
        QTest::newRow("modified under tmp")
            << "tmp"
            << "notes.txt" << 0644 << quint64(FAN_MODIFY) << true << EventCategory::FileDrop
            << EventSeverity::Medium << "modified under %1";
        QTest::newRow("attributes changed under cron")
            << "cron"
            << "job" << 0644 << quint64(FAN_ATTRIB) << true << EventCategory::PersistenceInstall
            << EventSeverity::Medium << "modified under %1";
        // FAN_MODIFY outside every watch emits nothing, while FAN_CREATE there still gives a Low
        // "new file" with an empty %1.
        QTest::newRow("modified under no watch") << "none"
                                                 << "notes.txt" << 0644 << quint64(FAN_MODIFY)
                                                 << false << none << EventSeverity::Info << "";
        // With both bits set, only the modification is reported, at Medium, even though the file
        // is 0755.
        QTest::newRow("modified and created: the modification only")
            << "tmp"
            << "tool" << 0755 << quint64(FAN_MODIFY | FAN_CREATE) << true << EventCategory::FileDrop
            << EventSeverity::Medium << "modified under %1";
        QTest::newRow("new executable under tmp")
            << "tmp"
            << "tool.bin" << 0755 << quint64(FAN_CREATE) << true << EventCategory::FileDrop
            << EventSeverity::High << "new executable under %1";
        // A 0644 file with a ".so" name moved in is rated High, like a 0755 file.
        QTest::newRow("shared object moved into tmp")
            << "tmp"
            << "libx.so" << 0644 << quint64(FAN_MOVED_TO) << true << EventCategory::FileDrop
            << EventSeverity::High << "new executable under %1";
        // Under the PersistenceInstall watch, a new file is reported as FileDrop at Low.
        QTest::newRow("new suffix-less file under cron is a low FileDrop")
            << "cron"
            << "job" << 0644 << quint64(FAN_CREATE) << true << EventCategory::FileDrop
            << EventSeverity::Low << "new executable under %1";
        QTest::newRow("new text file under cron")
            << "cron"
            << "notes.txt" << 0644 << quint64(FAN_CREATE) << true << EventCategory::FileDrop
            << EventSeverity::Low << "new file under %1";
        QTest::newRow("new text file under no watch")
            << "none"
            << "notes.txt" << 0644 << quint64(FAN_CREATE) << true << EventCategory::FileDrop
            << EventSeverity::Low << "new file under %1";
        // Open, delete and move-out masks produce no event.
        QTest::newRow("open only") << "tmp"
                                   << "notes.txt" << 0644 << quint64(FAN_OPEN) << false << none
                                   << EventSeverity::Info << "";
        QTest::newRow("deleted") << "tmp"
                                 << "notes.txt" << 0644 << quint64(FAN_DELETE) << false << none
                                 << EventSeverity::Info << "";
        QTest::newRow("moved out") << "tmp"
                                   << "notes.txt" << 0644 << quint64(FAN_MOVED_FROM) << false
                                   << none << EventSeverity::Info << "";
    }

    void turnsRecordsIntoEvents()
    {
        QFETCH(QString, root);
        QFETCH(QString, name);
        QFETCH(int, mode);
        QFETCH(quint64, mask);
        QFETCH(bool, emits);

        const QString dir = rootPath(root);
        const QString path = dir + QLatin1Char('/') + name;
        // open's mode applies only when it creates the file, so any left-over file is removed
        // first.
        QFile::remove(path);
        const int fd = ::open(
            QFile::encodeName(path).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, mode_t(mode));
        QVERIFY(fd >= 0);
        // Closes fd only if it is still open, since the monitor is expected to have closed it
        // already.
        const auto cleanup = qScopeGuard([&] {
            if (isOpen(fd))
                ::close(fd);
            QFile::remove(path);
        });

        FanotifyMonitor monitor;
        addWatches(monitor);
        // The record's pid need not be a live process; the event's pid is expected to be copied
        // from it.
        const QList<BehaviorEvent> events = feed(monitor, record(mask, fd, 4242));
        QVERIFY2(!isOpen(fd), "the record's descriptor must be closed");
        QVERIFY(monitor.lastError().isEmpty());
        QCOMPARE(events.size(), emits ? 1 : 0);
        if (!emits)
            return;

        QFETCH(EventCategory, category);
        QFETCH(EventSeverity, severity);
        QFETCH(QString, detail);
        const BehaviorEvent &ev = events.first();
        QCOMPARE(ev.category, category);
        QCOMPARE(ev.severity, severity);
        // %1 is filled with the watched folder, or left empty for the unwatched rows.
        QCOMPARE(ev.detail, detail.arg(root == QLatin1String("none") ? QString() : dir));
        QCOMPARE(ev.path, path);
        QCOMPARE(ev.pid, 4242);
        // These events carry no target process, image or command line.
        QCOMPARE(ev.targetPid, -1);
        QVERIFY(ev.image.isEmpty() && ev.commandLine.isEmpty());
        // The timestamp must lie within ten minutes of now.
        QVERIFY(qAbs(ev.timestampMs - QDateTime::currentMSecsSinceEpoch()) < 600000);
    }

    void walksRecordsUntilOneIsEmptyOrCut()
    {
        const QString path = canonical(tmpRoot.path()) + QStringLiteral("/walked.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const auto openFile
            = [&] { return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC); };
        const int first = openFile();
        const int second = openFile();
        const int afterEmpty = openFile();
        const int cut = openFile();
        QVERIFY(first >= 0 && second >= 0 && afterEmpty >= 0 && cut >= 0);

        QByteArray bytes;
        // The overflow record and a record without a descriptor produce no event, so only first
        // and second emit.
        bytes += record(FAN_Q_OVERFLOW, FAN_NOFD, 0);
        bytes += record(FAN_CREATE, FAN_NOFD, 7); // no descriptor: skipped
        bytes += record(FAN_MODIFY, first, 1);
        bytes += record(FAN_MODIFY, second, 2);
        bytes += record(FAN_MODIFY, afterEmpty, 3, 0); // ends this read's walk
        FanotifyMonitor monitor;
        addWatches(monitor);
        QList<BehaviorEvent> events = feed(monitor, bytes);
        QCOMPARE(events.size(), 2);
        QCOMPARE(events.at(0).pid, 1);
        QCOMPARE(events.at(1).pid, 2);
        QVERIFY(!isOpen(first) && !isOpen(second));
        // The walk stopped at the zero-length record, so this descriptor was never taken over and
        // is still open.
        QVERIFY(isOpen(afterEmpty));
        ::close(afterEmpty);

        // A record that does not fit in the bytes read is not handled.
        FanotifyMonitor cutMonitor;
        addWatches(cutMonitor);
        // The truncated record is read but not handled, and the pipe then ends.
        events = feed(cutMonitor, record(FAN_MODIFY, cut, 4).left(FAN_EVENT_METADATA_LEN - 4));
        QVERIFY(events.isEmpty());
        ::close(cut);
        QFile::remove(path);
    }

    void endsOnAReadFailureWithItsText()
    {
        // A directory polls readable and then refuses read().
        const int dirFd = ::open(
            QFile::encodeName(tmpRoot.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(dirFd >= 0);
        FanotifyMonitor monitor;
        // Adopting a descriptor makes the monitor active at once, before its thread starts.
        monitor.adoptDescriptorForTesting(dirFd);
        QVERIFY(monitor.isActive());
        monitor.start();
        QVERIFY(monitor.wait(30000));
        QVERIFY(!monitor.isActive());
        QCOMPARE(monitor.lastError(),
            QStringLiteral("fanotify read: %1").arg(QString::fromLocal8Bit(std::strerror(EISDIR))));
        QVERIFY(!isOpen(dirFd)); // the thread closes its descriptor when it ends
    }

    void stopRequestEndsAnIdleThread()
    {
        // The writer end stays open, so reads never reach end-of-file and the thread can only sit
        // idle.
        int pipeFds[2];
        QCOMPARE(::pipe2(pipeFds, O_CLOEXEC), 0);
        const auto closeWriter = qScopeGuard([&] { ::close(pipeFds[1]); });
        FanotifyMonitor monitor;
        monitor.adoptDescriptorForTesting(pipeFds[0]);
        monitor.start();
        // Gives the thread time to start and block, so the check is on a running, waiting thread.
        QTest::qWait(50);
        QVERIFY(monitor.isRunning());
        // Both requestInterruption and quit are sent; the thread must end within 3 s and report no
        // error.
        monitor.requestInterruption();
        monitor.quit();
        QVERIFY(monitor.wait(3000));
        QVERIFY(monitor.lastError().isEmpty());

        // An owner that forgets to stop the thread still gets it stopped.
        int second[2];
        QCOMPARE(::pipe2(second, O_CLOEXEC), 0);
        {
            // Destroying a QThread that is still running aborts the program, so leaving this scope
            // normally shows that the destructor stops the thread. The writer end is closed only
            // afterwards, so end-of-file plays no part.
            FanotifyMonitor forgotten;
            forgotten.adoptDescriptorForTesting(second[0]);
            forgotten.start();
        }
        ::close(second[1]);
    }
};

// With the probe variable set this program only reports what an
// unprivileged fanotify set-up says.
int main(int argc, char **argv)
{
    // Probe mode: report set-up as an unprivileged process, then exit.
    if (qEnvironmentVariableIsSet(ProbeVariable)) {
        // Supplementary groups and the group id must be dropped before the user id, because
        // afterwards the process may no longer change them. Any failure exits with 2, which the
        // parent counts as a failure.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 2;
        QCoreApplication app(argc, argv);
        FanotifyMonitor monitor;
        monitor.addWatch(QStringLiteral("/"), EventCategory::FileDrop);
        monitor.init();
        QTextStream(stdout) << monitor.lastError() << Qt::endl;
        // Exit code 1 if set-up succeeded, which the parent also rejects.
        return monitor.isActive() ? 1 : 0;
    }
    // Without the variable, the program runs the test class as usual, which is why main is written
    // by hand rather than taken from a Qt test macro.
    QCoreApplication app(argc, argv);
    TestFanotifyMonitor test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fanotifymonitor.moc"
