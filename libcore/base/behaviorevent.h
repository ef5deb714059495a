#pragma once

#include "temppath.h"

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

#include <cstdint>

enum class EventCategory : std::uint8_t {
    ProcessCreate = 0,
    ProcessExit = 1,
    ImageLoad = 2,
    FileDrop = 3,
    FileModify = 4,
    RegistryModify = 5,
    NetworkConnect = 6,
    MemoryAllocate = 7,
    MemoryWrite = 8,
    RemoteThread = 9,
    ScriptPayload = 10,
    PersistenceInstall = 11,
    AntiDebug = 12,
};

enum class EventSeverity : std::uint8_t {
    Info = 0,
    Low = 1,
    Medium = 2,
    High = 3,
    Critical = 4,
};

// Lets the engines keep categories in QSet/QHash; Qt 6.4 has no qHash for enums.
inline size_t qHash(EventCategory category, size_t seed = 0) noexcept
{
    return qHash(static_cast<quint8>(category), seed);
}

// One behavioural observation. Values outside the named enumerators are
// carried unchanged.
struct BehaviorEvent
{
    EventCategory category = EventCategory::ProcessCreate;
    EventSeverity severity = EventSeverity::Info;
    qint64 timestampMs = 0;
    qint32 pid = -1;
    qint32 targetPid = -1;
    QString image;
    QString path;
    QString registryKey;
    QString address;
    QString commandLine;
    QString detail;
    double score = 0.0; // display only; no engine reads it
    // How many identical (or same-kind) records this one stands for: a queue
    // or a probe that merges a flood counts instead of sending each, and the
    // engines take the event as that many records. Never below 1.
    quint32 count = 1;

    // "[slug/severity] pid=.. target=.. image=.. path=.. reg=.. addr=.. cmd=.. detail=.."
    QString toString() const;
};

// a + b, held at the largest count instead of wrapping.
inline quint32 addCounts(quint32 a, quint32 b)
{
    const quint64 sum = quint64(a) + b;
    return sum > 0xffffffffu ? 0xffffffffu : quint32(sum);
}

// "ProcessCreate" ... "AntiDebug"; "Unknown" for any other value.
QString eventCategoryName(EventCategory category);
// "process-create" ... "anti-debug"; empty for any other value.
QString eventCategorySlug(EventCategory category);
// "info" ... "critical"; empty for any other value.
QString eventSeverityWord(EventSeverity severity);

// Registers the three types under their own names; safe to call repeatedly.
void registerBehaviorEventMetaTypes();

Q_DECLARE_METATYPE(BehaviorEvent)
Q_DECLARE_METATYPE(EventCategory)
Q_DECLARE_METATYPE(EventSeverity)
