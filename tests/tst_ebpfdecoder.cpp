/*
 * Table-driven QtTest checks of decodeEbpfEvent, which turns one raw probe record into an optional
 * event. The Sample builder fills an EbpfEventRecord the way the probes do, zeroed and with
 * fixed-width texts, and yields its bytes padded or cut to any length. Each test hands those bytes
 * to decodeEbpfEvent together with the fixed clock pair kNowNs and kNowMs. The rows pin the
 * category, severity and texts of each record type, the tidying of execution paths, the cut-path
 * flag written through the optional fifth argument, the refusal of short, null or unknown samples,
 * the repeat count and the conversion from stamp to wall clock. A last test reads monotonicNowNs
 * twice.
 */
#include "../bpf/edr_event.h"
#include "ebpfeventdecoder.h"
#include "pathcodec.h"

#include <QtTest>

#include <algorithm>
#include <cstring>

namespace {

// Pid of every Sample; the ptrace rows also pass it as the target, where the decoder is expected
// to treat the record as acting on its own process.
constexpr quint32 kPid = 4242;
// Monotonic now handed to the decoder: a record stamped exactly at it maps to kNowMs, and every
// other stamp is measured as an age back from it.
constexpr quint64 kNowNs = 5'000'000'000'000ULL;
// Wall-clock now in milliseconds, paired with kNowNs: a stamp 2.5 s older than kNowNs is expected
// back as kNowMs - 2500.
constexpr qint64 kNowMs = 1'700'000'000'000LL;

// Fills a fixed-size field as the probes do: zeros after the text, and a
// text as long as the field fills it without a terminator.
template<std::size_t N> void fillField(char (&field)[N], const char *text)
{
    // Zero the whole field first, so every byte after a shorter text is zero, as in a record the
    // probe filled.
    std::memset(field, 0, N);
    // The copy stops at N: a 256-character text in a 256-byte field fills it and leaves no
    // terminator, and the decoder must then stop reading at the field's width.
    std::memcpy(field, text, std::min(std::strlen(text), N));
}

// Builder for one record. Each setter writes its fields and returns *this, so a row can chain
// calls and turn the result into a QByteArray in one expression.
struct Sample
{
    EbpfEventRecord record {};

    // Sets what every record carries: the fixed stamp kNowNs, pid kPid, the type and the comm.
    // targetPid starts at -1, the value the rows expect for records that have no target.
    Sample(quint32 type, const char *comm = "tool")
    {
        record.timestampNs = kNowNs;
        record.pid = kPid;
        record.type = type;
        record.targetPid = -1;
        fillField(record.comm, comm);
    }
    // Program path of an execution, or the name of a memfd.
    Sample &filename(const char *text)
    {
        fillField(record.filename, text);
        return *this;
    }
    // Command line text, expected back whole as the event's commandLine.
    Sample &argv(const char *text)
    {
        fillField(record.argv, text);
        return *this;
    }
    // Memory range and protection bits of an mprotect or mmap record; the rows pass 7 and 5 and
    // expect RWX and X in the detail.
    Sample &range(quint64 address, quint64 length, quint32 protection)
    {
        record.address = address;
        record.length = length;
        record.protection = protection;
        return *this;
    }
    // Request number and target of a ptrace record; the rows use 0, 5, 16 and 0x4206 and expect
    // TRACEME, POKEDATA, ATTACH and SEIZE in the texts.
    Sample &ptrace(quint32 request, qint32 target)
    {
        record.ptraceRequest = request;
        record.targetPid = target;
        return *this;
    }
    // Sets only the target, to show that an execution passes on a target it was given.
    Sample &target(qint32 pid)
    {
        record.targetPid = pid;
        return *this;
    }
    // Copies address and port as raw bytes in network order, as they lie in a socket address: the
    // port bytes {1, 187} are 1 * 256 + 187 = 443.
    Sample &endpoint(
        quint16 family, const unsigned char (&address)[4], const unsigned char (&port)[2])
    {
        record.family = family;
        std::memcpy(&record.ipv4Address, address, 4);
        std::memcpy(&record.port, port, 2);
        return *this;
    }
    // The record followed by padding up to size bytes, or cut to size.
    QByteArray bytes(int size = sizeof(EbpfEventRecord)) const
    {
        // The record's own bytes, exactly as laid out in memory.
        QByteArray out(reinterpret_cast<const char *>(&record), sizeof record);
        // A larger size appends 0xAB bytes, which the decoder must ignore; a smaller one cuts the
        // record, which the decoder must refuse (see the 631-byte row).
        out.resize(size, '\xAB');
        return out;
    }
    // Lets a Sample stand wherever a QByteArray is expected, as in QByteArray(Sample(...)) and
    // const QByteArray bytes = sample.
    operator QByteArray() const { return bytes(); }
};

// n copies of c, for the expected texts of fields filled to their width without a terminator.
QString repeat(char c, int n)
{
    return QString(n, QLatin1Char(c));
}

} // namespace

