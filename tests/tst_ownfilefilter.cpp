// OwnFileFilter: which events are about the monitor's own or excluded files,
// and how long a path's answer is kept (one round of events).
#include "ownfilefilter.h"
#include "syntheticevents.h"

#include <QTemporaryDir>
#include <QtTest>

class TestOwnFileFilter : public QObject
{
    Q_OBJECT

private slots:
    // The events name a file beside the excluded one; a link among them
    // leads to the excluded file, then, re-pointed, to another one.
    void answersAPathOncePerRound_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ignoredFirst");
        QTest::addColumn<bool>("ignoredAfterRepointInRound");
        QTest::addColumn<bool>("ignoredNextRound");

        QTest::newRow("link to the excluded file, re-pointed") << "link" << true << true << false;
        QTest::newRow("the excluded file itself") << "excluded" << true << true << true;
        QTest::newRow("another file") << "other" << false << false << false;
    }

    void answersAPathOncePerRound()
    {
        QFETCH(QString, path);
        QFETCH(bool, ignoredFirst);
        QFETCH(bool, ignoredAfterRepointInRound);
        QFETCH(bool, ignoredNextRound);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString excluded = dir.filePath(QStringLiteral("excluded"));
        const QString other = dir.filePath(QStringLiteral("other"));
        const QString link = dir.filePath(QStringLiteral("link"));
        for (const QString &file : { excluded, other }) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(excluded, link));

        OwnFileFilter filter;
        filter.exclude(excluded);
        const BehaviorEvent event
            = halvane::test::fileEvent(EventCategory::FileModify, dir.filePath(path), 5001);
        filter.beginRound();
        QCOMPARE(filter.ignoresEvent(event), ignoredFirst);
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(other, link));
        // Every event of a round happened before it began: one answer.
        QCOMPARE(filter.ignoresEvent(event), ignoredAfterRepointInRound);
        filter.beginRound();
        QCOMPARE(filter.ignoresEvent(event), ignoredNextRound);
        // An exclusion counts at once, within the round too.
        filter.exclude(other);
        QVERIFY(filter.ignoresEvent(event));
    }
};

QTEST_GUILESS_MAIN(TestOwnFileFilter)
#include "tst_ownfilefilter.moc"
