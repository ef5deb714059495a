// KillEvidence: which events are strong signals, the timing rule for
// executable memory, and decisions held until a strong signal comes.
#include "killevidence.h"

#include <QtTest>

namespace {

// Drives KillEvidence with events built from EventSample rows, all for one process known by the
// pair kPid and kStart, under a clock the test moves by hand through a local variable. Each test
// makes its own KillEvidence and sets the clock with useClock where time matters. It feeds events
// through note or signals through noteSignal, then reads back signalOf, takeReleased or programOf.
// Evidence, held decisions and program names are kept per pid and start together, so a different
// start at the same pid reads as another process with nothing recorded.
constexpr qint64 kNow = 1'700'000'000'000;
constexpr int kPid = 4242;
// The process start passed with the pid; kStart + 1 stands for a later process that reuses kPid.
constexpr quint64 kStart = 9000;

// An event of kPid as the sensors make it; fields left empty stay empty.
struct EventSample
{
    EventCategory category = EventCategory::ProcessCreate;
    EventSeverity severity = EventSeverity::Medium;
    // Added to kNow only in the event's timestamp; the clock KillEvidence reads does not move with
    // it.
    qint64 atMs = 0; // after kNow
    QString image;
    QString address;
    QString detail;
    // -1 means no target; the ptrace rows set 77 for another process or kPid for the process
    // itself.
    qint32 targetPid = -1;

    // The pid is always kPid, so every sample of a row lands on the same process state.
    BehaviorEvent event() const
    {
        BehaviorEvent ev;
        ev.category = category;
        ev.severity = severity;
        ev.timestampMs = kNow + atMs;
        ev.pid = kPid;
        ev.targetPid = targetPid;
        ev.image = image;
        ev.address = address;
        ev.detail = detail;
        return ev;
    }
};

// A low-severity ProcessCreate naming the program path; the memory rows need one before executable
// memory can count, and its image also names the program for programOf.
EventSample execution(qint64 atMs, const QString &image = QStringLiteral("/usr/bin/python3.11"))
{
    return { EventCategory::ProcessCreate, EventSeverity::Low, atMs, image, {}, {}, -1 };
}

// An outbound connect whose address alone decides, in the rows below, between FlaggedDestination
// and None.
EventSample connectTo(qint64 atMs, const QString &address = QStringLiteral("127.0.0.1:80"))
{
    return { EventCategory::NetworkConnect, EventSeverity::Low, atMs, QStringLiteral("python3"),
        address, QStringLiteral("outbound connect by python3"), -1 };
}

// Executable anonymous mmap in the sensor's detail form, at High severity.
EventSample rwxMmap(qint64 atMs)
{
    return { EventCategory::MemoryAllocate, EventSeverity::High, atMs, QStringLiteral("python3"),
        {}, QStringLiteral("anonymous executable mmap addr=0x00007f0000000000 len=4096"), -1 };
}

// Same timing role as rwxMmap, reached through mprotect and at Medium severity.
EventSample madeExecutable(qint64 atMs)
{
    return { EventCategory::MemoryAllocate, EventSeverity::Medium, atMs, QStringLiteral("node"), {},
        QStringLiteral("mprotect start=0x00007f0000000000 len=4096 prot=X"), -1 };
}

// Only category and severity are set; image and detail stay empty, atMs is 0 and targetPid is -1.
EventSample of(EventCategory category, EventSeverity severity = EventSeverity::Medium)
{
    EventSample sample;
    sample.category = category;
    sample.severity = severity;
    return sample;
}

// Takes the sample by value and returns the changed copy; target defaults to -1, so it also clears
// any earlier target.
EventSample with(
    EventSample sample, const QString &image, const QString &detail, qint32 target = -1)
{
    sample.image = image;
    sample.detail = detail;
    sample.targetPid = target;
    return sample;
}

} // namespace

// Lets QList<EventSample> and StrongSignal serve as QTest columns and be read back with QFETCH.
Q_DECLARE_METATYPE(QList<EventSample>)
Q_DECLARE_METATYPE(StrongSignal)

