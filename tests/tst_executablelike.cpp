/*
 * Checks isExecutableLike against entries made fresh for each row in a temporary folder. The table
 * expects a true answer for an execute bit, a "#!" or ELF start, a missing or empty path and a
 * "#!" file at a 5,000-byte path. It expects false for plain text, a folder, a FIFO, and links to
 * a FIFO or a device.
 */
#include "deeptree.h"
#include "executablelike.h"
#include "pathcodec.h"
#include "rulefiles.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace halvane::test;

class TestExecutableLike : public QObject
{
    Q_OBJECT

private slots:
    void judgesWhatIsAtThePath_data()
    {
        QTest::addColumn<QString>("name"); // "long": "#!" at a path of 5,000 bytes
        QTest::addColumn<bool>("executableLike");
        QTest::newRow("plain text") << "plain" << false;
        QTest::newRow("execute bit") << "mode" << true;
        QTest::newRow("#! start") << "script" << true;
        QTest::newRow("ELF start") << "elf" << true;
        QTest::newRow("script name, missing") << "gone.sh" << true;
        QTest::newRow("missing") << "missing" << true;
        QTest::newRow("empty path") << "" << true;
        QTest::newRow("folder") << "folder" << false;
        QTest::newRow("FIFO") << "fifo" << false;
        QTest::newRow("link to a FIFO") << "fifo-link" << false;
        QTest::newRow("link to a device") << "device-link" << false;
        QTest::newRow("#! at a path of 5,000 bytes") << "long" << true;
    }

    void judgesWhatIsAtThePath()
    {
        QFETCH(QString, name);
        QFETCH(bool, executableLike);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString dir = temp.path();
        QVERIFY(writeFile(dir + "/plain", "just words"));
        QVERIFY(writeFile(dir + "/mode", "just words"));
        // The execute bit alone must make the answer true, since the content is the same as
        // plain's.
        QCOMPARE(::chmod(encodePath(dir + "/mode").constData(), 0700), 0);
        QVERIFY(writeFile(dir + "/script", "#!/bin/sh\n"));
        // The literal is split after "\x7f" because a hex escape would otherwise swallow the
        // following 'E'; the size 7 takes every byte written.
        QVERIFY(writeFile(dir + "/elf",
            QByteArray("\x7f"
                       "ELF\x02\x01\x01",
                7)));
        // The folder, fifo and link rows expect false while a missing path gives true, so those
        // entries must exist and are made here.
        QVERIFY(makeNonRegularEntries(dir));
        // An empty name gives a null path rather than dir + "/", so the empty-path row really
        // passes an empty string.
        QString path = name.isEmpty() ? QString() : dir + '/' + name;
        const QString deep = dir + "/deep";
        // The guard is armed for every row, so the long row's tree is removed even when a later
        // check returns early.
        const auto removeDeep = qScopeGuard([&deep] { removeNestedTree(deep); });
        if (name == "long") {
            path = makeFileAtPathLength(deep, 5000, "#!/bin/sh\n");
            QCOMPARE(encodePath(path).size(), 5000);
        }
        QCOMPARE(isExecutableLike(path), executableLike);
    }
};

QTEST_GUILESS_MAIN(TestExecutableLike)
#include "tst_executablelike.moc"
