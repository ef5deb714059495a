// The real `scanctl edr watch` and `edr testchain`, run as the init of private
// pid and mount namespaces: AutoKill windows can only reach processes started
// here, and the quarantine store and every watched folder are tmpfs mounts of
// the namespace.
#include "childprocess.h"
#include "cli.h"
#include "isolation.h"
#include "rulefiles.h"
#include "runningscanctl.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvane::test;

namespace {

const QString StoreDir = QStringLiteral("/var/lib/halvane/quarantine");

const QString ReportOnlyMode = QStringLiteral("REPORT-ONLY (test mode)");
const QString AutoKillMode = QStringLiteral("AUTO-KILL (enforcement)");

bool startsWith(const QString &line, const QString &prefix)
{
    return line.startsWith(prefix);
}

// Index of the line saying whether kernel telemetry started; -1 on timeout.
int waitForEbpfBanner(LineWatcher &lines)
{
    return lines.waitForLine(
        [](const QString &line) {
            return line.startsWith(QStringLiteral("EdrMonitor: \u25b8 eBPF kernel telemetry"))
                || line.startsWith(QStringLiteral("EdrMonitor: \u26a0 eBPF not available"));
        },
        30000);
}

} // namespace

class TestEdrWatch : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir *m_dir = nullptr;
    QByteArray m_marker;

    QString dir() const { return m_dir->path(); }