// The decoder's tests. Each _data function feeds the test function of the same name without the
// suffix, which QTest calls once per row.
class TestEbpfDecoder : public QObject
{
    Q_OBJECT

private slots:
    // One row per record, with every field the decoder is expected to produce. An empty QString
    // (none) marks a field the record type must leave empty, and targetPid -1 marks no target.
    void decodesRecords_data()
    {
        QTest::addColumn<QByteArray>("sample");
        QTest::addColumn<int>("category");
        QTest::addColumn<int>("severity");
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("targetPid");

        // Enums are stored as int so the columns hold plain types that QTest can compare and
        // print.
        const int create = int(EventCategory::ProcessCreate);
        const int low = int(EventSeverity::Low), medium = int(EventSeverity::Medium),
                  high = int(EventSeverity::High);
        // Empty text, the expectation for every field a record type leaves unset.
        const QString none;

        // Executions: severity by the executed path.
        QTest::newRow("execve /tmp")
            << QByteArray(Sample(EDR_EVENT_EXECVE, "x").filename("/tmp/x").argv("/tmp/x -v"))
            << create << high << "/tmp/x" << none << none << "/tmp/x -v"
            << "execve by x" << -1;
        // The text memfd anywhere in the path is enough for High, even without the /memfd: prefix.
        QTest::newRow("execve path containing /memfd")
            << QByteArray(Sample(EDR_EVENT_EXECVE).filename("/opt/memfd-tool")) << create << high
            << "/opt/memfd-tool" << none << none << none << "execve by tool" << -1;
        // A program run through /proc/self/fd names a descriptor rather than its file, and it is
        // rated High too.
        QTest::newRow("execve /proc/self/fd")
            << QByteArray(Sample(EDR_EVENT_EXECVE).filename("/proc/self/fd/3")) << create << high
            << "/proc/self/fd/3" << none << none << none << "execve by tool" << -1;
        // execveat keeps its own name in the detail, here with the one-character comm 3.
        QTest::newRow("execveat memfd")
            << QByteArray(Sample(EDR_EVENT_EXECVEAT, "3").filename("/memfd:payload")) << create
            << high << "/memfd:payload" << none << none << none << "execveat by 3" << -1;
        // A script outside the system folders is rated Medium.
        QTest::newRow("execve script")
            << QByteArray(Sample(EDR_EVENT_EXECVE, "bash").filename("/home/u/run.sh")) << create
            << medium << "/home/u/run.sh" << none << none << none << "execve by bash" << -1;
        // A system binary is Low, and a target set on an execution record is passed through
        // unchanged.
        QTest::newRow("execve system binary, target kept")
            << QByteArray(
                   Sample(EDR_EVENT_EXECVE, "python3").filename("/usr/bin/python3").target(77))
            << create << low << "/usr/bin/python3" << none << none << none << "execve by python3"
            << 77;
        // A record with no filename leaves the image empty and the rating at Low; the record is
        // not refused.
        QTest::newRow("execve empty filename")
            << QByteArray(Sample(EDR_EVENT_EXECVE)) << create << low << none << none << none << none
            << "execve by tool" << -1;

        // Connect: IPv4 dotted quad, anything else the raw word.
        const unsigned char ten001[4] = { 10, 0, 0, 1 };
        // Network byte order: 1 * 256 + 187 = 443.
        const unsigned char port443[2] = { 1, 187 };
        // Family 2 (AF_INET) prints as a dotted quad with its port, and the image of a connect is
        // the caller's comm.
        QTest::newRow("connect IPv4")
            << QByteArray(Sample(EDR_EVENT_CONNECT, "curl").endpoint(2, ten001, port443))
            << int(EventCategory::NetworkConnect) << low << "curl" << none << "10.0.0.1:443" << none
            << "outbound connect by curl" << -1;
        // The same four bytes read as a host word, which is how the decoder reads them for any
        // family but 2. The expected text is built the same way, so the row holds on either byte
        // order.
        quint32 word;
        std::memcpy(&word, ten001, 4);
        // Family 10 (AF_INET6): only the 32-bit word is kept, printed as eight hex digits inside
        // [v6:...] and followed by the port.
        QTest::newRow("connect IPv6")
            << QByteArray(Sample(EDR_EVENT_CONNECT, "curl").endpoint(10, ten001, port443))
            << int(EventCategory::NetworkConnect) << low << "curl" << none
            << QStringLiteral("[v6:%1]:443").arg(word, 8, 16, QLatin1Char('0')) << none
            << "outbound connect by curl" << -1;

        // Memory.
        const int memory = int(EventCategory::MemoryAllocate);
        // Protection 7 (read, write and execute) is rated High; the start is printed as 16
        // zero-padded hex digits.
        QTest::newRow("mprotect RWX")
            << QByteArray(Sample(EDR_EVENT_MPROTECT).range(0x7f0000001000, 4096, 7)) << memory
            << high << "tool" << none << none << none
            << "mprotect start=0x00007f0000001000 len=4096 prot=RWX" << -1;
        // Protection 5 (read and execute) is rated Medium, and its text shows only X.
        QTest::newRow("mprotect RX")
            << QByteArray(Sample(EDR_EVENT_MPROTECT).range(0x1000, 8192, 5)) << memory << medium
            << "tool" << none << none << none << "mprotect start=0x0000000000001000 len=8192 prot=X"
            << -1;
        // An anonymous executable mapping is rated High whatever its size.
        QTest::newRow("mmap exec")
            << QByteArray(Sample(EDR_EVENT_MMAP_EXEC).range(0xdeadbeef000, 65536, 7)) << memory
            << high << "tool" << none << none << none
            << "anonymous executable mmap addr=0x00000deadbeef000 len=65536" << -1;

        // Ptrace: every row of the request table.
        const int anti = int(EventCategory::AntiDebug), write = int(EventCategory::MemoryWrite),
                  remote = int(EventCategory::RemoteThread);
        // The record's own pid as a target: the rows expect it to be rated as acting on itself.
        const qint32 self = qint32(kPid);
        // Request 0, TRACEME: anti-debugging at Medium, with the target copied as given.
        QTest::newRow("traceme") << QByteArray(Sample(EDR_EVENT_PTRACE, "gdb").ptrace(0, 0)) << anti
                                 << medium << "gdb" << none << none << none
                                 << "ptrace(TRACEME) by gdb" << 0;
        // The target a TRACEME record carries changes neither its rating nor its text.
        QTest::newRow("traceme naming another pid")
            << QByteArray(Sample(EDR_EVENT_PTRACE, "gdb").ptrace(0, 99)) << anti << medium << "gdb"
            << none << none << none << "ptrace(TRACEME) by gdb" << 99;
        // Request 5, POKEDATA, into another process: a memory write rated High.
        QTest::newRow("pokedata other")
            << QByteArray(Sample(EDR_EVENT_PTRACE).ptrace(5, 99)) << write << high << "tool" << none
            << none << none << "ptrace POKEDATA into pid=99" << 99;
        // The same write into the process itself, or into pid 0, is rated Low.
        QTest::newRow("pokedata self")
            << QByteArray(Sample(EDR_EVENT_PTRACE).ptrace(5, self)) << write << low << "tool"
            << none << none << none << QStringLiteral("ptrace POKEDATA into pid=%1").arg(self)
            << self;
        QTest::newRow("pokedata target 0")
            << QByteArray(Sample(EDR_EVENT_PTRACE).ptrace(5, 0)) << write << low << "tool" << none
            << none << none << "ptrace POKEDATA into pid=0" << 0;
        // Request 16, ATTACH, with target 0 or its own pid counts as a self-attach: an
        // anti-debugging step at Medium.
        QTest::newRow("attach target 0")
            << QByteArray(Sample(EDR_EVENT_PTRACE).ptrace(16, 0)) << anti << medium << "tool"
            << none << none << none << "ptrace self-attach by tool" << 0;
        QTest::newRow("attach self")
            << QByteArray(Sample(EDR_EVENT_PTRACE).ptrace(16, self)) << anti << medium << "tool"
            << none << none << none << "ptrace self-attach by tool" << self;
        // ATTACH to another process is a RemoteThread event at High.
        QTest::newRow("attach other")
            << QByteArray(Sample(EDR_EVENT_PTRACE).ptrace(16, 99)) << remote << high << "tool"
            << none << none << none << "ptrace ATTACH to pid=99 (cross-process injection)" << 99;
        // Request 0x4206, SEIZE, follows the ATTACH rules and puts its own name in the text.
        QTest::newRow("seize self")
            << QByteArray(Sample(EDR_EVENT_PTRACE).ptrace(0x4206, self)) << anti << medium << "tool"
            << none << none << none << "ptrace self-attach by tool" << self;
        QTest::newRow("seize other")
            << QByteArray(Sample(EDR_EVENT_PTRACE).ptrace(0x4206, 99)) << remote << high << "tool"
            << none << none << none << "ptrace SEIZE to pid=99 (cross-process injection)" << 99;

        // memfd_create puts the memfd's name into path, quotes it in the detail, and is rated Low.
        QTest::newRow("memfd_create")
            << QByteArray(Sample(EDR_EVENT_MEMFD_CREATE, "loader").filename("stage2"))
            << int(EventCategory::ScriptPayload) << low << "loader"
            << "stage2" << none << none << "memfd_create \"stage2\" (fileless fd)" << -1;

        // Texts are read within their widths; a longer sample is read from its start.
        Sample fullComm(EDR_EVENT_CONNECT);
        // All 64 bytes of comm are set with no terminator: the text must stop at the field's end
        // and not run into the next field.
        std::memset(fullComm.record.comm, 'c', sizeof fullComm.record.comm);
        fullComm.record.family = 2;
        QTest::newRow("comm without NUL")
            << fullComm.bytes() << int(EventCategory::NetworkConnect) << low << repeat('c', 64)
            << none << "0.0.0.0:0" << none << "outbound connect by " + repeat('c', 64) << -1;
        Sample fullName(EDR_EVENT_EXECVE);
        // filename and argv are both filled to their 256 bytes, and each text must end at its own
        // field.
        std::memset(fullName.record.filename, 'f', sizeof fullName.record.filename);
        std::memset(fullName.record.argv, 'a', sizeof fullName.record.argv);
        QTest::newRow("filename and argv without NUL")
            << fullName.bytes() << create << low << repeat('f', 256) << none << none
            << repeat('a', 256) << "execve by tool" << -1;
        // Bytes past the record are ignored; the record is read from the start of the sample.
        QTest::newRow("700-byte sample")
            << Sample(EDR_EVENT_PTRACE).ptrace(16, 99).bytes(700) << remote << high << "tool"
            << none << none << none << "ptrace ATTACH to pid=99 (cross-process injection)" << 99;
        // A comm of %1%2 must come through as written, and must not be taken as placeholders by
        // the formatting of the detail.
        QTest::newRow("placeholders in comm stay text")
            << QByteArray(Sample(EDR_EVENT_EXECVE, "%1%2").filename("/bin/x")) << create << low
            << "/bin/x" << none << none << none << "execve by %1%2" << -1;
    }

