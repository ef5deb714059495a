/*
 * Turns categories and severities into words by indexing fixed tables with the enum's numeric
 * value, and formats a whole event as one line from those words and its non-empty fields. A value
 * past a table's end gives "Unknown" or empty text instead of reading beyond it. The registration
 * lets the three types travel through Qt's meta-type system under their own names.
 */
#include "behaviorevent.h"

#include <QStringList>

namespace {

struct CategoryNames
{
    const char *key;
    const char *slug;
};

// Rows must stay in enumerator order, because row n is read for the category whose value is n:
// FileDrop = 3 reads row 3, "file-drop".
constexpr CategoryNames kCategories[] = {
    { "ProcessCreate", "process-create" },
    { "ProcessExit", "process-exit" },
    { "ImageLoad", "image-load" },
    { "FileDrop", "file-drop" },
    { "FileModify", "file-modify" },
    { "RegistryModify", "registry-modify" },
    { "NetworkConnect", "network-connect" },
    { "MemoryAllocate", "memory-allocate" },
    { "MemoryWrite", "memory-write" },
    { "RemoteThread", "remote-thread" },
    { "ScriptPayload", "script-payload" },
    { "PersistenceInstall", "persistence-install" },
    { "AntiDebug", "anti-debug" },
};

// Indexed by EventSeverity's value, so High (3) gives "high".
constexpr const char *kSeverities[] = { "info", "low", "medium", "high", "critical" };

} // namespace

QString eventCategoryName(EventCategory category)
{
    const auto index = static_cast<std::size_t>(category);
    if (index < std::size(kCategories))
        return QLatin1String(kCategories[index].key);
    return QStringLiteral("Unknown");
}

QString eventCategorySlug(EventCategory category)
{
    const auto index = static_cast<std::size_t>(category);
    if (index < std::size(kCategories))
        return QLatin1String(kCategories[index].slug);
    return QString();
}

QString eventSeverityWord(EventSeverity severity)
{
    const auto index = static_cast<std::size_t>(severity);
    if (index < std::size(kSeverities))
        return QLatin1String(kSeverities[index]);
    return QString();
}

QString BehaviorEvent::toString() const
{
    QStringList fields;
    fields << QStringLiteral("pid=") + QString::number(pid);
    // A targetPid below 0, such as the default -1, leaves the target field out.
    if (targetPid >= 0)
        fields << QStringLiteral("target=") + QString::number(targetPid);
    // The table order is the output order; an empty field is skipped, so "pid=" always comes
    // first.
    const std::pair<const char *, const QString *> texts[] = {
        { "image=", &image },
        { "path=", &path },
        { "reg=", &registryKey },
        { "addr=", &address },
        { "cmd=", &commandLine },
        { "detail=", &detail },
    };
    for (const auto &[key, text] : texts) {
        if (!text->isEmpty())
            fields << QLatin1String(key) + *text;
    }
    // Concatenation, not arg(): a "%1" inside a field stays literal.
    return QLatin1Char('[') + eventCategorySlug(category) + QLatin1Char('/')
        + eventSeverityWord(severity) + QStringLiteral("] ") + fields.join(QLatin1Char(' '));
}

void registerBehaviorEventMetaTypes()
{
    qRegisterMetaType<BehaviorEvent>("BehaviorEvent");
    qRegisterMetaType<EventCategory>("EventCategory");
    qRegisterMetaType<EventSeverity>("EventSeverity");
}
