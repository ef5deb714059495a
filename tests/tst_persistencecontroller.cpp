/*
 * Drives PersistenceController through its child scanner, its entry model, its realtime shield and
 * its report export. initTestCase points HOME at a temporary folder, so every sweep reads the
 * autostart files the tests write there; under isolation it also mounts empty tmpfs over the
 * system cron spool and autostart folder. Some tests run a real sweep and wait for sweepCompleted.
 * Others use deliver to emit the scanner's signals directly, so rows with chosen statuses arrive
 * without touching the disk. Rows are read back through model roles by number, from Qt::UserRole +
 * 1 (257) upward.
 */
#include "isolation.h"
#include "pathcodec.h"
#include "persistencecontroller.h"
#include "persistencescanner.h"
#include "realtimeshield.h"
#include "rulefiles.h"
#include "sleeper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaClassInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Creates missing parent folders first and reports success only when every byte was written; a
// failed mkpath shows up as a failed open.
bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// A missing or unreadable file gives an empty array, so callers compare content instead of
// checking for errors.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// command is set equal to filePath and sha256 and note stay empty; the removal tests use the
// default pid of -1 for a process entry with no pid.
PersistenceEntry makeEntry(const QString &locationType, const QString &name, const QString &status,
    int pid = -1, const QString &filePath = QStringLiteral("/opt/x"))
{
    PersistenceEntry e;
    e.locationType = locationType;
    e.name = name;
    e.filePath = filePath;
    e.command = filePath;
    e.vector = QStringLiteral("XDGAutostart");
    e.status = status;
    e.timestamp = QStringLiteral("2026-01-01T00:00:00.000Z");
    e.pid = pid;
    return e;
}

// Stands in for the scanner's delivery: every entryFound, then scanFinished.
void deliver(PersistenceController &controller, const QList<PersistenceEntry> &entries)
{
    // The scanner is looked up as a child object, so this relies on the controller owning exactly
    // the scanner it listens to.
    PersistenceScanner *scanner = controller.findChild<PersistenceScanner *>();
    QVERIFY(scanner);
    for (const PersistenceEntry &entry : entries)
        emit scanner->entryFound(entry);
    emit scanner->scanFinished();
}

// Role 258 is the name role; returns the first row whose name matches, or -1 when none does.
int rowNamed(const QAbstractItemModel *model, const QString &name)
{
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->data(model->index(row, 0), 258).toString() == name)
            return row;
    }
    return -1;
}

} // namespace

using halvane::test::Sleeper;