    // Runs one row and also checks what all rows share: the pid, an empty registryKey, score 0,
    // and timestampMs equal to kNowMs, since every Sample is stamped kNowNs.
    void decodesRecords()
    {
        QFETCH(QByteArray, sample);
        QFETCH(int, category);
        QFETCH(int, severity);
        QFETCH(QString, image);
        QFETCH(QString, path);
        QFETCH(QString, address);
        QFETCH(QString, commandLine);
        QFETCH(QString, detail);
        QFETCH(int, targetPid);

        // kNowNs and kNowMs are the clock pair against which the decoder measures the record's
        // stamp.
        const auto ev = decodeEbpfEvent(sample.constData(), sample.size(), kNowNs, kNowMs);
        QVERIFY(ev.has_value());
        QCOMPARE(int(ev->category), category);
        QCOMPARE(int(ev->severity), severity);
        QCOMPARE(ev->pid, qint32(kPid));
        QCOMPARE(ev->targetPid, targetPid);
        QCOMPARE(ev->image, image);
        QCOMPARE(ev->path, path);
        QCOMPARE(ev->address, address);
        QCOMPARE(ev->commandLine, commandLine);
        QCOMPARE(ev->detail, detail);
        QCOMPARE(ev->registryKey, QString());
        QCOMPARE(ev->score, 0.0);
        QCOMPARE(ev->timestampMs, kNowMs);
    }

