// An install writes every file below its prefix (below $DESTDIR when staged),
// the unit starts the scanctl that the same install wrote, and that scanctl
// finds the installed eBPF objects (never the build tree's) and the installed
// rules.
#include "bpfhandles.h"
#include "rulefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace halvane::test;

namespace {

const QString BuildDir = QStringLiteral(HALVANE_BUILD_DIR);

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool objectsBuilt()
{
    return QFileInfo::exists(BuildDir + QStringLiteral("/bpf/objects/edr_probes.bpf.o"));
}

// Whether a folder an install script names lies below the prefix: relative to
// it ("${CMAKE_INSTALL_PREFIX}/..." once generated) and never climbing out.
bool belowPrefix(QString folder, bool generated)
{
    const QString prefix = QStringLiteral("${CMAKE_INSTALL_PREFIX}");
    if (generated) {
        if (folder != prefix && !folder.startsWith(prefix + QLatin1Char('/')))
            return false;
        folder = folder.mid(prefix.size());
    } else if (folder.startsWith(QLatin1Char('/')) || folder.contains(QLatin1Char('$'))) {
        return false;
    }
    return !folder.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

// The first install folder that lies outside the prefix in an install script's
// text (the generated DESTINATIONs and the unit's and binary's folders handed
// to installunit.cmake); empty when there is none.
QString folderOutsidePrefix(const QByteArray &script)
{
    static const QRegularExpression destination(QStringLiteral("DESTINATION \"([^\"]*)\""));
    static const QRegularExpression handed(
        QStringLiteral("set\\((HALVANE_UNIT_DIR|HALVANE_BINDIR) \"([^\"]*)\"\\)"));
    const QString text = QString::fromUtf8(script);
    for (auto it = destination.globalMatch(text); it.hasNext();) {
        const QString folder = it.next().captured(1);
        if (!belowPrefix(folder, true))
            return folder;
    }
    for (auto it = handed.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (!belowPrefix(match.captured(2), false))
            return match.captured(1) + QLatin1Char('=') + match.captured(2);
    }
    return QString();
}

// The same for the build's whole install: the top script and every script it
// includes. An install folder outside the prefix would be written on the
// machine itself before any check of this test could fail.
QString configuredFolderOutsidePrefix(const QString &topScript)
{
    static const QRegularExpression include(QStringLiteral("include\\(\"([^\"]*)\"\\)"));
    QStringList pending { topScript };
    QStringList seen;
    while (!pending.isEmpty()) {
        const QString path = pending.takeFirst();
        if (seen.contains(path))
            continue;
        seen << path;
        const QByteArray script = readAll(path);
        const QString outside = folderOutsidePrefix(script);
        if (!outside.isEmpty())
            return outside + QStringLiteral(" (") + path + QLatin1Char(')');
        for (auto it = include.globalMatch(QString::fromUtf8(script)); it.hasNext();)
            pending << it.next().captured(1);
    }
    return QString();
}

// One run of the build's install script into root: below root/prefix, or
// staged below root/stage with that prefix.
struct Install
{
    QString prefix; // what the install is for
    QString installed; // where its files are: DESTDIR + prefix
    QString output; // what cmake printed
    QString skip; // why it was not run; empty when it was
    QString failure; // why it failed; empty when it did not
};

Install runInstall(const QString &root, bool staged)
{
    Install install;
    // Staged, the prefix also lies in this folder: an install that ignored
    // DESTDIR still could not write anywhere else.
    install.prefix = root + QStringLiteral("/prefix");
    const QString destdir = staged ? root + QStringLiteral("/stage") : QString();
    install.installed = destdir + install.prefix;

    // What `cmake --install build --prefix P` runs, but with the list of
    // written files kept in this folder instead of the build folder.
    const QString topScript = BuildDir + QStringLiteral("/cmake_install.cmake");
    QByteArray script = readAll(topScript);
    if (script.isEmpty()) {
        install.failure = QStringLiteral("no install script: ") + topScript;
        return install;
    }
    const QString outside = configuredFolderOutsidePrefix(topScript);
    if (!outside.isEmpty()) {
        install.skip
            = QStringLiteral("an install folder outside the prefix is configured: ") + outside;
        return install;
    }
    const QByteArray manifestAt = "file(WRITE \"" + QFile::encodeName(BuildDir) + "/";
    if (script.count(manifestAt) != 1) {
        install.failure = QStringLiteral("the install script writes its manifest elsewhere");
        return install;
    }
    script.replace(manifestAt, "file(WRITE \"" + QFile::encodeName(root) + "/");
    const QString driver = root + QStringLiteral("/install.cmake");
    if (!writeFile(driver, script)) {
        install.failure = QStringLiteral("cannot write ") + driver;
        return install;
    }

    QProcess cmake;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DESTDIR"));
    if (staged)
        env.insert(QStringLiteral("DESTDIR"), destdir);
    cmake.setProcessEnvironment(env);
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral(HALVANE_CMAKE_COMMAND),
        { QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + install.prefix, QStringLiteral("-P"),
            driver });
    const bool finished = cmake.waitForFinished(120000);
    install.output = QString::fromLocal8Bit(cmake.readAll());
    if (!finished || cmake.exitStatus() != QProcess::NormalExit || cmake.exitCode() != 0)
        install.failure = QStringLiteral("the install failed:\n") + install.output;
    return install;
}

void installRows()
{
    QTest::addColumn<bool>("staged");
    QTest::newRow("prefix given at install time") << false;
    QTest::newRow("staged with DESTDIR") << true;
}
} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    // Which install folders keep the install below its prefix; the guard of
    // the install below rests on it.
    void findsFoldersOutsideThePrefix_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("outside");
        QTest::newRow("relative folders") << QByteArray(
            "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/lib/halvane\" TYPE FILE)\n"
            "set(HALVANE_UNIT_DIR \"lib/systemd/system\")\nset(HALVANE_BINDIR \"bin\")\n")
                                          << QString();
        QTest::newRow("absolute destination")
            << QByteArray("file(INSTALL DESTINATION \"/lib/halvane\" TYPE FILE)\n")
            << QStringLiteral("/lib/halvane");
        QTest::newRow("destination climbing out")
            << QByteArray(
                   "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/../etc\" TYPE FILE)\n")
            << QStringLiteral("${CMAKE_INSTALL_PREFIX}/../etc");
        QTest::newRow("absolute unit folder")
            << QByteArray("set(HALVANE_UNIT_DIR \"/lib/systemd/system\")\n")
            << QStringLiteral("HALVANE_UNIT_DIR=/lib/systemd/system");
        QTest::newRow("unit folder climbing out")
            << QByteArray("set(HALVANE_UNIT_DIR \"lib/../../etc/systemd\")\n")
            << QStringLiteral("HALVANE_UNIT_DIR=lib/../../etc/systemd");
        QTest::newRow("absolute binary folder") << QByteArray("set(HALVANE_BINDIR \"/usr/bin\")\n")
                                                << QStringLiteral("HALVANE_BINDIR=/usr/bin");
    }

    void findsFoldersOutsideThePrefix()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, outside);
        QCOMPARE(folderOutsidePrefix(script), outside);
    }

    // A build folder from before the install folders became relative holds
    // the old absolute defaults, which are replaced; a folder someone chose,
    // then or at this configure, is kept.
    void replacesOnlyOldDefaults_data()
    {
        QTest::addColumn<QByteArray>("unitCached");
        QTest::addColumn<QByteArray>("bpfCached");
        QTest::addColumn<QStringList>("given"); // -D at this configure
        QTest::addColumn<QString>("unitDir");
        QTest::addColumn<QString>("bpfDir");
        const QByteArray oldUnit = "{prefix}/lib/systemd/system";
        const QByteArray oldBpf = "/usr/lib/halvane";
        QTest::newRow("old defaults") << oldUnit << oldBpf << QStringList() << "lib/systemd/system"
                                      << "lib/halvane";
        QTest::newRow("folders chosen then")
            << QByteArray("/opt/units") << QByteArray("/opt/bpf") << QStringList() << "/opt/units"
            << "/opt/bpf";
        QTest::newRow("folders given now") << oldUnit << oldBpf
                                           << QStringList { "-DHALVANE_SYSTEMD_UNIT_DIR=/srv/units",
                                                  "-DHALVANE_BPF_INSTALL_DIR=/srv/bpf" }
                                           << "/srv/units"
                                           << "/srv/bpf";
    }

    void replacesOnlyOldDefaults()
    {
        QFETCH(QByteArray, unitCached);
        QFETCH(QByteArray, bpfCached);
        QFETCH(QStringList, given);
        QFETCH(QString, unitDir);
        QFETCH(QString, bpfDir);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString prefix = dir.path() + QStringLiteral("/prefix");
        const QString source = dir.path() + QStringLiteral("/src");
        const QString build = dir.path() + QStringLiteral("/build");
        QVERIFY(writeFile(source + QStringLiteral("/CMakeLists.txt"),
            "cmake_minimum_required(VERSION 3.22)\nproject(cachefolders NONE)\n"
            "include(GNUInstallDirs)\nadd_subdirectory(\"" HALVANE_SOURCE_DIR
            "/packaging\" packaging)\n"));
        unitCached.replace("{prefix}", QFile::encodeName(prefix));
        QVERIFY(writeFile(build + QStringLiteral("/CMakeCache.txt"),
            "//Directory for the halvane-edr.service unit\nHALVANE_SYSTEMD_UNIT_DIR:PATH="
                + unitCached
                + "\n//Directory for the installed eBPF objects\nHALVANE_BPF_INSTALL_DIR:PATH="
                + bpfCached + "\n"));

        QProcess cmake;
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral(HALVANE_CMAKE_COMMAND),
            QStringList { QStringLiteral("-S"), source, QStringLiteral("-B"), build,
                QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + prefix }
                + given);
        QVERIFY(cmake.waitForFinished(120000));
        const QByteArray output = cmake.readAll();
        QVERIFY2(cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0,
            output.constData());
        const QByteArray cache = readAll(build + QStringLiteral("/CMakeCache.txt"));
        QVERIFY2(cache.contains("\nHALVANE_SYSTEMD_UNIT_DIR:STRING=" + unitDir.toUtf8() + '\n'),
            cache.constData());
        QVERIFY2(cache.contains("\nHALVANE_BPF_INSTALL_DIR:STRING=" + bpfDir.toUtf8() + '\n'),
            cache.constData());
        QVERIFY2(!cache.contains("//Directory for"), cache.constData());
    }

    void installsBelowItsPrefix_data() { installRows(); }

    void installsBelowItsPrefix()
    {
        QFETCH(bool, staged);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString root = dir.path();
        const Install install = runInstall(root, staged);
        if (!install.skip.isEmpty())
            QSKIP(qPrintable(install.skip));
        QVERIFY2(install.failure.isEmpty(), qPrintable(install.failure));
        const QString &prefix = install.prefix;
        const QString &installed = install.installed;
        const QString &output = install.output;

        const QStringList manifest
            = QString::fromLocal8Bit(readAll(root + QStringLiteral("/install_manifest.txt")))
                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(!manifest.isEmpty(), qPrintable(output));
        // Listed without the staging folder, as they will lie once unpacked.
        for (const QString &file : manifest)
            QVERIFY2(file.startsWith(prefix + QLatin1Char('/')), qPrintable(file));
        // The lines cmake prints name every file it wrote, the unit's too.
        const QRegularExpression written(QStringLiteral("^-- (Installing|Up-to-date): (.*)$"),
            QRegularExpression::MultilineOption);
        int writtenCount = 0;
        for (auto it = written.globalMatch(output); it.hasNext(); ++writtenCount) {
            const QString path = it.next().captured(2);
            QVERIFY2(path.startsWith(installed + QLatin1Char('/')), qPrintable(path));
        }
        QVERIFY(writtenCount >= manifest.size());

        QStringList expected { QStringLiteral("/bin/scanctl"),
            QStringLiteral("/share/halvane/rules/edr.yar"),
            QStringLiteral("/lib/systemd/system/halvane-edr.service") };
        if (objectsBuilt())
            expected << QStringLiteral("/lib/halvane/edr_probes.bpf.o")
                     << QStringLiteral("/lib/halvane/selfdef_probes.bpf.o");
        for (const QString &file : expected) {
            QVERIFY2(manifest.contains(prefix + file), qPrintable(file));
            QVERIFY2(QFileInfo(installed + file).isFile(), qPrintable(file));
        }
        const QString scanctl = installed + QStringLiteral("/bin/scanctl");

        // The unit names the binary where it will be run from: the prefix,
        // without the staging folder.
        const QByteArray unit
            = readAll(installed + QStringLiteral("/lib/systemd/system/halvane-edr.service"));
        QVERIFY2(
            unit.contains("\nExecStart=" + QFile::encodeName(prefix) + "/bin/scanctl edr daemon\n"),
            unit.constData());
        QVERIFY(!(QFileInfo(installed + QStringLiteral("/lib/systemd/system/halvane-edr.service"))
                      .permissions()
            & (QFile::WriteGroup | QFile::WriteOther)));
        // systemd makes the default control socket's folder for the service.
        QVERIFY2(unit.contains("\nRuntimeDirectory=halvane\n"), unit.constData());

        // The installed binary searches the installed objects, and the build
        // tree's not at all.
        QVERIFY(!liesInBuildTree(scanctl));
        const QStringList candidates
            = bpfObjectCandidatesFor(QStringLiteral("edr_probes.bpf.o"), QString(), scanctl);
        QVERIFY2(candidates.contains(installed + QStringLiteral("/lib/halvane/edr_probes.bpf.o")),
            qPrintable(candidates.join(QLatin1Char('\n'))));
        for (const QString &candidate : candidates)
            QVERIFY2(!candidate.startsWith(BuildDir + QLatin1Char('/')), qPrintable(candidate));
    }

    void installedScanctlFindsItsRules_data() { installRows(); }

    // With no environment but a PATH and a HOME, and started from a folder
    // without rules, an installed scanctl flags the EICAR test file with the
    // rules its install put beside it. Staged, that is the staged tree: the
    // prefix itself holds nothing yet, and a binary run from the stage has
    // only its own files to go by.
    void installedScanctlFindsItsRules()
    {
        QFETCH(bool, staged);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString root = dir.path();
        const Install install = runInstall(root, staged);
        if (!install.skip.isEmpty())
            QSKIP(qPrintable(install.skip));
        QVERIFY2(install.failure.isEmpty(), qPrintable(install.failure));
        if (staged)
            QVERIFY(!QFileInfo::exists(install.prefix));

        const QString work = root + QStringLiteral("/work");
        const QString home = root + QStringLiteral("/home");
        QVERIFY(QDir().mkpath(work) && QDir().mkpath(home));
        const QString sample = work + QStringLiteral("/eicar.com");
        QVERIFY(writeFile(sample, eicarSample()));

        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("HOME"), home);
        QProcess scanctl;
        scanctl.setProcessEnvironment(env);
        scanctl.setWorkingDirectory(work);
        scanctl.start(install.installed + QStringLiteral("/bin/scanctl"),
            { QStringLiteral("scan-file"), sample });
        QVERIFY(scanctl.waitForFinished(60000));
        const QString errors = QString::fromLocal8Bit(scanctl.readAllStandardError());
        QVERIFY2(scanctl.exitStatus() == QProcess::NormalExit && scanctl.exitCode() == 1,
            qPrintable(errors));
        QVERIFY2(
            errors.contains(QStringLiteral("eicar.com | status=malicious")), qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("[yara: EICAR_Test_File]")), qPrintable(errors));
    }
};

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
