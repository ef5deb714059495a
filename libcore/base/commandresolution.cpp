#include "commandresolution.h"

#include "pathcodec.h"

#include <QDir>
#include <QStringList>

namespace {

bool isWrapperWord(const QString &token)
{
    static const QStringList words = {
        QStringLiteral("nohup"),
        QStringLiteral("exec"),
        QStringLiteral("command"),
        QStringLiteral("env"),
        QStringLiteral("sh"),
        QStringLiteral("bash"),
        QStringLiteral("source"),
        QStringLiteral("."),
    };
    return words.contains(token);
}

bool isRedirectionToken(const QString &token)
{
    return token == QLatin1String("&") || token == QLatin1String(">")
        || token == QLatin1String(">>") || token.startsWith(QLatin1Char('>'))
        || token.startsWith(QLatin1String("2>"));
}

bool isBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// A word being built, and whether any of it was quoted or escaped: such a
// word is never an operator or a field code.
struct Word
{
    QString text;
    bool started = false;
    bool literal = false;
};

QStringList shellWords(const QString &command)
{
    QStringList words;
    Word word;
    const auto flush = [&words, &word] {
        if (word.started && (word.literal || !isRedirectionToken(word.text)))
            words << word.text;
        word = Word();
    };
    const qsizetype size = command.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = command.at(i);
        if (isBlank(c.unicode())) {
            flush();
        } else if (c == QLatin1Char('#') && !word.started) {
            break; // a comment to the end of the line
        } else if (c == QLatin1Char('\\')) {
            word.started = word.literal = true;
            if (i + 1 < size)
                word.text += command.at(++i);
        } else if (c == QLatin1Char('\'')) {
            word.started = word.literal = true;
            const qsizetype end = command.indexOf(QLatin1Char('\''), i + 1);
            const qsizetype stop = end < 0 ? size : end;
            word.text += command.mid(i + 1, stop - i - 1);
            i = stop;
        } else if (c == QLatin1Char('"')) {
            word.started = word.literal = true;
            for (++i; i < size && command.at(i) != QLatin1Char('"'); ++i) {
                const QChar inside = command.at(i);
                if (inside == QLatin1Char('\\') && i + 1 < size
                    && QStringLiteral("$`\"\\\n").contains(command.at(i + 1)))
                    word.text += command.at(++i);
                else
                    word.text += inside;
            }
        } else {
            word.started = true;
            word.text += c;
        }
    }
    flush();
    return words;
}

// The key file's own escapes of a string value.
QString unescapeKeyFileString(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case u's':
            out += QLatin1Char(' ');
            break;
        case u'n':
            out += QLatin1Char('\n');
            break;
        case u't':
            out += QLatin1Char('\t');
            break;
        case u'r':
            out += QLatin1Char('\r');
            break;
        case u'\\':
            out += QLatin1Char('\\');
            break;
        default:
            out += c;
            out += next;
        }
    }
    return out;
}

QStringList desktopExecWords(const QString &exec)
{
    const QString value = unescapeKeyFileString(exec);
    QStringList words;
    Word word;
    const auto flush = [&words, &word] {
        // A field code alone stands for files or URLs the launcher passes.
        const bool fieldCode = !word.literal && word.text.size() == 2
            && word.text.startsWith(QLatin1Char('%')) && word.text != QLatin1String("%%");
        if (word.started && !fieldCode)
            words << word.text.replace(QLatin1String("%%"), QLatin1String("%"));
        word = Word();
    };
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (isBlank(c.unicode())) {
            flush();
        } else if (c == QLatin1Char('"')) {
            word.started = word.literal = true;
            for (++i; i < value.size() && value.at(i) != QLatin1Char('"'); ++i) {
                if (value.at(i) == QLatin1Char('\\') && i + 1 < value.size())
                    ++i;
                word.text += value.at(i);
            }
        } else if (c == QLatin1Char('\'')) {
            // Not in the desktop entry standard, but launchers that split the line as
            // a shell would (GLib's) honour it.
            word.started = word.literal = true;
            const qsizetype end = value.indexOf(QLatin1Char('\''), i + 1);
            const qsizetype stop = end < 0 ? value.size() : end;
            word.text += value.mid(i + 1, stop - i - 1);
            i = stop;
        } else if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            word.started = word.literal = true;
            word.text += value.at(++i);
        } else {
            word.started = true;
            word.text += c;
        }
    }
    flush();
    return words;
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// One C escape of systemd's at text[*i] (the character after the
// backslash); *i is left on its last character.
void appendSystemdEscape(const QString &text, qsizetype *i, QString *out)
{
    const QChar c = text.at(*i);
    const auto digits = [&text, i](int count, int base) -> int {
        int value = 0;
        for (int n = 1; n <= count; ++n) {
            if (*i + n >= text.size())
                return -1;
            const int digit = hexValue(text.at(*i + n));
            if (digit < 0 || digit >= base)
                return -1;
            value = value * base + digit;
        }
        *i += count;
        return value;
    };
    int code = -1;
    switch (c.unicode()) {
    case u'a':
        code = '\a';
        break;
    case u'b':
        code = '\b';
        break;
    case u'f':
        code = '\f';
        break;
    case u'n':
        code = '\n';
        break;
    case u'r':
        code = '\r';
        break;
    case u't':
        code = '\t';
        break;
    case u'v':
        code = '\v';
        break;
    case u's':
        code = ' ';
        break;
    case u'x':
        code = digits(2, 16);
        break;
    case u'u':
        code = digits(4, 16);
        break;
    case u'U':
        code = digits(8, 16);
        break;
    default:
        if (c.unicode() >= u'0' && c.unicode() <= u'7') {
            // Three octal digits, the first being c itself.
            --*i;
            code = digits(3, 8);
            if (code < 0)
                ++*i;
        }
    }
    if (code < 0) {
        *out += c; // \\ \" \' and anything unknown stand for themselves
        return;
    }
    // A byte escape names a byte of the file name, not a character.
    if (c == QLatin1Char('x') || (c.unicode() >= u'0' && c.unicode() <= u'7'))
        *out += decodePath(QByteArray(1, char(code)));
    else
        *out += QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1);
}

