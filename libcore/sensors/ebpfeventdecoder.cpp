#include "ebpfeventdecoder.h"

#include "edr_event.h"
#include "pathcodec.h"
#include "temppath.h"

#include <QDir>

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

namespace {

constexpr quint32 kProtWrite = 0x2;
constexpr quint32 kProtExec = 0x4;

// Up to the first NUL inside the field, or the whole field without one.
QString fieldText(const char *field, std::size_t width)
{
    const void *nul = std::memchr(field, 0, width);
    const std::size_t length = nul ? static_cast<const char *>(nul) - field : width;
    return QString::fromUtf8(field, static_cast<qsizetype>(length));
}

QString hex16(quint64 value)
{
    return QStringLiteral("%1").arg(value, 16, 16, QLatin1Char('0'));
}

QString endpointText(const EbpfEventRecord &record)
{
    const QString port = QString::number(ntohs(record.port));
    if (record.family == 2) {
        char buffer[16];
        if (!::inet_ntop(AF_INET, &record.ipv4Address, buffer, sizeof buffer))
            return QString();
        return QStringLiteral("%1:%2").arg(QString::fromLatin1(buffer), port);
    }
    return QStringLiteral("[v6:%1]:%2")
        .arg(QStringLiteral("%1").arg(record.ipv4Address, 8, 16, QLatin1Char('0')), port);
}

// False for a request the ptrace table does not list.
bool fillPtrace(const EbpfEventRecord &record, const QString &comm, BehaviorEvent *ev)
{
    const bool atItself
        = record.targetPid == static_cast<qint32>(record.pid) || record.targetPid == 0;
    switch (record.ptraceRequest) {
    case EDR_PTRACE_TRACEME:
        ev->category = EventCategory::AntiDebug;
        ev->severity = EventSeverity::Medium;
        ev->detail = QStringLiteral("ptrace(TRACEME) by %1").arg(comm);
        return true;
    case EDR_PTRACE_POKEDATA:
        ev->category = EventCategory::MemoryWrite;
        ev->severity = atItself ? EventSeverity::Low : EventSeverity::High;
        ev->detail = QStringLiteral("ptrace POKEDATA into pid=%2").arg(record.targetPid);
        return true;
    case EDR_PTRACE_ATTACH:
    case EDR_PTRACE_SEIZE:
        if (atItself) {
            ev->category = EventCategory::AntiDebug;
            ev->severity = EventSeverity::Medium;
            ev->detail = QStringLiteral("ptrace self-attach by %1").arg(comm);
        } else {
            ev->category = EventCategory::RemoteThread;
            ev->severity = EventSeverity::High;
            ev->detail
                = QStringLiteral("ptrace %1 to pid=%2 (cross-process injection)")
                      .arg(record.ptraceRequest == EDR_PTRACE_ATTACH ? QStringLiteral("ATTACH")
                                                                     : QStringLiteral("SEIZE"),
                          QString::number(record.targetPid));
        }
        return true;
    default:
        return false;
    }
}

} // namespace

EventSeverity rateExecution(const QString &program)
{
    if (program.contains(QLatin1String("/memfd"))
        || program.contains(QLatin1String("/proc/self/fd")) || startsInTempFolder(program))
        return EventSeverity::High;
    for (const char *suffix : { ".py", ".sh", ".pl", ".so" }) {
        if (program.endsWith(QLatin1String(suffix)))
            return EventSeverity::Medium;
    }
    return EventSeverity::Low;
}

quint64 monotonicNowNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<quint64>(now.tv_sec) * 1000000000ULL + static_cast<quint64>(now.tv_nsec);
}