class TestKillEvidence : public QObject
{
    Q_OBJECT

private:
    // The lambda keeps the pointer, so every clock read sees the test's later changes to *now; now
    // must outlive evidence.
    static void useClock(KillEvidence &evidence, qint64 *now)
    {
        evidence.setClock([now] { return *now; });
    }

private slots:
    // Events in the order handled; the signal the process holds afterwards.
    void listsTheStrongSignals_data()
    {
        QTest::addColumn<QList<EventSample>>("events");
        QTest::addColumn<StrongSignal>("signal");

        const auto row = [](const char *name, QList<EventSample> events, StrongSignal signal) {
            QTest::newRow(name) << events << signal;
        };
        using S = StrongSignal;
        using C = EventCategory;
        // A ptrace event counts as Injection only with a target other than the caller; the same
        // POKEDATA into kPid itself gives None.
        row("ptrace attach to another process",
            { with(of(C::RemoteThread, EventSeverity::High), "x", "ptrace ATTACH", 77) },
            S::Injection);
        row("ptrace write into another process",
            { with(of(C::MemoryWrite, EventSeverity::High), "x", "ptrace POKEDATA", 77) },
            S::Injection);
        row("ptrace write into itself",
            { with(of(C::MemoryWrite, EventSeverity::Low), "x", "ptrace POKEDATA", kPid) },
            S::None);
        row("persistence write", { of(C::PersistenceInstall) }, S::PersistenceWrite);
        // A FileDrop counts through its YARA detail text; the next rows show High severity alone
        // gives nothing.
        row("YARA match", { with(of(C::FileDrop, EventSeverity::Critical), {}, "YARA matched: r") },
            S::YaraMatch);
        row("temporary write of any shape", { of(C::FileDrop, EventSeverity::High) }, S::None);
        row("library loaded from /tmp", { of(C::ImageLoad, EventSeverity::High) }, S::None);
        // An image path under /memfd: gives FilelessProgram, while a program run from /tmp does
        // not.
        row("program run from memory", { execution(0, QStringLiteral("/memfd:stage (deleted)")) },
            S::FilelessProgram);
        row("program run from /tmp", { execution(0, QStringLiteral("/tmp/.x/upd")) }, S::None);
        row("memfd_create alone",
            { with(of(C::ScriptPayload, EventSeverity::Low), "x", "memfd_create \"a\"") }, S::None);
        // The same fileless code reported by a /proc scan rather than by an execution gives None.
        row("memfd code found in /proc",
            { with(of(C::ScriptPayload, EventSeverity::High), "/usr/bin/dotnet",
                "executable mapping from anonymous memfd (/memfd:doublemapper) \u2014 fileless "
                "code") },
            S::None);
        for (const char *address : { "203.0.113.9:443", "192.0.2.1", "198.51.100.7:8443" })
            row(qPrintable(QStringLiteral("connect to flagged %1").arg(QLatin1String(address))),
                { connectTo(0, QLatin1String(address)) }, S::FlaggedDestination);
        for (const char *address : { "127.0.0.1:80", "10.0.0.1:22", "8.8.8.8:53", "[v6:1]:443" })
            row(qPrintable(QStringLiteral("connect to %1").arg(QLatin1String(address))),
                { connectTo(0, QLatin1String(address)) }, S::None);

        // Executable memory counts when made after connecting out, by a
        // program seen starting that made none before.
        row("RWX mmap after a connect", { execution(0), connectTo(10), rwxMmap(20) },
            S::ExecutableMemory);
        row("mprotect to X after a connect", { execution(0), connectTo(10), madeExecutable(20) },
            S::ExecutableMemory);
        // Timestamps, not the order of handling, decide: the connect at 10 comes after the mmap at
        // 20 but still precedes it in time.
        row("connect handled after the memory it came before",
            { execution(0), rwxMmap(20), connectTo(10) }, S::ExecutableMemory);
        // Executable memory before any connect marks the program as a JIT, so the later mmap after
        // the connect gives None.
        row("RWX mmap before the first connect, as a JIT",
            { execution(0), rwxMmap(10), connectTo(20), rwxMmap(30) }, S::None);
        // Memory made in the same millisecond as the connect is not after it; the rule needs a
        // strictly later time.
        row("connect and memory in one millisecond", { execution(0), connectTo(10), rwxMmap(10) },
            S::None);
        row("program not seen starting", { connectTo(10), rwxMmap(20) }, S::None);
        row("RWX mapping found in /proc",
            { execution(0), connectTo(10),
                with(of(C::MemoryAllocate, EventSeverity::High), "/usr/bin/python3.11",
                    "anonymous RWX mapping (possible shellcode/reflective SO)") },
            S::None);
        // A new execution starts a fresh program, clearing the JIT mark left by the mmap at 10.
        row("new program after a JIT's memory",
            { execution(0), rwxMmap(10), execution(20, QStringLiteral("/tmp/.x/upd")),
                connectTo(30), rwxMmap(40) },
            S::ExecutableMemory);
        // The connect must follow the execution; one made before it is not counted.
        row("connect before the execution does not count",
            { connectTo(0), execution(10), rwxMmap(20) }, S::None);
    }