class TestPersistenceController : public QObject
{
    Q_OBJECT

private:
    // temp lives for the whole test case: home sits under it and reports are written beside it.
    QTemporaryDir temp;
    QString home;
    // The HOME value from before initTestCase, put back by cleanupTestCase.
    QByteArray savedHome;

private slots:
    void initTestCase()
    {
        QVERIFY(temp.isValid());
        home = temp.path() + QStringLiteral("/home");
        QVERIFY(QDir().mkpath(home));
        // HOME is changed before any controller exists, so every controller built by later tests
        // searches the temporary home.
        savedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home));
        if (halvane::test::isIsolated()) {
            // Sweeps and removals see only this test's autostart files and crontab.
            QVERIFY(halvane::test::mountTmpfs(QStringLiteral("/var/spool/cron")));
            QVERIFY(halvane::test::mountTmpfs(QStringLiteral("/etc/xdg/autostart")));
        }
    }

    void cleanupTestCase() { qputenv("HOME", savedHome); }

    // Checks the class info that QML registration records: QML.Element must be "auto" and
    // QML.Singleton "true".
    void isAQmlSingletonElement()
    {
        const QMetaObject &meta = PersistenceController::staticMetaObject;
        const int element = meta.indexOfClassInfo("QML.Element");
        const int singleton = meta.indexOfClassInfo("QML.Singleton");
        QVERIFY(element >= 0);
        QVERIFY(singleton >= 0);
        QCOMPARE(QByteArray(meta.classInfo(element).value()), QByteArray("auto"));
        QCOMPARE(QByteArray(meta.classInfo(singleton).value()), QByteArray("true"));
    }

    // Properties and methods are read from the class's own offsets onward, so QObject's members
    // are left out. Each property line reads type, name, "rw" or "r", then "constant" or its
    // notify signal, and both lists fix the declaration order.
    void exposesItsInterfaceInOrder()
    {
        const QMetaObject &meta = PersistenceController::staticMetaObject;
        QStringList properties;
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
            const QMetaProperty p = meta.property(i);
            properties << QStringLiteral("%1 %2 %3%4")
                              .arg(QString::fromLatin1(p.typeName()), QString::fromLatin1(p.name()),
                                  p.isWritable() ? QStringLiteral("rw") : QStringLiteral("r"),
                                  p.isConstant() ? QStringLiteral(" constant")
                                                 : QStringLiteral(" ")
                                          + QString::fromLatin1(p.notifySignal().name()));
        }
        QCOMPARE(properties,
            QStringList(
                { "QAbstractItemModel* entries r constant", "bool isScanning r isScanningChanged",
                    "QString currentStatus r currentStatusChanged",
                    "int totalEntries r totalEntriesChanged",
                    "int maliciousCount r maliciousCountChanged",
                    "bool shieldActive rw shieldActiveChanged" }));
        QStringList methods;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
            methods << QString::fromLatin1(meta.method(i).methodSignature());
        QCOMPARE(methods,
            QStringList({ "isScanningChanged()", "currentStatusChanged()", "totalEntriesChanged()",
                "maliciousCountChanged()", "shieldActiveChanged()", "entryRemoved(QString,bool)",
                "sweepCompleted()", "setShieldActive(bool)", "startSweep()", "removeEntry(int)",
                "exportReport(QString,QString)", "snapshotEntries()" }));
        // The constructor registers the entry type for queued signals.
        PersistenceController controller;
        // Checked after construction, because the name is expected to be known only once the
        // constructor has registered it.
        QVERIFY(QMetaType::fromName("PersistenceEntry").isValid());
    }

    // Six rows with assorted statuses, among them a capitalised "Malicious", an unknown "missing"
    // and an empty one, must give a count of 2. totalEntriesChanged fires once per row, while the
    // scanning, status and completion signals each fire once and in that order.
    void countsFlaggedEntriesByExactStatus()
    {
        PersistenceController controller;
        QStringList order;
        connect(
            &controller, &PersistenceController::isScanningChanged, [&] { order << "scanning"; });
        connect(
            &controller, &PersistenceController::currentStatusChanged, [&] { order << "status"; });
        connect(&controller, &PersistenceController::sweepCompleted, [&] { order << "completed"; });
        QSignalSpy totals(&controller, &PersistenceController::totalEntriesChanged);

        deliver(controller,
            { makeEntry("Crontab", "a", "clean"), makeEntry("Crontab", "b", "suspicious"),
                makeEntry("Crontab", "c", "malicious"), makeEntry("Autostart", "d", "missing"),
                makeEntry("Autostart", "e", "Malicious"), makeEntry("Autostart", "f", QString()) });
        QCOMPARE(controller.totalEntries(), 6);
        QCOMPARE(controller.maliciousCount(), 2);
        QCOMPARE(totals.size(), 6);
        QCOMPARE(controller.currentStatus(),
            QStringLiteral("Sweep complete — 6 entries checked, 2 flagged"));
        QCOMPARE(order, QStringList({ "scanning", "status", "completed" }));
        // Row 5 was delivered with an empty status, and role 261 shows it as "checking".
        QCOMPARE(controller.entries()->data(controller.entries()->index(5, 0), 261).toString(),
            QStringLiteral("checking"));
    }

    // scanError only changes the status text and leaves scanning off. The literal "%1" in the
    // message must come through unchanged, so the text is not run through a second arg
    // substitution.
    void reportsScanErrorsWithoutEndingTheSweep()
    {
        PersistenceController controller;
        PersistenceScanner *scanner = controller.findChild<PersistenceScanner *>();
        QSignalSpy status(&controller, &PersistenceController::currentStatusChanged);
        emit scanner->scanError(QStringLiteral("boom %1"));
        QCOMPARE(controller.currentStatus(), QStringLiteral("Persistence scan error: boom %1"));
        QCOMPARE(status.size(), 1);
        QVERIFY(!controller.isScanning());
    }

    void runsOneSweepAtATime()
    {
        // An executable under the temporary home, plus an autostart file whose Exec line points at
        // it, gives the real sweep at least one known row.
        QVERIFY(writeFile(home + "/bin/tool", "#!/bin/sh\n"));
        QVERIFY(QFile::setPermissions(home + "/bin/tool", QFile::ReadOwner | QFile::ExeOwner));
        QVERIFY(writeFile(home + "/.config/autostart/tool.desktop",
            "[Desktop Entry]\nExec=" + QFile::encodeName(home) + "/bin/tool\n"));

        PersistenceController controller;
        QSignalSpy scanning(&controller, &PersistenceController::isScanningChanged);
        QSignalSpy completed(&controller, &PersistenceController::sweepCompleted);
        controller.startSweep();
        // Right after startSweep, and before any result, the status reads as discovering with zero
        // entries. A second startSweep while one is running must not emit isScanningChanged again.
        QVERIFY(controller.isScanning());
        QCOMPARE(controller.currentStatus(), QStringLiteral("Discovering persistence entries..."));
        QCOMPARE(controller.totalEntries(), 0);
        controller.startSweep();
        QCOMPARE(scanning.size(), 1);

        QVERIFY(completed.wait(60000));
        // The 200 ms pause gives a duplicate sweepCompleted time to arrive before the count is
        // checked.
        QTest::qWait(200);
        QCOMPARE(completed.size(), 1);
        QVERIFY(!controller.isScanning());
        const QAbstractItemModel *model = controller.entries();
        QCOMPARE(controller.totalEntries(), model->rowCount());
        QCOMPARE(controller.currentStatus(),
            QStringLiteral("Sweep complete — %1 entries checked, %2 flagged")
                .arg(controller.totalEntries())
                .arg(controller.maliciousCount()));
        const int row = rowNamed(model, "tool.desktop");
        QVERIFY(row >= 0);
        QCOMPARE(model->data(model->index(row, 0), 257).toString(), QStringLiteral("Autostart"));
        // Role 259 is filePath, and for an autostart row it holds the program from Exec, not the
        // .desktop file.
        QCOMPARE(model->data(model->index(row, 0), 259).toString(), home + "/bin/tool");
        // The program lies below /tmp, so the verdict flags it.
        QCOMPARE(model->data(model->index(row, 0), 261).toString(), QStringLiteral("suspicious"));
    }

    // Removing an autostart row deletes its .desktop file but keeps the program it launches.
    // entryRemoved carries the program path and true, the total drops by one and maliciousCount
    // stays as it was.
    void removesAListedAutostartEntry()
    {
        const QString program = home + "/bin/remove-me";
        const QString desktop = home + "/.config/autostart/remove-me.desktop";
        QVERIFY(writeFile(program, "#!/bin/sh\n"));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
        QVERIFY(writeFile(desktop, "[Desktop Entry]\nExec=" + QFile::encodeName(program) + "\n"));

        PersistenceController controller;
        QSignalSpy completed(&controller, &PersistenceController::sweepCompleted);
        controller.startSweep();
        QVERIFY(completed.wait(60000));
        const int row = rowNamed(controller.entries(), "remove-me.desktop");
        QVERIFY(row >= 0);
        const int total = controller.totalEntries();
        const int flagged = controller.maliciousCount();
        // At least one flagged row is needed for the unchanged maliciousCount after removal to
        // mean anything.
        QVERIFY(flagged > 0);

        QSignalSpy removed(&controller, &PersistenceController::entryRemoved);
        controller.removeEntry(row);
        QCOMPARE(controller.currentStatus(), QStringLiteral("Removed: %1").arg(program));
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.at(0).at(0).toString(), program);
        QCOMPARE(removed.at(0).at(1).toBool(), true);
        QCOMPARE(controller.totalEntries(), total - 1);
        QCOMPARE(controller.maliciousCount(), flagged);
        QCOMPARE(rowNamed(controller.entries(), "remove-me.desktop"), -1);
        QVERIFY(!QFileInfo::exists(desktop));
        QVERIFY(QFileInfo::exists(program));
    }

    // Each row pairs an entry with the status text its failed removal must show. "pid %2" checks
    // the name is inserted without further substitution, pid 1 with /sbin/init must be refused,
    // and "Registry" is a location type with no removal.
    void keepsTheRowWhenRemovalFails_data()
    {
        QTest::addColumn<PersistenceEntry>("entry");
        QTest::addColumn<QString>("status");
        QTest::newRow("process without pid") << makeEntry("Process", "pid %2", "suspicious", -1,
            QString()) << "Failed to terminate process pid %2";
        QTest::newRow("protected process") << makeEntry("Process", "init", "suspicious", 1,
            "/sbin/init") << "Failed to terminate process init";
        QTest::newRow("autostart file not there")
            << makeEntry("Autostart", "absent.desktop", "clean") << "Failed to remove entry";
        QTest::newRow("unknown location")
            << makeEntry("Registry", "Run", "clean") << "Failed to remove entry";
    }

    // A failed removal keeps the row and emits no totalEntriesChanged, but entryRemoved still
    // fires with the entry's filePath and false.
    void keepsTheRowWhenRemovalFails()
    {
        QFETCH(PersistenceEntry, entry);
        QFETCH(QString, status);
        PersistenceController controller;
        deliver(controller, { entry });
        QSignalSpy removed(&controller, &PersistenceController::entryRemoved);
        QSignalSpy totals(&controller, &PersistenceController::totalEntriesChanged);
        controller.removeEntry(0);
        QCOMPARE(controller.currentStatus(), status);
        QCOMPARE(controller.totalEntries(), 1);
        QCOMPARE(totals.size(), 0);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.at(0).at(0).toString(), entry.filePath);
        QCOMPARE(removed.at(0).at(1).toBool(), false);
    }

    // Both rows carry the pid of the running sleep. Row 0 claims that pid runs /tmp/dropper, so
    // termination is refused and sleep keeps running. Row 1 names the program the process actually
    // runs, so it is ended. Row 0 stays, so index 1 is still valid for the second call.
    void endsAListedProcessOnlyWhileItRunsTheListedProgram()
    {
        Sleeper sleeper;
        QVERIFY(sleeper.start(QStringLiteral("/bin/sleep")));
        const int pid = sleeper.pid();
        // canonicalFilePath resolves any links in /bin/sleep, so the entry names the file the
        // process really executes.
        const QString exe = QFileInfo("/bin/sleep").canonicalFilePath();

        PersistenceController controller;
        deliver(controller,
            { makeEntry("Process", "dropper", "malicious", pid, "/tmp/dropper"),
                makeEntry("Process", "sleep", "suspicious", pid, exe) });
        controller.removeEntry(0);
        QCOMPARE(controller.currentStatus(), QStringLiteral("Failed to terminate process dropper"));
        QCOMPARE(sleeper.process.state(), QProcess::Running);

        controller.removeEntry(1);
        QCOMPARE(controller.currentStatus(),
            QStringLiteral("Terminated process sleep (pid %1)").arg(pid));
        QVERIFY(sleeper.process.waitForFinished(30000));
        // The refused first removal kept its row, so one of the two rows remains.
        QCOMPARE(controller.totalEntries(), 1);
    }

    // With one row, -1 and 1 both fall outside it; neither call may change the status or emit
    // entryRemoved.
    void ignoresRowsOutOfRange()
    {
        PersistenceController controller;
        deliver(controller, { makeEntry("Autostart", "a.desktop", "clean") });
        QSignalSpy status(&controller, &PersistenceController::currentStatusChanged);
        QSignalSpy removed(&controller, &PersistenceController::entryRemoved);
        controller.removeEntry(-1);
        controller.removeEntry(1);
        QCOMPARE(status.size(), 0);
        QCOMPARE(removed.size(), 0);
    }

    // Only "html" in any letter case chooses HTML, and a leading blank is not trimmed. The JSON
    // check also covers an empty name and "xml".
    void exportsTheFormatItIsAskedFor_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("html");
        QTest::newRow("html") << "html" << true;
        QTest::newRow("HTML") << "HTML" << true;
        QTest::newRow("json") << "json" << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("xml") << "xml" << false;
        QTest::newRow("html with a blank") << " html" << false;
    }

    void exportsTheFormatItIsAskedFor()
    {
        QFETCH(QString, format);
        QFETCH(bool, html);
        PersistenceController controller;
        deliver(controller, { makeEntry("Autostart", "a.desktop", QString()) });
        // Hashing the format gives each data row its own file, so an earlier row's report is never
        // read back. An empty return string means success.
        const QString path = temp.filePath("report-" + QString::number(qHash(format)));
        QCOMPARE(controller.exportReport(format, path), QString());
        QCOMPARE(controller.currentStatus(), QStringLiteral("Report exported to %1").arg(path));
        const QByteArray bytes = readFile(path);
        if (html) {
            // The HTML report starts with a newline before the doctype, and the empty status
            // appears as "checking" inside an "ok" pill.
            QVERIFY(bytes.startsWith("\n<!DOCTYPE html>\n"));
            QVERIFY(bytes.contains("<span class=\"pill ok\">checking</span>"));
        } else {
            const QJsonObject root = QJsonDocument::fromJson(bytes).object();
            QCOMPARE(root.value("entryCount").toInt(), 1);
            // The report carries the status the row shows.
            QCOMPARE(root.value("entries").toArray().at(0).toObject().value("status").toString(),
                QStringLiteral("checking"));
        }
    }

    // The "missing" subfolder does not exist, so exportReport must fail rather than create it; the
    // returned error is also shown in the status after a prefix.
    void reportsAFailedExport()
    {
        PersistenceController controller;
        const QString path = temp.filePath("missing/report.json");
        const QString error = controller.exportReport("json", path);
        QCOMPARE(error, QStringLiteral("Cannot open %1 for writing").arg(path));
        QCOMPARE(controller.currentStatus(), QStringLiteral("Export failed: ") + error);
    }

    // Before any delivery the snapshot is an empty list. QVariantMap keeps its keys sorted, so the
    // expected list is alphabetical. pid must stay an int, and the empty status becomes
    // "checking".
    void snapshotsRowsAsMaps()
    {
        PersistenceController controller;
        QCOMPARE(controller.snapshotEntries(), QVariantList());
        deliver(controller, { makeEntry("Process", "sleep", QString(), 4321, "/tmp/sleep") });
        const QVariantList list = controller.snapshotEntries();
        QCOMPARE(list.size(), 1);
        const QVariantMap map = list.at(0).toMap();
        QCOMPARE(map.keys(),
            QStringList({ "command", "filePath", "locationType", "name", "note", "pid", "sha256",
                "status", "timestamp", "vector" }));
        QCOMPARE(map.value("pid").typeId(), QMetaType::Int);
        QCOMPARE(map.value("pid").toInt(), 4321);
        QCOMPARE(map.value("status").toString(), QStringLiteral("checking"));
        QCOMPARE(map.value("filePath").toString(), QStringLiteral("/tmp/sleep"));
    }

    void switchesTheShieldOnceAndShowsItsReports()
    {
        // The autostart folder is made before the shield is switched on, so it exists when
        // watching starts.
        QVERIFY(QDir().mkpath(home + "/.config/autostart"));
        PersistenceController controller;
        RealTimeShield *shield = controller.findChild<RealTimeShield *>();
        QVERIFY(shield);
        QVERIFY(!shield->isActive());
        QSignalSpy changed(&controller, &PersistenceController::shieldActiveChanged);
        controller.setShieldActive(true);
        // A second request for the state already set must not emit shieldActiveChanged again.
        controller.setShieldActive(true);
        QCOMPARE(changed.size(), 1);
        QVERIFY(controller.shieldActive());
        QVERIFY(shield->isActive());

        // The "%2" in the file name must appear literally in the status, which QTRY polls for up
        // to 10 seconds.
        QVERIFY(writeFile(home + "/.config/autostart/new %2.desktop", "x"));
        QTRY_COMPARE_WITH_TIMEOUT(controller.currentStatus(),
            QStringLiteral("Realtime shield: new Startup Folder entry detected — new %2.desktop"),
            10000);
        // A name that is not UTF-8 and would break the line is shown escaped.
        QVERIFY(halvane::test::writeFile(
            home + "/.config/autostart/" + decodePath("evil\xff\nline.desktop"), "x"));
        QTRY_COMPARE_WITH_TIMEOUT(controller.currentStatus(),
            QStringLiteral(
                "Realtime shield: new Startup Folder entry detected — evil\\xff\\nline.desktop"),
            10000);

        // Switching off emits the second change and stops the shield.
        controller.setShieldActive(false);
        QCOMPARE(changed.size(), 2);
        QVERIFY(!shield->isActive());
    }
};

// Requests mount-namespace isolation; initTestCase mounts its tmpfs folders only when isIsolated()
// reports it.
HALVANE_TEST_MAIN_ISOLATED(TestPersistenceController, halvane::test::Isolation::MountNamespace)
#include "tst_persistencecontroller.moc"