std::optional<BehaviorEvent> decodeEbpfEvent(const void *data, std::size_t size,
    quint64 nowMonotonicNs, qint64 nowWallMs, bool *programPathCut)
{
    if (programPathCut)
        *programPathCut = false;
    if (!data || size < sizeof(EbpfEventRecord))
        return std::nullopt;
    // Ring-buffer samples are only 8-byte aligned; copying also keeps every
    // read inside the record's 632 bytes.
    EbpfEventRecord record;
    std::memcpy(&record, data, sizeof record);
    if (record.type < EDR_EVENT_EXECVE || record.type > EDR_EVENT_MEMFD_CREATE)
        return std::nullopt;

    BehaviorEvent ev;
    ev.pid = static_cast<qint32>(record.pid);
    // The probes counted that many more records that score as this one
    // instead of sending them.
    ev.count = addCounts(1, record.repeats);
    ev.targetPid = record.targetPid;
    // A stamp from the future (clock skew between CPUs, a crafted record)
    // would wrap the unsigned age into an absurd time; it counts as now.
    const quint64 ageMs = nowMonotonicNs > record.timestampNs
        ? (nowMonotonicNs - record.timestampNs) / 1000000ULL
        : 0;
    ev.timestampMs = nowWallMs - static_cast<qint64>(ageMs);

    const QString comm = fieldText(record.comm, sizeof record.comm);
    switch (static_cast<EbpfEventType>(record.type)) {
    case EbpfEventType::Execve:
    case EbpfEventType::Execveat: {
        // The bytes as the kernel gave them: a cut path may end inside a
        // character, and a name need not be UTF-8.
        const void *nul = std::memchr(record.filename, 0, sizeof record.filename);
        const qsizetype length
            = nul ? static_cast<const char *>(nul) - record.filename : sizeof record.filename;
        QString filename = decodePath(QByteArrayView(record.filename, length));
        // The probe ends the field with a NUL: a path that fills the rest
        // was cut there (or is exactly that long).
        const bool cut = length >= qsizetype(sizeof record.filename) - 1;
        if (programPathCut)
            *programPathCut = cut;
        // A script's path is joined by the probe from the folder it was named
        // relative to and the name as given, which may hold "//", "." or "..".
        // A memfd's name is the caller's free text, not a path. A cut path
        // stays as given, for its bytes to be matched.
        if (!cut && filename.startsWith(QLatin1Char('/'))
            && !filename.startsWith(QLatin1String("/memfd:")))
            filename = QDir::cleanPath(filename);
        ev.category = EventCategory::ProcessCreate;
        ev.severity = rateExecution(filename);
        ev.image = filename;
        ev.commandLine = fieldText(record.argv, sizeof record.argv);
        ev.detail = QStringLiteral("%1 by %2")
                        .arg(record.type == EDR_EVENT_EXECVE ? QStringLiteral("execve")
                                                             : QStringLiteral("execveat"),
                            comm);
        break;
    }
    case EbpfEventType::Connect:
        ev.category = EventCategory::NetworkConnect;
        ev.severity = EventSeverity::Low;
        ev.image = comm;
        ev.address = endpointText(record);
        ev.detail = QStringLiteral("outbound connect by %1").arg(comm);
        break;
    case EbpfEventType::Mprotect: {
        const bool writable = (record.protection & kProtWrite) && (record.protection & kProtExec);
        ev.category = EventCategory::MemoryAllocate;
        ev.severity = writable ? EventSeverity::High : EventSeverity::Medium;
        ev.image = comm;
        ev.detail = QStringLiteral("mprotect start=0x%1 len=%2 prot=%3%4")
                        .arg(hex16(record.address), QString::number(record.length),
                            writable ? QStringLiteral("RWX") : QStringLiteral("X"), QString());
        break;
    }
    case EbpfEventType::MmapExec:
        ev.category = EventCategory::MemoryAllocate;
        ev.severity = EventSeverity::High;
        ev.image = comm;
        ev.detail = QStringLiteral("anonymous executable mmap addr=0x%1 len=%2")
                        .arg(hex16(record.address), QString::number(record.length));
        break;
    case EbpfEventType::Ptrace:
        ev.image = comm;
        if (!fillPtrace(record, comm, &ev))
            return std::nullopt;
        break;
    case EbpfEventType::MemfdCreate: {
        const QString name = fieldText(record.filename, sizeof record.filename);
        ev.category = EventCategory::ScriptPayload;
        ev.severity = EventSeverity::Low;
        ev.image = comm;
        ev.path = name;
        ev.detail = QStringLiteral("memfd_create \"%1\" (fileless fd)").arg(name);
        break;
    }
    }
    return ev;
}
