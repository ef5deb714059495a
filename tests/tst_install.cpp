// An install writes every file below its prefix (below $DESTDIR when staged),
// the unit starts the scanctl that the same install wrote, and that scanctl
// finds the installed eBPF objects and never the build tree's.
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

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void installsBelowItsPrefix_data()
    {
        QTest::addColumn<bool>("staged");
        QTest::newRow("prefix given at install time") << false;
        QTest::newRow("staged with DESTDIR") << true;
    }

    void installsBelowItsPrefix()
    {
        QFETCH(bool, staged);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString root = dir.path();
        // Staged, the prefix also lies in this folder: an install that
        // ignored DESTDIR still could not write anywhere else.
        const QString prefix = root + QStringLiteral("/prefix");
        const QString destdir = staged ? root + QStringLiteral("/stage") : QString();
        const QString installed = destdir + prefix;

        // What `cmake --install build --prefix P` runs, but with the list of
        // written files kept in this folder instead of the build folder.
        const QString topScript = BuildDir + QStringLiteral("/cmake_install.cmake");
        QByteArray script = readAll(topScript);
        QVERIFY2(!script.isEmpty(), qPrintable(topScript));
        const QByteArray manifestAt = "file(WRITE \"" + QFile::encodeName(BuildDir) + "/";
        QCOMPARE(script.count(manifestAt), 1);
        script.replace(manifestAt, "file(WRITE \"" + QFile::encodeName(root) + "/");
        const QString driver = root + QStringLiteral("/install.cmake");
        QVERIFY(writeFile(driver, script));

        QProcess cmake;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DESTDIR"));
        if (staged)
            env.insert(QStringLiteral("DESTDIR"), destdir);
        cmake.setProcessEnvironment(env);
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral(HALVANE_CMAKE_COMMAND),
            { QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + prefix, QStringLiteral("-P"), driver });
        QVERIFY(cmake.waitForFinished(120000));
        const QString output = QString::fromLocal8Bit(cmake.readAll());
        QVERIFY2(cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0,
            qPrintable(output));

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
};

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