    // A script's path reaches the record as its folder joined with the name
    // given; the rating must see through "//", "." and "..".
    void tidiesJoinedExecutionPaths_data()
    {
        // Each filename as the record carries it, the image expected after tidying, and the rating
        // of the tidied path.
        QTest::addColumn<QByteArray>("filename");
        QTest::addColumn<QString>("image");
        QTest::addColumn<int>("severity");
        const int high = int(EventSeverity::High), medium = int(EventSeverity::Medium);
        QTest::newRow("dot component") << QByteArray("/tmp/x/./run.sh") << "/tmp/x/run.sh" << high;
        QTest::newRow("doubled slash") << QByteArray("//tmp/x") << "/tmp/x" << high;
        // /home/u/../../tmp/run.sh climbs out twice to /tmp/run.sh and is rated High. The rating
        // comes from the tidied path, since /home/u/run.sh in the next row is only Medium.
        QTest::newRow("dot-dot out of a folder")
            << QByteArray("/home/u/../../tmp/run.sh") << "/tmp/run.sh" << high;
        QTest::newRow("clean path unchanged")
            << QByteArray("/home/u/run.sh") << "/home/u/run.sh" << medium;
        // A /memfd: name is a memfd's name, not a folder path, so it is left exactly as given.
        QTest::newRow("memfd name unchanged")
            << QByteArray("/memfd:a/../b") << "/memfd:a/../b" << high;
    }

