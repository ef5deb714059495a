/*
 * Checks the behaviour-event value type with Qt Test. Table-driven rows compare toString() against
 * exact one-line renderings, including values cast from outside the named enumerators. Other slots
 * check category names, temporary-path detection, copy independence, and how the registered
 * metatypes carry the two enums through QVariant and QDataStream. Each slot that looks a type up
 * by name calls registerBehaviorEventMetaTypes() first.
 */
#include "behaviorevent.h"

#include <QVariant>
#include <QtTest>

class TestBehaviorEvent : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs an event with its whole expected line: a bracketed category/severity tag,
    // then pid, then only the fields that are set. The shown order is target, image, addr or path,
    // reg, cmd, and detail last.
    void printsOneLine_data()
    {
        QTest::addColumn<BehaviorEvent>("event");
        QTest::addColumn<QString>("text");

        // A default-constructed event prints as process-create/info with pid -1 and no other
        // fields, which shows the defaults and that empty strings are left out.
        QTest::newRow("default") << BehaviorEvent() << "[process-create/info] pid=-1";

        BehaviorEvent connect;
        connect.category = EventCategory::NetworkConnect;
        connect.severity = EventSeverity::Medium;
        connect.pid = 42;
        connect.detail = QStringLiteral("outbound connection");
        connect.address = QStringLiteral("127.0.0.1:443");
        connect.image = QStringLiteral("/usr/bin/curl");
        // The fields are set in a different order from the one printed, so the row shows that
        // output order comes from the formatter and not from assignment.
        QTest::newRow("fixed field order") << connect
                                           << "[network-connect/medium] pid=42 image=/usr/bin/curl "
                                              "addr=127.0.0.1:443 detail=outbound connection";

        BehaviorEvent unknown;
        // 13 is outside the named categories, so the tag keeps its slash but the category part
        // before it is empty.
        unknown.category = static_cast<EventCategory>(13);
        unknown.severity = EventSeverity::High;
        unknown.pid = 7;
        QTest::newRow("unknown category") << unknown << "[/high] pid=7";

        BehaviorEvent badSeverity;
        badSeverity.category = EventCategory::FileDrop;
        // Likewise for severity: a value outside the named ones leaves the part after the slash
        // empty.
        badSeverity.severity = static_cast<EventSeverity>(5);
        badSeverity.pid = 7;
        QTest::newRow("unknown severity") << badSeverity << "[file-drop/] pid=7";

        BehaviorEvent target;
        // Zero still prints as target=0, while the default row prints no target at all, so zero
        // counts as set. The single-blank image is printed as is, giving two blanks before path.
        // The newline, the backslash and the "%1 %2" all come out literally.
        target.targetPid = 0;
        target.image = QStringLiteral(" ");
        target.registryKey = QStringLiteral("HKLM\\x");
        target.commandLine = QStringLiteral("a %1 %2");
        target.path = QStringLiteral("/tmp/a\nb");
        QTest::newRow("target 0, blank image, literal percent")
            << target
            << "[process-create/info] pid=-1 target=0 image=  path=/tmp/a\nb reg=HKLM\\x cmd=a %1 "
               "%2";
    }

    void printsOneLine()
    {
        QFETCH(BehaviorEvent, event);
        QFETCH(QString, text);
        QCOMPARE(event.toString(), text);
    }

    // Unlike toString()'s lower-case tags, these names are the enumerator spellings. Any value
    // outside them, whether 13 or 255, falls back to "Unknown".
    void namesCategories()
    {
        QCOMPARE(eventCategoryName(EventCategory::ProcessCreate), QStringLiteral("ProcessCreate"));
        QCOMPARE(eventCategoryName(EventCategory::AntiDebug), QStringLiteral("AntiDebug"));
        QCOMPARE(eventCategoryName(static_cast<EventCategory>(13)), QStringLiteral("Unknown"));
        QCOMPARE(eventCategoryName(static_cast<EventCategory>(255)), QStringLiteral("Unknown"));
    }

    // The true rows include a tmp folder deep in a home directory, so a whole "tmp" component
    // counts even outside /tmp, as does /dev/shm. Relative paths, other letter case, and names
    // that only begin like tmp or shm are false.
    void testsTempPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("temp");
        for (const char *p : { "/tmp/x", "/var/tmp/x", "/dev/shm/x", "/tmp", "/home/user/tmp/x" })
            QTest::newRow(p) << QString::fromLatin1(p) << true;
        // A folder is a whole name: one that merely starts like it is another.
        for (const char *p :
            { "/TMP/x", "tmp/x", "", "/tmpfiles/x", "/home/user/tmpdir/x", "/dev/shmem/x" })
            QTest::newRow(*p ? p : "empty") << QString::fromLatin1(p) << false;
    }

    void testsTempPaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, temp);
        QCOMPARE(isTempPath(path), temp);
    }

    // Changing a field of the assigned copy leaves the source alone. After registration, lookups
    // by name give the same metatypes as fromType, and an event keeps its path through a QVariant
    // round trip.
    void copiesAreIndependentAndTravelInVariants()
    {
        registerBehaviorEventMetaTypes();
        BehaviorEvent a;
        a.path = QStringLiteral("/tmp/a");
        BehaviorEvent b = a;
        b.path = QStringLiteral("/tmp/b");
        QCOMPARE(a.path, QStringLiteral("/tmp/a"));
        QCOMPARE(QMetaType::fromName("BehaviorEvent"), QMetaType::fromType<BehaviorEvent>());
        QCOMPARE(QMetaType::fromName("EventCategory"), QMetaType::fromType<EventCategory>());
        QCOMPARE(QVariant::fromValue(b).value<BehaviorEvent>().path, QStringLiteral("/tmp/b"));
    }

    // Both enums must register as unsigned, and the category as one byte wide.
    void enumerationsTravelAsOneUnsignedByte()
    {
        registerBehaviorEventMetaTypes();
        const QMetaType category = QMetaType::fromName("EventCategory");
        QVERIFY(category.flags().testFlag(QMetaType::IsUnsignedEnumeration));
        QVERIFY(QMetaType::fromName("EventSeverity")
                    .flags()
                    .testFlag(QMetaType::IsUnsignedEnumeration));
        QCOMPARE(category.sizeOf(), 1);

        // Ordered by value, also outside the named range.
        const QVariant high = QVariant::fromValue(static_cast<EventCategory>(200));
        const QVariant low = QVariant::fromValue(EventCategory::AntiDebug);
        // Comparison uses the underlying value, so AntiDebug orders below a category of 200 even
        // though 200 has no name.
        QCOMPARE(QVariant::compare(low, high), QPartialOrdering::Less);

        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // The category and then a severity are saved to one stream, each as a single byte, so
            // the buffer holds exactly two bytes.
            QVERIFY(category.save(out, high.constData()));
            QVERIFY(QMetaType::fromType<EventSeverity>().save(
                out, QVariant::fromValue(EventSeverity::Critical).constData()));
        }
        QCOMPARE(bytes, QByteArray("\xc8\x04", 2));
        QDataStream in(bytes);
        // Starting from a different value shows that load() really overwrites the target with the
        // unnamed 200.
        EventCategory back = EventCategory::ProcessCreate;
        QVERIFY(category.load(in, &back));
        QCOMPARE(back, static_cast<EventCategory>(200));
    }
};

QTEST_GUILESS_MAIN(TestBehaviorEvent)
#include "tst_behaviorevent.moc"
