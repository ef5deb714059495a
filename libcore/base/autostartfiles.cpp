#include "autostartfiles.h"

#include "commandresolution.h"
#include "pathcodec.h"
#include "persistenceentry.h"

#include <QStringList>

#include <cerrno>
#include <cstring>
#include <unistd.h>

// Cuts a byte stream into lines and hands each to the visitor; a line longer
// than the bound is dropped while it streams past and only counted.
class LineStream::Splitter
{
public:
    explicit Splitter(const LineVisitor &visit) : visit(visit) { }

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

    const LineVisitor visit; // a copy: the caller may pass a temporary
    QByteArray pending;
    bool skipping = false;
};

namespace {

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

bool isAsciiBlank(QChar c)
{
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\n' || u == u'\v' || u == u'\f' || u == u'\r';
}

QString withoutLeadingBlanks(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    return text.mid(start);
}

} // namespace

LineStream::LineStream(const LineVisitor &visit) : splitter(std::make_unique<Splitter>(visit))
{
}

LineStream::~LineStream() = default;

bool LineStream::feed(QByteArrayView bytes)
{
    if (tooLarge)
        return false;
    if (total + bytes.size() > PersistenceFileMaxBytes) {
        // The line cut at the bound is incomplete and not handed over.
        splitter->feed(bytes.data(), qsizetype(PersistenceFileMaxBytes - total));
        total = PersistenceFileMaxBytes;
        tooLarge = true;
        return false;
    }
    total += bytes.size();
    splitter->feed(bytes.data(), bytes.size());
    return true;
}

LineReadResult LineStream::finish(bool ended)
{
    if (ended && !tooLarge)
        splitter->finish();
    LineReadResult result;
    result.opened = true;
    result.fileTooLarge = tooLarge;
    result.lineTooLong = splitter->lineTooLong;
    return result;
}

LineReadResult readFileLines(const QString &path, const LineVisitor &visit)
{
    const UniqueFd fd = openRegularFile(path);
    if (!fd)
        return LineReadResult();

    LineStream lines(visit);
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        // A read error mid-file ends it like its end would: what was read counts.
        if (n <= 0 || !lines.feed(QByteArrayView(buffer.constData(), n)))
            break;
    }
    return lines.finish();
}

LineReadResult readTextLines(QByteArrayView text, const LineVisitor &visit)
{
    LineStream lines(visit);
    (void)lines.feed(text);
    return lines.finish();
}

QString crontabCommand(const QString &line)
{
    const QStringList fields = splitOnBlanks(line);
    if (fields.isEmpty() || fields.first().startsWith(QLatin1Char('#')))
        return QString();
    // cron's "@" schedules stand for all five time fields.
    int timeFields = 5;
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
        timeFields = 1;
    }
    // "VAR=value" falls out here.
    if (fields.size() <= timeFields)
        return QString();
    // The rest of the line as written: blanks inside quotes are the program's.
    qsizetype at = 0;
    for (int field = 0; field <= timeFields; ++field) {
        while (isAsciiBlank(line.at(at)))
            ++at;
        if (field == timeFields)
            break;
        while (!isAsciiBlank(line.at(at)))
            ++at;
    }
    qsizetype end = line.size();
    while (end > at && isAsciiBlank(line.at(end - 1)))
        --end;
    return line.mid(at, end - at);
}

QString crontabShellCommand(const QString &command)
{
    QString shell;
    shell.reserve(command.size());
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        if (c == QLatin1Char('%'))
            break;
        if (c == QLatin1Char('\\') && i + 1 < command.size()
            && command.at(i + 1) == QLatin1Char('%'))
            shell += command.at(++i);
        else
            shell += c;
    }
    return shell;
}

QStringList crontabLinesAsRead(const QString &line)
{
    return line.split(QChar(0));
}

QString shellLineAsRead(const QString &line)
{
    QString read = line;
    return read.remove(QChar(0));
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
    // Comment lines are skipped, also between the pieces of a continued line.
    const QString leading = withoutLeadingBlanks(line);
    if (leading.startsWith(QLatin1Char('#')) || leading.startsWith(QLatin1Char(';')))
        return;
    continued += line;
    // A line ending in a backslash goes on in the next one, the backslash
    // read as a blank.
    if (continued.endsWith(QLatin1Char('\\'))) {
        continued.chop(1);
        continued += QLatin1Char(' ');
        return;
    }
    readJoinedLine(continued);
    continued.clear();
}

void UnitExecStartReader::finish()
{
    if (!continued.isEmpty())
        readJoinedLine(continued);
    continued.clear();
}

void UnitExecStartReader::readJoinedLine(const QString &line)
{
    const QString trimmed = line.trimmed();
    const QString group = groupName(trimmed);
    if (!group.isEmpty()) {
        inService = group == QLatin1String("Service");
        return;
    }
    QString key;
    QString value;
    if (!splitAssignment(trimmed, &key, &value) || key != QLatin1String("ExecStart"))
        return;
    QStringList &slot = inService ? service : elsewhere;
    value = value.trimmed();
    if (value.isEmpty())
        slot.clear();
    else
        slot.append(value);
}