    void tidiesJoinedExecutionPaths()
    {
        QFETCH(QByteArray, filename);
        QFETCH(QString, image);
        QFETCH(int, severity);
        // Every row uses the same execve record with comm sh; only the filename differs.
        const QByteArray sample(Sample(EDR_EVENT_EXECVE, "sh").filename(filename.constData()));
        const auto ev = decodeEbpfEvent(sample.constData(), sample.size(), kNowNs, kNowMs);
        QVERIFY(ev.has_value());
        QCOMPARE(ev->image, image);
        QCOMPARE(int(ev->severity), severity);
    }

    // The probe ends a program path with a NUL in the field's last byte at
    // the latest: a path that fills the rest was cut there. Its image keeps
    // the bytes as given (a character cut in two included, nothing tidied),
    // for the monitor to complete it from the process.
    void flagsAProgramPathCutByItsField_data()
    {
        // cut says whether the decoder must flag the path as cut by its field. image holds the
        // expected bytes, and is empty when the image is not checked.
        QTest::addColumn<QByteArray>("sample");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<QByteArray>("image");
        const auto execution = [](const QByteArray &path) {
            return QByteArray(Sample(EDR_EVENT_EXECVE, "sh").filename(path.constData()));
        };
        // 5 + 249 = 254 bytes, so the terminator falls before the last byte of the 256-byte field:
        // not cut.
        const QByteArray fits = "/tmp/" + QByteArray(249, 'a');
        QTest::newRow("a byte shorter than the room") << execution(fits) << false << fits;
        // 7 + 248 = 255 bytes, so the terminator sits in the field's last byte and the path may
        // have been longer. It is flagged, and its image keeps the ./ untidied.
        const QByteArray dotted = "/tmp/./" + QByteArray(248, 'a');
        QTest::newRow("filling the room") << execution(dotted) << true << dotted;
        // Also 255 bytes; the last byte starts a two-byte UTF-8 character whose second byte did
        // not fit.
        const QByteArray split = "/tmp/" + QByteArray(249, 'a') + "\xc3";
        QTest::newRow("cut inside a character") << execution(split) << true << split;
        // All 256 bytes filled and no terminator: flagged, and the image is all 256 bytes.
        Sample unterminated(EDR_EVENT_EXECVEAT);
        std::memset(unterminated.record.filename, 'f', sizeof unterminated.record.filename);
        QTest::newRow("no terminator at all")
            << unterminated.bytes() << true << QByteArray(256, 'f');
        // 255 bytes of a memfd's name with the last byte zero. This is a name, not a program path,
        // so it is not flagged.
        Sample named(EDR_EVENT_MEMFD_CREATE);
        std::memset(named.record.filename, 'n', sizeof named.record.filename - 1);
        QTest::newRow("a memfd's name, not a program") << named.bytes() << false << QByteArray();
    }