    // Keeps the last non-None result of note, then checks that signalOf agrees and that
    // strongSignalText is empty exactly for None.
    void listsTheStrongSignals()
    {
        QFETCH(QList<EventSample>, events);
        QFETCH(StrongSignal, signal);
        KillEvidence evidence;
        qint64 now = kNow;
        useClock(evidence, &now);
        StrongSignal last = StrongSignal::None;
        for (const EventSample &sample : events) {
            const StrongSignal given = evidence.note(sample.event(), kStart);
            if (given != StrongSignal::None)
                last = given;
        }
        QCOMPARE(last, signal);
        QCOMPARE(evidence.signalOf(kPid, kStart), signal);
        QCOMPARE(strongSignalText(signal).isEmpty(), signal == StrongSignal::None);
    }

    // Another process at the pid has none of the first one's evidence, and
    // a signal counts for ten minutes.
    void keepsASignalForItsProcessAndTenMinutes()
    {
        KillEvidence evidence;
        qint64 now = kNow;
        useClock(evidence, &now);
        QCOMPARE(evidence.note(of(EventCategory::PersistenceInstall).event(), kStart),
            StrongSignal::PersistenceWrite);
        // Same pid but another start: the signal belongs only to the process it was noted for.
        QCOMPARE(evidence.signalOf(kPid, kStart + 1), StrongSignal::None);
        QCOMPARE(evidence.signalOf(kPid + 1, kStart), StrongSignal::None);

        // Exactly SpanMs after the signal it still holds; one millisecond later (kNow + SpanMs +
        // 1) it reads None, so the bound is inclusive.
        now += KillEvidence::SpanMs;
        QCOMPARE(evidence.signalOf(kPid, kStart), StrongSignal::PersistenceWrite);
        now += 1;
        QCOMPARE(evidence.signalOf(kPid, kStart), StrongSignal::None);

        // The next process at the pid replaces the state.
        evidence.noteSignal(kPid, kStart + 1, StrongSignal::RanOwnDrop);
        QCOMPARE(evidence.signalOf(kPid, kStart + 1), StrongSignal::RanOwnDrop);
        QCOMPARE(evidence.signalOf(kPid, kStart), StrongSignal::None);
        // forget drops the pid's entry outright, leaving size at zero.
        evidence.forget(kPid);
        QCOMPARE(evidence.size(), 0);
    }

