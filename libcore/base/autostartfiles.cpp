#include "autostartfiles.h"

#include "commandresolution.h"
#include "pathcodec.h"
#include "persistenceentry.h"

#include <QStringList>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Cuts a byte stream into lines and hands each to the visitor; a line longer
// than the bound is dropped while it streams past and only counted.
class LineSplitter
{
public:
    explicit LineSplitter(const LineVisitor &visit) : visit(visit) { }

    void feed(const char *data, qsizetype size)
    {
        while (size > 0) {
            const auto *newline = static_cast<const char *>(std::memchr(data, '\n', size_t(size)));
            const qsizetype piece = newline ? newline - data : size;
            // One byte more than the bound leaves room for a "\r" before "\n".
            if (!skipping && pending.size() + piece > PersistenceLineMaxBytes + 1) {
                skipping = true;
                pending.clear();
            }
            if (!skipping)
                pending.append(data, piece);
            if (!newline)
                return;
            endLine();
            data = newline + 1;
            size -= piece + 1;
        }
    }

    // The last line when the text does not end in "\n".
    void finish()
    {
        if (skipping || !pending.isEmpty())
            endLine();
    }

    bool lineTooLong = false;

private:
    void endLine()
    {
        if (!skipping && pending.endsWith('\r'))
            pending.chop(1);
        if (skipping || pending.size() > PersistenceLineMaxBytes)
            lineTooLong = true;
        else
            visit(decodePath(pending));
        skipping = false;
        pending.clear();
    }

    const LineVisitor &visit;
    QByteArray pending;
    bool skipping = false;
};

// "key = value" with blanks allowed around both; false for anything else.
bool splitAssignment(const QString &line, QString *key, QString *value)
{
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    if (equals < 0)
        return false;
    *key = line.left(equals).trimmed();
    *value = line.mid(equals + 1);
    return true;
}

// The name of a "[group]" line (already trimmed), or empty text.
QString groupName(const QString &trimmed)
{
    if (trimmed.size() < 2 || !trimmed.startsWith(QLatin1Char('['))
        || !trimmed.endsWith(QLatin1Char(']')))
        return QString();
    return trimmed.mid(1, trimmed.size() - 2);
}

QString withoutLeadingBlanks(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    return text.mid(start);
}

} // namespace

LineReadResult readFileLines(const QString &path, const LineVisitor &visit)
{
    LineReadResult result;
    const UniqueFd fd = openRegularFile(path);
    if (!fd)
        return result;
    result.opened = true;

    LineSplitter splitter(visit);
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        // A read error mid-file ends it like its end would: what was read counts.
        if (n <= 0)
            break;
        if (total + n > PersistenceFileMaxBytes) {
            // The line cut at the bound is incomplete and not handed over.
            splitter.feed(buffer.constData(), qsizetype(PersistenceFileMaxBytes - total));
            result.fileTooLarge = true;
            result.lineTooLong = splitter.lineTooLong;
            return result;
        }
        total += n;
        splitter.feed(buffer.constData(), qsizetype(n));
    }
    splitter.finish();
    result.lineTooLong = splitter.lineTooLong;
    return result;
}

LineReadResult readTextLines(QByteArrayView text, const LineVisitor &visit)
{
    LineReadResult result;
    result.opened = true;
    LineSplitter splitter(visit);
    if (text.size() > PersistenceFileMaxBytes) {
        splitter.feed(text.data(), qsizetype(PersistenceFileMaxBytes));
        result.fileTooLarge = true;
    } else {
        splitter.feed(text.data(), text.size());
        splitter.finish();
    }
    result.lineTooLong = splitter.lineTooLong;
    return result;
}

QString crontabCommand(const QString &line)
{
    const QStringList fields = splitOnBlanks(line);
    if (fields.isEmpty() || fields.first().startsWith(QLatin1Char('#')))
        return QString();
    // cron's "@" schedules stand for all five time fields.
    if (fields.first().startsWith(QLatin1Char('@'))) {
        static const QStringList schedules = {
            QStringLiteral("@reboot"),
            QStringLiteral("@yearly"),
            QStringLiteral("@annually"),
            QStringLiteral("@monthly"),
            QStringLiteral("@weekly"),
            QStringLiteral("@daily"),
            QStringLiteral("@midnight"),
            QStringLiteral("@hourly"),
        };
        if (!schedules.contains(fields.first()))
            return QString();
        return fields.mid(1).join(QLatin1Char(' '));
    }
    // "VAR=value" falls out here.
    if (fields.size() < 6)
        return QString();
    return fields.mid(5).join(QLatin1Char(' '));
}

QString unitExecCommandLine(const QString &execStartValue)
{
    const QString value = execStartValue.trimmed();
    qsizetype start = 0;
    bool ownName = false;
    while (start < value.size()) {
        const QChar c = value.at(start);
        if (c != QLatin1Char('-') && c != QLatin1Char('@') && c != QLatin1Char('+')
            && c != QLatin1Char('!') && c != QLatin1Char(':'))
            break;
        ownName = ownName || c == QLatin1Char('@');
        ++start;
    }
    if (!ownName)
        return value.mid(start);
    QStringList words = splitOnBlanks(value.mid(start));
    if (words.size() > 1)
        words.removeAt(1);
    return words.join(QLatin1Char(' '));
}

void DesktopEntryReader::readLine(const QString &line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(QLatin1Char('#')))
        return;
    const QString group = groupName(trimmed);
    if (!group.isEmpty()) {
        // Actions ("[Desktop Action x]") run only when a user picks them.
        inEntryGroup = group == QLatin1String("Desktop Entry");
        return;
    }
    QString key;
    QString value;
    if (!inEntryGroup || !splitAssignment(line, &key, &value))
        return;
    if (key == QLatin1String("Exec"))
        exec = withoutLeadingBlanks(value);
    else if (key == QLatin1String("Hidden"))
        isHidden = value.trimmed() == QLatin1String("true");
}

void UnitExecStartReader::readLine(const QString &line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(QLatin1Char('#')) || trimmed.startsWith(QLatin1Char(';')))
        return;
    const QString group = groupName(trimmed);
    if (!group.isEmpty()) {
        inService = group == QLatin1String("Service");
        return;
    }
    QString key;
    QString value;
    if (!splitAssignment(trimmed, &key, &value) || key != QLatin1String("ExecStart"))
        return;
    QString &slot = inService ? service : elsewhere;
    value = value.trimmed();
    if (value.isEmpty())
        slot.clear();
    else if (slot.isEmpty())
        slot = value;
}
