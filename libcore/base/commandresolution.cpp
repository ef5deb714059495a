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

} // namespace

QStringList splitOnBlanks(const QString &text)
{
    QStringList words;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const char16_t c = i < text.size() ? text.at(i).unicode() : u' ';
        const bool blank
            = c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
        if (!blank && start < 0)
            start = i;
        else if (blank && start >= 0) {
            words << text.mid(start, i - start);
            start = -1;
        }
    }
    return words;
}

QString resolveCommandPath(const QString &command)
{
    const QString trimmed = command.trimmed();
    if (trimmed.isEmpty())
        return QString();

    QStringList tokens = splitOnBlanks(trimmed);
    tokens.removeIf(isRedirectionToken);
    if (tokens.isEmpty())
        return QString();

    // Only one wrapper word is stepped over: "nohup exec x" looks for "exec".
    QString program = tokens.first();
    if (isWrapperWord(program))
        program = tokens.size() > 1 ? tokens.at(1) : QString();
    if (program.isEmpty())
        return QString();

    if (program.startsWith(QLatin1String("~/")))
        program = QDir::homePath() + program.mid(1);

    // Names are looked up as bytes (pathcodec.h): a program whose name is not
    // UTF-8 must still be found, hashed and judged.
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