    // A held decision is released once, when its own process gets a strong
    // signal within ten minutes of the hold.
    void releasesHeldDecisionsOnAStrongSignal_data()
    {
        QTest::addColumn<quint64>("signalStart");
        QTest::addColumn<qint64>("afterMs");
        QTest::addColumn<int>("released");
        QTest::newRow("same process, at once") << kStart << qint64(0) << 2;
        // The hold window is inclusive too: released at SpanMs, not at SpanMs + 1.
        QTest::newRow("same process, ten minutes on") << kStart << KillEvidence::SpanMs << 2;
        QTest::newRow("same process, too late") << kStart << KillEvidence::SpanMs + 1 << 0;
        QTest::newRow("another process at the pid") << kStart + 1 << qint64(0) << 0;
    }

    void releasesHeldDecisionsOnAStrongSignal()
    {
        QFETCH(quint64, signalStart);
        QFETCH(qint64, afterMs);
        QFETCH(int, released);
        KillEvidence evidence;
        qint64 now = kNow;
        useClock(evidence, &now);
        // A decision is pid, start, image and reason; both holds name the same process.
        evidence.hold({ kPid, kStart, QStringLiteral("/tmp/svc"), QStringLiteral("chain") });
        evidence.hold({ kPid, kStart, QStringLiteral("/tmp/svc"), QStringLiteral("score") });
        // Holding alone releases nothing; only a strong signal does.
        QVERIFY(evidence.takeReleased().isEmpty());

        now += afterMs;
        evidence.noteSignal(kPid, signalStart, StrongSignal::Injection);
        // Released decisions come back in hold order, carrying the held start and image.
        const QList<KillEvidence::Decision> decisions = evidence.takeReleased();
        QCOMPARE(decisions.size(), released);
        if (released) {
            QCOMPARE(decisions.at(0).reason, QStringLiteral("chain"));
            QCOMPARE(decisions.at(1).reason, QStringLiteral("score"));
            QCOMPARE(decisions.at(0).processStart, kStart);
            QCOMPARE(decisions.at(0).image, QStringLiteral("/tmp/svc"));
        }
        // A second signal releases nothing: the decisions were already released and takeReleased
        // emptied the list.
        evidence.noteSignal(kPid, signalStart, StrongSignal::Injection);
        QVERIFY(evidence.takeReleased().isEmpty());
    }

    void holdsAFewDecisionsPerProcess()
    {
        KillEvidence evidence;
        // No clock is set here; only the count matters. Holds 0 to HeldPerProcess + 1 are made.
        for (int i = 0; i < KillEvidence::HeldPerProcess + 2; ++i)
            evidence.hold({ kPid, kStart, QString(), QString::number(i) });
        evidence.noteSignal(kPid, kStart, StrongSignal::YaraMatch);
        const QList<KillEvidence::Decision> decisions = evidence.takeReleased();
        QCOMPARE(decisions.size(), KillEvidence::HeldPerProcess);
        // The oldest holds give way: with HeldPerProcess + 2 holds, reasons 0 and 1 are dropped
        // and release starts at 2.
        QCOMPARE(decisions.first().reason, QStringLiteral("2"));
    }

    // The path of the latest execution names the program; a name given for
    // it (from /proc) never replaces one.
    void namesTheProgramByItsExecution()
    {
        KillEvidence evidence;
        QCOMPARE(evidence.programOf(kPid, kStart), QString());
        evidence.nameProgram(kPid, kStart, QStringLiteral("/proc/named"));
        QCOMPARE(evidence.programOf(kPid, kStart), QStringLiteral("/proc/named"));
        (void)evidence.note(execution(0, QStringLiteral("/tmp/.x/pipewire")).event(), kStart);
        (void)evidence.note(connectTo(10).event(), kStart);
        QCOMPARE(evidence.programOf(kPid, kStart), QStringLiteral("/tmp/.x/pipewire"));
        evidence.nameProgram(kPid, kStart, QStringLiteral("pipewire"));
        // Once an execution has named the program, a later given name does not replace it.
        QCOMPARE(evidence.programOf(kPid, kStart), QStringLiteral("/tmp/.x/pipewire"));
        QCOMPARE(evidence.programOf(kPid, kStart + 1), QString());
    }
};

QTEST_GUILESS_MAIN(TestKillEvidence)
#include "tst_killevidence.moc"