// The next word of a systemd command line from *pos on, quotes and escapes
// taken away; false at the end. literal: some of it was quoted or escaped.
bool nextSystemdWord(const QString &text, qsizetype *pos, QString *word, bool *literal)
{
    const qsizetype size = text.size();
    qsizetype i = *pos;
    while (i < size && isBlank(text.at(i).unicode()))
        ++i;
    if (i == size) {
        *pos = i;
        return false;
    }
    word->clear();
    *literal = false;
    bool started = false;
    for (; i < size && !isBlank(text.at(i).unicode()); ++i) {
        const QChar c = text.at(i);
        if ((c == QLatin1Char('"') || c == QLatin1Char('\'')) && !started) {
            // Quotes count only around a whole word.
            *literal = true;
            for (++i; i < size && text.at(i) != c; ++i) {
                if (text.at(i) == QLatin1Char('\\') && i + 1 < size) {
                    ++i;
                    appendSystemdEscape(text, &i, word);
                } else {
                    *word += text.at(i);
                }
            }
        } else if (c == QLatin1Char('\\') && i + 1 < size) {
            *literal = true;
            ++i;
            appendSystemdEscape(text, &i, word);
        } else {
            *word += c;
        }
        started = true;
    }
    *pos = i;
    return true;
}

} // namespace

QStringList splitOnBlanks(const QString &text)
{
    QStringList words;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const char16_t c = i < text.size() ? text.at(i).unicode() : u' ';
        const bool blank = isBlank(c);
        if (!blank && start < 0)
            start = i;
        else if (blank && start >= 0) {
            words << text.mid(start, i - start);
            start = -1;
        }
    }
    return words;
}

QStringList commandWords(const QString &command, CommandSyntax syntax)
{
    switch (syntax) {
    case CommandSyntax::Shell:
        return shellWords(command);
    case CommandSyntax::DesktopExec:
        return desktopExecWords(command);
    }
    return {};
}

QString resolveProgram(const QStringList &words)
{
    if (words.isEmpty())
        return QString();
    // Only one wrapper word is stepped over: "nohup exec x" looks for "exec".
    QString program = words.first();
    if (isWrapperWord(program))
        program = words.size() > 1 ? words.at(1) : QString();
    if (program.isEmpty())
        return QString();

    if (program.startsWith(QLatin1String("~/")))
        program = QDir::homePath() + program.mid(1);

    // Names are looked up as bytes (pathcodec.h): a program whose name is not
    // UTF-8 must still be found, hashed and judged. A NUL cannot be in a
    // name: the file it would stop at is another one.
    if (program.contains(QChar(0)))
        return QString();
    struct stat st;
    if (program.startsWith(QLatin1Char('/')) && statPath(program, &st) && S_ISREG(st.st_mode))
        return absolutePath(program);

    // An empty PATH part is dropped rather than read as the working directory.
    const QStringList folders
        = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &folder : folders) {
        const QString candidate
            = program.startsWith(QLatin1Char('/')) ? program : folder + QLatin1Char('/') + program;
        if (statPath(candidate, &st) && S_ISREG(st.st_mode))
            return absolutePath(candidate);
    }
    return QString();
}

QString resolveCommandPath(const QString &command, CommandSyntax syntax)
{
    return resolveProgram(commandWords(command, syntax));
}

QList<QStringList> unitExecCommands(const QString &execStartValue)
{
    QList<QStringList> commands;
    const QString &value = execStartValue;
    qsizetype pos = 0;
    for (;;) {
        while (pos < value.size() && isBlank(value.at(pos).unicode()))
            ++pos;
        if (pos == value.size())
            return commands;
        // Each command has flags of its own.
        bool ownName = false;
        while (pos < value.size() && QStringLiteral("-@+!:").contains(value.at(pos))) {
            ownName = ownName || value.at(pos) == QLatin1Char('@');
            ++pos;
        }
        QStringList words;
        QString word;
        bool literal = false;
        while (nextSystemdWord(value, &pos, &word, &literal)) {
            if (!literal && word == QLatin1String(";"))
                break;
            words << word;
        }
        // After "@" the second word is only the name the program is shown under.
        if (ownName && words.size() > 1)
            words.removeAt(1);
        if (!words.isEmpty())
            commands << words;
    }
}
