/*
 * Checks LossReport with a 5000 ms interval: the first loss is due at once, and later losses are
 * summed until the interval has passed. takeAll drains what is pending whatever the time.
 */
#include "lossreport.h"

#include <QtTest>

// One step: add count at nowMs, then ask what is due.
struct LossStep
{
    quint64 added;
    qint64 nowMs;
    quint64 due;
};
Q_DECLARE_METATYPE(QList<LossStep>)

class TestLossReport : public QObject
{
    Q_OBJECT

private slots:
    void reportsAtOnceThenAtMostOncePerInterval_data()
    {
        QTest::addColumn<QList<LossStep>>("steps");
        QTest::newRow("nothing lost, nothing due")
            << QList<LossStep> { { 0, 0, 0 }, { 0, 9000, 0 } };
        QTest::newRow("first loss at once") << QList<LossStep> { { 7, 100, 7 } };
        // Worked: 7 is due at 100, then 3 and 4 wait; at 5000 only 4900 ms have passed, so 0 is
        // due. At 5100 the summed 7 comes due.
        QTest::newRow("later losses summed until the interval is over")
            << QList<LossStep> { { 7, 100, 7 }, { 3, 200, 0 }, { 4, 5000, 0 }, { 0, 5100, 7 },
                   { 0, 5200, 0 } };
        QTest::newRow("quiet interval: next loss at once")
            << QList<LossStep> { { 1, 0, 1 }, { 2, 20000, 2 } };
        // A time earlier than the last report counts as due rather than muting reports.
        QTest::newRow("clock stepped back does not mute")
            << QList<LossStep> { { 1, 10000, 1 }, { 2, 3000, 2 } };
    }

    void reportsAtOnceThenAtMostOncePerInterval()
    {
        QFETCH(QList<LossStep>, steps);
        LossReport report(5000);
        for (const LossStep &step : steps) {
            report.add(step.added);
            // Each step adds before asking, so an added 0 only asks.
            QCOMPARE(report.takeDue(step.nowMs), step.due);
        }
    }

    void takeAllEmptiesWhatIsPending()
    {
        LossReport report(5000);
        report.add(5);
        QCOMPARE(report.takeDue(0), quint64(5));
        report.add(6);
        // Inside the interval the 6 stays pending rather than being lost.
        QCOMPARE(report.takeDue(1), quint64(0));
        QCOMPARE(report.pending(), quint64(6));
        QCOMPARE(report.takeAll(), quint64(6));
        QCOMPARE(report.pending(), quint64(0));
        QCOMPARE(report.takeAll(), quint64(0));
    }
};

QTEST_GUILESS_MAIN(TestLossReport)
#include "tst_lossreport.moc"