    void flagsAProgramPathCutByItsField()
    {
        QFETCH(QByteArray, sample);
        QFETCH(bool, cut);
        QFETCH(QByteArray, image);
        // Starts at the opposite of the expected value, so the comparison can only pass if the
        // decoder wrote the flag.
        bool flagged = !cut;
        const auto ev
            = decodeEbpfEvent(sample.constData(), sample.size(), kNowNs, kNowMs, &flagged);
        QVERIFY(ev.has_value());
        QCOMPARE(flagged, cut);
        // encodePath turns the image back into bytes, so the check covers the half character
        // exactly as given.
        if (!image.isEmpty())
            QCOMPARE(encodePath(ev->image), image);
    }

    // Samples the decoder must refuse: one byte shorter than the record, empty, types 0 and 8
    // outside the known types, and ptrace requests 1 and 4 outside the request table.
    void dropsSamplesItCannotDecode_data()
    {
        QTest::addColumn<QByteArray>("sample");
        QTest::newRow("631 bytes") << Sample(EDR_EVENT_EXECVE).bytes(631);
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("type 0") << QByteArray(Sample(0));
        QTest::newRow("type 8") << QByteArray(Sample(8));
        QTest::newRow("ptrace request 1") << QByteArray(Sample(EDR_EVENT_PTRACE).ptrace(1, 99));
        QTest::newRow("ptrace request 4") << QByteArray(Sample(EDR_EVENT_PTRACE).ptrace(4, 99));
    }

