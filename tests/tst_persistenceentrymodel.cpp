/*
 * Checks PersistenceEntryModel, a flat list of PersistenceEntry rows. The tests cover its role
 * numbering, its answers for each role and row, and the insert, remove and reset signals that
 * views depend on. Most tests attach QAbstractItemModelTester, which fails the test whenever the
 * model's signals and row counts disagree. The entry helper gives every field distinct text, so
 * each role can be traced to exactly one field.
 */
#include "persistenceentrymodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

namespace {

// filePath and command are built from the name, so rows differ in those roles too; sha256 and note
// are filled so their roles return something.
PersistenceEntry entry(const QString &name, const QString &status = QString(), int pid = -1)
{
    PersistenceEntry e;
    e.locationType = QStringLiteral("Crontab");
    e.name = name;
    e.filePath = QStringLiteral("/opt/") + name;
    e.command = QStringLiteral("/opt/") + name + QStringLiteral(" --quiet");
    e.vector = QStringLiteral("Crontab");
    e.sha256 = QStringLiteral("ab12");
    e.status = status;
    e.timestamp = QStringLiteral("2026-01-02T03:04:05.678Z");
    e.pid = pid;
    e.note = QStringLiteral("not hashed: why");
    return e;
}

// Builds indexes the way a stale view would hold them, past the model's bounds.
class RawIndexModel : public PersistenceEntryModel
{
public:
    // createIndex is the protected QAbstractItemModel factory and makes an index for any row
    // without checking it, so data() itself must reject rows the model does not hold.
    QModelIndex rawIndex(int row) const { return createIndex(row, 0); }
};

// Goes through the public index() for column 0, as a view would.
QVariant roleOf(const PersistenceEntryModel &model, int row, int role)
{
    return model.data(model.index(row, 0), role);
}

} // namespace

class TestPersistenceEntryModel : public QObject
{
    Q_OBJECT

private slots:
    // Roles run from 257, Qt::UserRole + 1, to 266, one per entry field; comparing the whole hash
    // rejects any extra role.
    void namesExactlyTenRoles()
    {
        PersistenceEntryModel model;
        const QHash<int, QByteArray> expected = {
            { 257, "locationType" },
            { 258, "name" },
            { 259, "filePath" },
            { 260, "command" },
            { 261, "status" },
            { 262, "vector" },
            { 263, "sha256" },
            { 264, "timestamp" },
            { 265, "pid" },
            { 266, "note" },
        };
        QCOMPARE(model.roleNames(), expected);
    }

    void answersEachRoleWithItsField()
    {
        PersistenceEntryModel model;
        QAbstractItemModelTester tester(
            &model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.addEntry(entry("a", "missing"));
        QCOMPARE(roleOf(model, 0, 257), QVariant(QStringLiteral("Crontab")));
        QCOMPARE(roleOf(model, 0, 258), QVariant(QStringLiteral("a")));
        QCOMPARE(roleOf(model, 0, 259), QVariant(QStringLiteral("/opt/a")));
        QCOMPARE(roleOf(model, 0, 260), QVariant(QStringLiteral("/opt/a --quiet")));
        QCOMPARE(roleOf(model, 0, 261), QVariant(QStringLiteral("missing")));
        QCOMPARE(roleOf(model, 0, 262), QVariant(QStringLiteral("Crontab")));
        QCOMPARE(roleOf(model, 0, 263), QVariant(QStringLiteral("ab12")));
        QCOMPARE(roleOf(model, 0, 264), QVariant(QStringLiteral("2026-01-02T03:04:05.678Z")));
        // pid must come back as an int variant, not as text, and keeps the entry's -1.
        const QVariant pid = roleOf(model, 0, 265);
        QCOMPARE(pid.typeId(), QMetaType::Int);
        QCOMPARE(pid.toInt(), -1);
        QCOMPARE(roleOf(model, 0, 266), QVariant(QStringLiteral("not hashed: why")));
    }

    void showsCheckingForAnEntryWithoutStatus()
    {
        PersistenceEntryModel model;
        // An empty status is replaced by "checking" for display, while pid 812 passes through
        // unchanged.
        model.addEntry(entry("p", QString(), 812));
        QCOMPARE(roleOf(model, 0, 261).toString(), QStringLiteral("checking"));
        QCOMPARE(roleOf(model, 0, 265), QVariant(812));
    }

    // Roles 256 and 267 sit just outside 257 to 266, Qt::DisplayRole is not served, and row 1
    // equals the count of the single row.
    void answersNothingOutsideItsRolesAndRows_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("role");
        QTest::newRow("display role") << 0 << int(Qt::DisplayRole);
        QTest::newRow("role 256") << 0 << 256;
        QTest::newRow("role 267") << 0 << 267;
        QTest::newRow("row equal to the count") << 1 << 258;
        QTest::newRow("negative row") << -1 << 258;
    }

