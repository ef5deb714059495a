/*
 * Finds the program file a command line starts: it splits on whitespace, drops redirection tokens
 * and takes the first token, or the second after one wrapper word. That token is tried first as an
 * existing absolute path, then under each PATH folder in order.
 */
#include "commandresolution.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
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
    // A token starting with '>' or '2>' is removed whole, so '>/dev/null' and '2>&1' vanish, while
    // '<in' or '1>x' stays.
    return token == QLatin1String("&") || token == QLatin1String(">")
        || token == QLatin1String(">>") || token.startsWith(QLatin1Char('>'))
        || token.startsWith(QLatin1String("2>"));
}

} // namespace

QString resolveCommandPath(const QString &command)
{
    const QString trimmed = command.trimmed();
    if (trimmed.isEmpty())
        return QString();

    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QStringList tokens = trimmed.split(whitespace, Qt::SkipEmptyParts);
    tokens.removeIf(isRedirectionToken);
    if (tokens.isEmpty())
        return QString();

    // Only one wrapper word is stepped over: "nohup exec x" looks for "exec".
    QString program = tokens.first();
    if (isWrapperWord(program))
        program = tokens.size() > 1 ? tokens.at(1) : QString();
    if (program.isEmpty())
        return QString();

    // mid(1) keeps the slash, so '~/bin/x' becomes the home path plus '/bin/x'.
    if (program.startsWith(QLatin1String("~/")))
        program = QDir::homePath() + program.mid(1);

    const QFileInfo direct(program);
    if (direct.isAbsolute() && direct.isFile())
        return direct.absoluteFilePath();

    // An empty PATH part is dropped rather than read as the working directory.
    const QStringList folders
        = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &folder : folders) {
        // For an absolute program QDir::filePath returns it unchanged, so a missing absolute path
        // fails in every folder.
        const QFileInfo candidate(QDir(folder).filePath(program));
        if (candidate.isFile())
            return candidate.absoluteFilePath();
    }
    return QString();
}