    void dropsSamplesItCannotDecode()
    {
        QFETCH(QByteArray, sample);
        // Refusal means an empty optional, not an event with blank fields.
        QVERIFY(!decodeEbpfEvent(sample.constData(), sample.size(), kNowNs, kNowMs).has_value());
    }

    // The probes' count of records they held back rides in the record.
    void takesTheCountOfRecordsHeldBack_data()
    {
        // The record's repeats field holds the records the probe held back; the event's count adds
        // the one record that was sent.
        QTest::addColumn<quint32>("repeats");
        QTest::addColumn<quint32>("count");
        QTest::newRow("none") << 0u << 1u;
        // 135 held back plus the one sent makes 136.
        QTest::newRow("135 more") << 135u << 136u;
        // At the largest value the count stays 0xffffffff instead of wrapping round to 0.
        QTest::newRow("largest") << 0xffffffffu << 0xffffffffu;
    }

    void takesTheCountOfRecordsHeldBack()
    {
        QFETCH(quint32, repeats);
        QFETCH(quint32, count);
        Sample sample(EDR_EVENT_PTRACE);
        // A POKEDATA into another process, a record the decoder accepts.
        sample.ptrace(EDR_PTRACE_POKEDATA, 99);
        sample.record.repeats = repeats;
        const QByteArray bytes = sample.bytes();
        const auto ev = decodeEbpfEvent(bytes.constData(), bytes.size(), kNowNs, kNowMs);
        QVERIFY(ev.has_value());
        QCOMPARE(ev->count, count);
    }

    // A null pointer with a size that looks complete must give nothing and must not be read.
    void ignoresNullData() { QVERIFY(!decodeEbpfEvent(nullptr, 632, kNowNs, kNowMs).has_value()); }

    // For stamps not after kNowNs: expected ms = kNowMs - (kNowNs - stamp) / 1,000,000, rounded
    // down.
    void convertsMonotonicStampToWallClock_data()
    {
        QTest::addColumn<quint64>("stampNs");
        QTest::addColumn<qint64>("expectedMs");
        QTest::newRow("now") << kNowNs << kNowMs;
        QTest::newRow("2.5 s ago") << kNowNs - 2'500'000'000ULL << kNowMs - 2500;
        // 999,999 ns is less than one millisecond, so the age is 0 and the result is kNowMs.
        QTest::newRow("sub-millisecond age truncates") << kNowNs - 999'999ULL << kNowMs;
        // A stamp after kNowNs has no age and maps to kNowMs. The ~0 row checks the same for the
        // largest stamp, where the distance from kNowNs is near the top of the 64-bit range.
        QTest::newRow("future stamp counts as now") << kNowNs + 7'000'000'000ULL << kNowMs;
        QTest::newRow("far future stamp counts as now") << ~0ULL << kNowMs;
    }

    void convertsMonotonicStampToWallClock()
    {
        QFETCH(quint64, stampNs);
        QFETCH(qint64, expectedMs);
        // memfd_create, a record type that needs no other field for this check.
        Sample sample(EDR_EVENT_MEMFD_CREATE);
        sample.record.timestampNs = stampNs;
        const QByteArray bytes = sample;
        const auto ev = decodeEbpfEvent(bytes.constData(), bytes.size(), kNowNs, kNowMs);
        QVERIFY(ev.has_value());
        QCOMPARE(ev->timestampMs, expectedMs);
    }

    // Two reads in a row: the clock is running (not 0) and does not go backwards.
    void readsTheMonotonicClock()
    {
        const quint64 first = monotonicNowNs();
        const quint64 second = monotonicNowNs();
        QVERIFY(first > 0);
        QVERIFY(second >= first);
    }
};

// main for the test class, run with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestEbpfDecoder)
#include "tst_ebpfdecoder.moc"
