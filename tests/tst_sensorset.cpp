// SensorSet: the /proc inspector and a file sensor start, a file event
// reaches the sink on the Files lane, and none once stop() has returned. Runs
// as the init of private pid and mount namespaces, over the tmpfs folders of
// the monitor's sandbox.
#include "childprocess.h"
#include "droprescanner.h"
#include "inotifymonitor.h"
#include "isolation.h"
#include "rulefiles.h"
#include "sensorset.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QtTest>

using namespace halvane::test;
using Lane = EventQueue::Lane;

class TestSensorSet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!isIsolated())
            QSKIP("needs root to run in private pid and mount namespaces");
        QVERIFY(prepareMonitorSandbox());
    }

    void handsFileEventsToTheFilesLaneUntilStopped()
    {
        QTemporaryDir watched; // in the watched /tmp, made before the start
        QVERIFY(watched.isValid());
        QMutex mutex;
        QList<QPair<Lane, QString>> received; // lane and path
        SensorSet set([&](Lane lane, const BehaviorEvent &event) {
            QMutexLocker locker(&mutex);
            received.append({ lane, event.path });
        });
        const auto laneOf = [&](const QString &path) {
            QMutexLocker locker(&mutex);
            for (const auto &[lane, eventPath] : std::as_const(received)) {
                if (eventPath == path)
                    return int(lane);
            }
            return -1;
        };
        DropRescanner rescanner(nullptr, {});
        set.start(&rescanner, {}, false);
        const QStringList running = set.running();
        QVERIFY2(running.contains(QStringLiteral("/proc inspector"))
                && (running.contains(QStringLiteral("inotify"))
                    || running.contains(QStringLiteral("fanotify"))),
            qPrintable(running.join(QLatin1Char(','))));

        const QString before = watched.path() + QStringLiteral("/before-stop.bin");
        QVERIFY(writeFile(before, "drop\n"));
        QTRY_COMPARE_WITH_TIMEOUT(laneOf(before), int(Lane::Files), 10000);

        // A sensor of the same kind that keeps running after the stop: once
        // it has handed on the file below, a stopped sensor that still read
        // would have too. The loop runs no deferred delete, so a stopped
        // sensor that merely waits to be deleted is still there to be caught.
        QObject witnessContext;
        InotifyMonitor witness;
        witness.addWatch(watched.path(), EventCategory::FileDrop);
        bool witnessed = false;
        const QString after = watched.path() + QStringLiteral("/after-stop.bin");
        witness.connectEvents(&witnessContext,
            [&](const BehaviorEvent &event) { witnessed = witnessed || event.path == after; });
        QVERIFY(witness.startSensing());

        set.stop();
        QVERIFY(set.running().isEmpty());
        QVERIFY(writeFile(after, "drop\n"));
        QDeadlineTimer deadline(20000);
        while (!witnessed && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        QVERIFY(witnessed);
        QCoreApplication::processEvents();
        QCOMPARE(laneOf(after), -1);
    }
};

HALVANE_TEST_MAIN_ISOLATED(TestSensorSet, halvane::test::Isolation::PidAndMountNamespace)
#include "tst_sensorset.moc"
