#include "pathcodec.h"

#include <QtTest>

class TestPathCodec : public QObject
{
    Q_OBJECT

private slots:
    void folderOfCutsAtTheLastSlash_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("folder");
        QTest::newRow("nested") << "/a/b/c"
                                << "/a/b";
        QTest::newRow("in the root") << "/a"
                                     << "/";
        QTest::newRow("the root") << "/"
                                  << "/";
        QTest::newRow("relative") << "a/b"
                                  << "a";
        QTest::newRow("no slash") << "name" << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void folderOfCutsAtTheLastSlash()
    {
        QFETCH(QString, path);
        QFETCH(QString, folder);
        QCOMPARE(folderOf(path), folder);
    }
};

QTEST_GUILESS_MAIN(TestPathCodec)
#include "tst_pathcodec.moc"