private slots:
    void initTestCase()
    {
        if (!isIsolated())
            QSKIP("needs root to run in private pid and mount namespaces");
        QVERIFY(prepareMonitorSandbox());
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkpath(dir() + QStringLiteral("/home/.config/autostart")));
        m_marker = uniqueMarker("watch");
        QVERIFY(writeFile(dir() + QStringLiteral("/watch-rules/watch.yar"),
            markerRule(QStringLiteral("halvane_watch_marker"), m_marker)));
    }

    void cleanupTestCase() { delete m_dir; }

    void reportsAnAttackWithoutActing()
    {
        // Made before the monitor starts: a folder created later is watched
        // only once the monitor has seen it appear, which may be too late.
        QTemporaryDir drop;
        QVERIFY(drop.isValid());
        RunningScanctl watch({ "edr", "watch", "--report-only", "--seconds", "25" }, dir(),
            { QStringLiteral("HALVANE_RULES={dir}/watch-rules") });
        LineWatcher &lines = watch.lines();
        QVERIFY(lines.waitForLineContaining(QStringLiteral("EDR monitoring started for 25s... [")
                        + ReportOnlyMode + QLatin1Char(']'),
                    30000)
            >= 0);
        // The file sensor is armed once its banner is out; eBPF comes last.
        const int ebpfBanner = waitForEbpfBanner(lines);
        QVERIFY2(ebpfBanner >= 0, qPrintable(lines.text()));
        const bool ebpf = lines.text().contains(QStringLiteral("eBPF kernel telemetry ACTIVE"));

        QProcess attacker;
        attacker.start(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/edr_trigger"),
            { drop.path(), QString::fromLatin1(m_marker),
                dir() + QStringLiteral("/home/.config/autostart") });
        QVERIFY(attacker.waitForReadyRead(30000));
        const QString pid = QString::number(attacker.processId());
        const QString dropped = drop.path() + QStringLiteral("/dropped.bin");

        const int yara = lines.waitForLine(
            [&](const QString &line) {
                return startsWith(line, QStringLiteral("EDR | [file-drop/critical] pid="))
                    && line.contains(QStringLiteral(" path=") + dropped + QLatin1Char(' '))
                    && line.endsWith(
                        QStringLiteral(" detail=YARA matched: halvane_watch_marker | score=0"));
            },
            60000);
        QVERIFY2(yara >= 0, qPrintable(lines.text()));
        QVERIFY(!QFile::exists(dropped));
        QVERIFY(!QDir(StoreDir).entryList({ QStringLiteral("dropped.bin.*") }).isEmpty());

        QVERIFY2(lines.waitForLine(
                     [&](const QString &line) {
                         return startsWith(line, QStringLiteral("EDR | [memory-allocate/"))
                             && line.contains(QStringLiteral("] pid=") + pid + QLatin1Char(' '));
                     },
                     60000)
                >= 0,
            qPrintable(lines.text()));
        if (ebpf) {
            QVERIFY2(lines.waitForLine(
                         [&](const QString &line) {
                             return startsWith(line, QStringLiteral("EDR | [process-create/"))
                                 && line.contains(QStringLiteral(" image=") + drop.path()
                                     + QStringLiteral("/edr_trigger_copy"));
                         },
                         30000)
                    >= 0,
                qPrintable(lines.text()));
        }
        const int reported = lines.waitForLine(
            [&](const QString &line) {
                return startsWith(line,
                           QStringLiteral("REPORT-ONLY | pid=") + pid + QStringLiteral(" image="))
                    && line.endsWith(
                        QStringLiteral(" (would have killed; use --auto-kill to act)"));
            },
            60000);
        QVERIFY2(reported >= 0, qPrintable(lines.text()));

        // Reported, never touched: the attacker and its program are still there.
        QVERIFY(attacker.state() == QProcess::Running);
        QVERIFY(QFile::exists(drop.path() + QStringLiteral("/edr_trigger_copy")));
        QVERIFY(!lines.text().contains(QStringLiteral("MITIGATE | ")));
        attacker.closeWriteChannel();
        QVERIFY(attacker.waitForFinished(10000));
        QCOMPARE(attacker.exitStatus(), QProcess::NormalExit);

        QCOMPARE(watch.waitForExit(120000), 0);
        QCOMPARE(lines.lines().last(), QStringLiteral("EDR monitoring window finished."));
    }

    // Two ordinary services under an enforcing monitor, alone and beside a
    // dropper: one in the home folder maps a file under /tmp (as a JVM maps
    // its perf data) and pings a loopback backend, the other appends to a log
    // under /tmp every 50 ms and pings too. The dropper drops executable,
    // YARA-flagged files whose paths are prefixes of the mapped one. Neither
    // service is killed or has its program stored, and no drop is charged to
    // either. (A 20-second window: the log and the pings repeat throughout,
    // and the drops come early in it.)
    void sparesServicesThatLogOrMapUnderTmp_data()
    {
        QTest::addColumn<bool>("attacker");
        QTest::newRow("alone") << false;
        QTest::newRow("beside a dropper") << true;
    }

    void sparesServicesThatLogOrMapUnderTmp()
    {
        QFETCH(bool, attacker);
        // A port of our own nobody listens on: every ping is refused.
        QTcpServer backend;
        QVERIFY(backend.listen(QHostAddress::LocalHost));
        const QString port = QString::number(backend.serverPort());
        backend.close();

        const QString home = QDir::homePath();
        const QString service = home + QStringLiteral("/svc/svcd");
        QVERIFY(QDir().mkpath(home + QStringLiteral("/svc")));
        QFile::remove(service);
        QVERIFY(QFile::copy(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/service_sim"), service));
        QTemporaryDir attackDir;
        QVERIFY(attackDir.isValid());
        const QString dropper = attackDir.path() + QStringLiteral("/dropper");
        QVERIFY(QFile::copy(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/prefix_dropper"), dropper));
        QFile::remove(QStringLiteral("/tmp/app.log"));

        RunningScanctl watch({ "edr", "watch", "--auto-kill", "--seconds", "20" }, dir(),
            { QStringLiteral("HALVANE_RULES={dir}/watch-rules") });
        LineWatcher &lines = watch.lines();
        QVERIFY2(waitForEbpfBanner(lines) >= 0, qPrintable(lines.text()));

        QProcess mapper;
        mapper.start(service, { QStringLiteral("map"), QStringLiteral("/tmp"), port });
        QProcess logger;
        logger.start(service, { QStringLiteral("log"), QStringLiteral("/tmp/app.log"), port });
        const auto stop = qScopeGuard([&] {
            for (QProcess *p : { &mapper, &logger }) {
                p->kill();
                p->waitForFinished(10000);
            }
        });
        for (QProcess *p : { &mapper, &logger }) {
            QVERIFY(p->waitForReadyRead(30000));
            QVERIFY(p->readAll().contains("ready"));
        }
        const QStringList services
            = { QString::number(mapper.processId()), QString::number(logger.processId()) };

        QProcess drops;
        QString attackerPid;
        if (attacker) {
            drops.start(dropper,
                { QStringLiteral("/tmp"), QStringLiteral("svcdata_cache"),
                    QString::fromLatin1(m_marker) });
            QVERIFY(drops.waitForReadyRead(60000));
            attackerPid = QString::number(drops.processId());
            QVERIFY(drops.readAll().contains("dropped"));
        }

        QCOMPARE(watch.waitForExit(120000), 0);
        drops.closeWriteChannel();
        drops.waitForFinished(10000);

        // Still running: neither ends within a moment of looking. How one
        // ended tells a kill from a failure of its own; the monitor's lines
        // about it (or any decision) tell who killed it. A failure message is
        // cut short, so only those lines go into it.
        for (QProcess *p : { &mapper, &logger }) {
            if (!p->waitForFinished(500))
                continue;
            const QString pid = QStringLiteral("pid=")
                + (p == &mapper ? services.at(0) : services.at(1)) + QLatin1Char(' ');
            QStringList telling;
            for (const QString &line : lines.lines()) {
                if (line.contains(pid) || line.contains(QStringLiteral("MITIGATE"))
                    || line.contains(QStringLiteral("REPORT-ONLY"))
                    || line.contains(QStringLiteral("ENFORCED")))
                    telling << line;
            }
            QFAIL(qPrintable(QStringLiteral("%1 ended: status %2, code %3, stderr %4\n%5")
                                 .arg(p == &mapper ? "mapper" : "logger")
                                 .arg(int(p->exitStatus()))
                                 .arg(p->exitCode())
                                 .arg(QString::fromLocal8Bit(p->readAllStandardError()),
                                     telling.join(QLatin1Char('\n')))));
        }
        QVERIFY(QFile::exists(service)); // never moved into the store
        int criticalDrops = 0;
        for (const QString &line : lines.lines()) {
            for (const QString &pid : services) {
                QVERIFY2(!line.contains(QStringLiteral("pid=") + pid + QLatin1Char(' '))
                        || !(line.startsWith(QStringLiteral("MITIGATE |"))
                            || line.startsWith(QStringLiteral("SCORE-MITIGATE |"))
                            || line.contains(QStringLiteral("[file-drop/critical]"))),
                    qPrintable(line));
            }
            if (line.startsWith(QStringLiteral("EDR | [file-drop/critical] pid="))) {
                ++criticalDrops;
                const QString pid = line.section(QLatin1Char(' '), 3, 3).mid(4);
                QVERIFY2(pid == attackerPid || pid == QLatin1String("-1"), qPrintable(line));
            }
        }
        QCOMPARE(criticalDrops > 0, attacker);
    }

    // Two programs run from memory files push the heuristic engine past 100
    // on the second execution: its REPORT-ONLY line, then its SCORE-MITIGATE
    // line with the same image and reason, then the execution's own line.
    void printsAHeuristicDecisionBeforeItsEvent()
    {
        RunningScanctl watch({ "edr", "watch", "--report-only", "--seconds", "25" }, dir());
        LineWatcher &lines = watch.lines();
        const int ebpfBanner = waitForEbpfBanner(lines);
        QVERIFY2(ebpfBanner >= 0, qPrintable(lines.text()));
        if (!lines.text().contains(QStringLiteral("eBPF kernel telemetry ACTIVE")))
            QSKIP("executions are seen only through eBPF telemetry");

        ChildProcess fileless;
        QVERIFY(fileless.start(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/memfd_sleeper"),
            { QStringLiteral("30"), QStringLiteral("2") }));
        const QString pid = QString::number(fileless.pid());
        const QString reportPrefix = QStringLiteral("REPORT-ONLY | pid=") + pid + QLatin1Char(' ');
        const int report = lines.waitForLine(
            [&](const QString &line) {
                return line.startsWith(reportPrefix)
                    && line.contains(QStringLiteral(" reason=behavioral score "));
            },
            60000);
        QVERIFY2(report >= 0, qPrintable(lines.text()));
        const int decision = lines.waitForLine(
            [&](const QString &line) {
                return line.startsWith(QStringLiteral("SCORE-MITIGATE |"));
            },
            30000, report);
        QVERIFY2(decision >= 0, qPrintable(lines.text()));
        const int execution = lines.waitForLine(
            [&](const QString &line) {
                return line.startsWith(QStringLiteral("EDR | [process-create/"))
                    && line.contains(QStringLiteral("] pid=") + pid + QLatin1Char(' '));
            },
            30000, report);
        QVERIFY2(execution > decision, qPrintable(lines.text()));

        // "REPORT-ONLY | pid=P image=I reason=R (would have killed; ...)"
        const QString suffix = QStringLiteral(" (would have killed; use --auto-kill to act)");
        const QString reported = lines.lines().at(report);
        QVERIFY(reported.endsWith(suffix));
        const QString imageAndReason = reported.mid(reportPrefix.size()).chopped(suffix.size());
        QCOMPARE(lines.lines().at(decision),
            QStringLiteral("SCORE-MITIGATE | pid=") + pid + QLatin1Char(' ') + imageAndReason);
        QVERIFY(
            lines.lines().at(execution).contains(QStringLiteral(" image=/memfd:halvane-sleeper")));
        QVERIFY(fileless.isRunning()); // reported, never touched
    }

    void choosesTheMitigationMode_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("mode");
        QTest::newRow("default") << QStringList() << QStringList() << ReportOnlyMode;
        QTest::newRow("auto-kill")
            << QStringList { "--auto-kill" } << QStringList() << AutoKillMode;
        QTest::newRow("HALVANE_ENFORCE set empty")
            << QStringList() << QStringList { "HALVANE_ENFORCE=" } << AutoKillMode;
        QTest::newRow("report-only wins over auto-kill")
            << QStringList { "--auto-kill", "--report-only" } << QStringList() << ReportOnlyMode;
        QTest::newRow("report-only wins over HALVANE_ENFORCE")
            << QStringList { "--report-only" } << QStringList { "HALVANE_ENFORCE=1" }
            << ReportOnlyMode;
    }

    void choosesTheMitigationMode()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, env);
        QFETCH(QString, mode);
        RunningScanctl watch(
            QStringList { "edr", "watch", "--seconds", "1" } + options, dir(), env);
        LineWatcher &lines = watch.lines();
        QVERIFY(lines.waitForLine(
                    [](const QString &line) {
                        return line.startsWith(QLatin1String("EDR monitoring started for"));
                    },
                    30000)
            == 0);
        QElapsedTimer window;
        window.start();
        QCOMPARE(watch.waitForExit(120000), 0);
        QCOMPARE(lines.lines().first(),
            QStringLiteral("EDR monitoring started for 1s... [%1]").arg(mode));
        QCOMPARE(lines.lines().last(), QStringLiteral("EDR monitoring window finished."));
        QVERIFY(window.elapsed() >= 900);
    }

    void keepsAWindowLongerThanOneTimerInterval()
    {
        // 3000000 s does not fit a QTimer's int milliseconds.
        RunningScanctl watch({ "edr", "watch", "--report-only", "--seconds", "3000000" }, dir());
        QVERIFY(watch.lines().waitForLineContaining(QStringLiteral("EdrMonitor: "), 30000) >= 0);
        QTest::qWait(3000);
        QVERIFY2(watch.isRunning(), qPrintable(watch.lines().text()));
        watch.lines().collect();
        QVERIFY(!watch.lines().text().contains(QStringLiteral("window finished")));
    }

    void feedsTheSyntheticChain()
    {
        // Run twice: each run has a fresh monitor and engine.
        for (int run = 0; run < 2; ++run) {
            const CliResult result = runScanctl({ "edr", "testchain" }, dir());
            QVERIFY(result.finished);
            QCOMPARE(result.exitCode, 0);
            const QStringList lines
                = QString::fromUtf8(result.err).trimmed().split(QLatin1Char('\n'));
            QCOMPARE(lines.size(), 7);

            const struct
            {
                const char *label;
                double score;
            } steps[] = { { "after drop: score=", 20 }, { "after persistence: score=", 72.5 },
                { "after network: score=", 93.45 }, { "after injection: score=", 160.95 } };
            const int stepLines[] = { 0, 1, 3, 5 };
            for (int i = 0; i < 4; ++i) {
                const QString line = lines.at(stepLines[i]);
                QVERIFY2(line.startsWith(QLatin1String(steps[i].label)), qPrintable(line));
                const double score = line.mid(int(qstrlen(steps[i].label))).toDouble();
                // A millisecond of decay between steps lowers it by less than 0.01.
                QVERIFY2(
                    score <= steps[i].score && score > steps[i].score - 0.01, qPrintable(line));
            }
            QCOMPARE(lines.at(0), QStringLiteral("after drop: score=20"));
            QCOMPARE(lines.at(2),
                QStringLiteral("MITIGATE | pid=31337 image=/tmp/payload success=no "
                               "reason=Behavioral kill-chain detected"));
            QVERIFY2(
                lines.at(4).startsWith(QStringLiteral("MITIGATE | pid=31337 image=/tmp/payload "
                                                      "success=no reason=Behavioral score ")),
                qPrintable(lines.at(4)));
            for (const char *category :
                { "FileDrop", "PersistenceInstall", "NetworkConnect", "RemoteThread" })
                QVERIFY(lines.at(4).contains(QLatin1String(category)));
            QCOMPARE(lines.at(6), QStringLiteral("mitigations=2"));
        }
    }

    void refusesAPidThatARunningProcessHas()
    {
        ChildProcess bystander;
        QVERIFY(bystander.start(QStringLiteral("/bin/sleep"), { QStringLiteral("60") }));
        const QString pid = QString::number(bystander.pid());
        const CliResult result
            = runScanctl({ "edr", "testchain", QStringLiteral("--seconds=") + pid }, dir());
        QCOMPARE(result.exitCode, 1);
        const QString err = QString::fromUtf8(result.err);
        QVERIFY2(err.contains(QStringLiteral("pid ") + pid), qPrintable(err));
        QVERIFY(!err.contains(QStringLiteral("MITIGATE")));
        QVERIFY(!err.contains(QStringLiteral("after drop")));
        QVERIFY(bystander.isRunning());
    }

    // A user whose data folder lies under /tmp keeps the quarantine store
    // in a watched folder: each stored file and sidecar, and each move into
    // the store, must not count as a drop to be quarantined again.
    void neverQuarantinesItsOwnStore()
    {
        // nobody's HOME and data folder in the watched /tmp, where it may
        // create its store, and a drop folder it watches and may move from.
        QTemporaryDir user;
        QVERIFY(user.isValid());
        const QString home = user.path();
        const QString drops = home + QStringLiteral("/drops");
        QVERIFY(QDir().mkpath(drops));
        // Rules owned by root are trusted by any user.
        QVERIFY(writeFile(home + QStringLiteral("/rules/watch.yar"),
            markerRule(QStringLiteral("halvane_watch_marker"), m_marker)));
        for (const QString &path : { home, drops })
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(home).constData(), 0755), 0);
        const QString store = home + QStringLiteral("/xdg-data/Quorvel/Halvane/quarantine");

        RunningScanctl watch({ "edr", "watch", "--report-only", "--seconds", "120" }, home,
            { QStringLiteral("HALVANE_RULES={dir}/rules") }, [] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(127);
            });
        LineWatcher &lines = watch.lines();
        QVERIFY2(waitForEbpfBanner(lines) >= 0, qPrintable(lines.text()));
        QVERIFY2(lines.text().contains(QStringLiteral("inotify filesystem fallback ACTIVE")),
            qPrintable(lines.text()));

        // Two drops one after the other: by the second the store exists and
        // is watched like any folder under /tmp.
        const auto quarantined = [&](const QString &file) {
            return lines.waitForLine(
                [&](const QString &line) {
                    return line.startsWith(QStringLiteral("QuarantineManager: QUARANTINED ") + file
                        + QStringLiteral(" -> ") + store + QLatin1Char('/'));
                },
                30000);
        };
        for (const QString &name : { QStringLiteral("first.bin"), QStringLiteral("second.bin") }) {
            const QString dropped = drops + QLatin1Char('/') + name;
            QVERIFY(writeFile(dropped, "payload " + m_marker + "\n"));
            QCOMPARE(::chown(QFile::encodeName(dropped).constData(), 65534, 65534), 0);
            QVERIFY2(quarantined(dropped) >= 0, qPrintable(lines.text()));
        }
        // A file the monitor quarantined again would be named in a line
        // after the second drop's; a third drop shows every such line is in.
        const QString third = drops + QStringLiteral("/third.bin");
        QVERIFY(writeFile(third, "payload " + m_marker + "\n"));
        QCOMPARE(::chown(QFile::encodeName(third).constData(), 65534, 65534), 0);
        QVERIFY2(quarantined(third) >= 0, qPrintable(lines.text()));
        const QStringList stored
            = lines.text().split(QLatin1Char('\n')).filter(QStringLiteral("QUARANTINED "));
        QVERIFY2(stored.size() == 3, qPrintable(stored.join(QLatin1Char('\n'))));
        QCOMPARE(QDir(store).entryList(QDir::Files | QDir::Hidden).size(), 6);
        QVERIFY2(!lines.text().contains(QStringLiteral("path=") + store), qPrintable(lines.text()));
    }

    void ignoresTheFileItWritesTo()
    {
        // Its lines go to a file in a watched folder: each line would be an
        // event about that file, printed as a line, and so on without end.
        QTemporaryDir output;
        QVERIFY(output.isValid());
        const QString log = output.path() + QStringLiteral("/watch.log");
        QProcess watch;
        watch.setProcessEnvironment(scanctlEnvironment(dir()));
        watch.setWorkingDirectory(dir());
        watch.setStandardErrorFile(log);
        watch.start(QStringLiteral(SCANCTL_PATH),
            { QStringLiteral("edr"), QStringLiteral("watch"), QStringLiteral("--seconds"),
                QStringLiteral("3"), QStringLiteral("--report-only") });
        QVERIFY(watch.waitForFinished(120000));
        QCOMPARE(watch.exitCode(), 0);
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY(text.contains(QStringLiteral("EDR monitoring window finished.")));
        QVERIFY2(!text.contains(QStringLiteral("path=") + log), qPrintable(text));
    }
};

HALVANE_TEST_MAIN_ISOLATED(TestEdrWatch, halvane::test::Isolation::PidAndMountNamespace)
#include "tst_edrwatch.moc"