    void answersNothingOutsideItsRolesAndRows()
    {
        QFETCH(int, row);
        QFETCH(int, role);
        RawIndexModel model;
        model.addEntry(entry("a", "clean"));
        QVERIFY(!model.data(model.rawIndex(row), role).isValid());
    }

    void hasNoChildren()
    {
        PersistenceEntryModel model;
        model.addEntry(entry("a"));
        QCOMPARE(model.rowCount(), 1);
        // A valid index as the parent must report no rows, which keeps the model a flat list.
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);
    }

    void removesOnlyRowsInRange()
    {
        PersistenceEntryModel model;
        QAbstractItemModelTester tester(
            &model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.addEntry(entry("a", "clean"));
        model.addEntry(entry("b", "suspicious"));
        model.addEntry(entry("c", "malicious"));
        QSignalSpy removing(&model, &QAbstractItemModel::rowsAboutToBeRemoved);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

        // -1 and rowCount() lie just outside the rows, so these calls must emit nothing and leave
        // all three rows.
        model.removeEntryAt(-1);
        model.removeEntryAt(model.rowCount());
        QCOMPARE(removing.size(), 0);
        QCOMPARE(removed.size(), 0);
        QCOMPARE(model.rowCount(), 3);

        model.removeEntryAt(0);
        QCOMPARE(removed.size(), 1);
        // rowsRemoved carries parent, first and last, so both 1 and 2 must be 0 for removing only
        // row 0; the later rows then move up.
        QCOMPARE(removed.at(0).at(1).toInt(), 0);
        QCOMPARE(removed.at(0).at(2).toInt(), 0);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(roleOf(model, 0, 258).toString(), QStringLiteral("b"));
        QCOMPARE(roleOf(model, 1, 258).toString(), QStringLiteral("c"));
    }

    void appendsAtTheEnd()
    {
        PersistenceEntryModel model;
        QAbstractItemModelTester tester(
            &model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        model.addEntry(entry("a"));
        model.addEntry(entry("b"));
        QCOMPARE(inserted.size(), 2);
        // The second append must report first and last as 1, the new last row.
        QCOMPARE(inserted.at(1).at(1).toInt(), 1);
        QCOMPARE(inserted.at(1).at(2).toInt(), 1);
        QCOMPARE(roleOf(model, 1, 258).toString(), QStringLiteral("b"));
    }

    void clearResetsEvenWhenEmpty()
    {
        PersistenceEntryModel model;
        QAbstractItemModelTester tester(
            &model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy aboutToReset(&model, &QAbstractItemModel::modelAboutToBeReset);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        // clear emits the reset pair even when there are no rows, so views always get a reset.
        model.clear();
        QCOMPARE(aboutToReset.size(), 1);
        QCOMPARE(reset.size(), 1);
        model.addEntry(entry("a"));
        model.clear();
        QCOMPARE(reset.size(), 2);
        QCOMPARE(model.rowCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPersistenceEntryModel)
#include "tst_persistenceentrymodel.moc"
