/*
 * Supplies the shared table of awkward file names and the helpers tests use with it. The helpers
 * build paths from raw name bytes, hex-encode paths for helper arguments, check that printed lines
 * carry only escaped text, remove trees byte for byte and check JSON output with external jq and
 * python3. The table is built once, on the first call, and returned by reference. removeTree makes
 * two nftw walks: the first opens up folders, the second deletes from the bottom up.
 */
#include "hostilenames.h"

#include "pathcodec.h"
#include "textescape.h"

#include <QProcess>
#include <QStandardPaths>

#include <cstdio>
#include <ftw.h>
#include <sys/stat.h>

namespace halvane::test {

const QList<HostileName> &hostileNames()
{
    // Each entry pairs the raw name with the text the shown column expects, where an escape is a
    // backslash, x or u, and hex digits, so a test can compare output with shown directly.
    static const QList<HostileName> names = {
        { "byte ff", QByteArray("evil\xff.com"), QStringLiteral("evil\\xff.com") },
        { "latin-1 e acute", QByteArray("r\xe9gles"), QStringLiteral("r\\xe9gles") },
        { "two bytes", QByteArray("bad-\xff\xfe-x"), QStringLiteral("bad-\\xff\\xfe-x") },
        { "encoded surrogate", QByteArray("s\xed\xb2\x80"), QStringLiteral("s\\xed\\xb2\\x80") },
        { "overlong slash", QByteArray("o\xc0\xafx"), QStringLiteral("o\\xc0\\xafx") },
        { "cut sequence", QByteArray("cut\xe2\x82"), QStringLiteral("cut\\xe2\\x82") },
        { "valid UTF-8", QByteArray("caf\xc3\xa9"), QStringLiteral("caf\u00e9") },
        { "emoji", QByteArray("\xf0\x9f\x98\x80smile"), QStringLiteral("\U0001F600smile") },
        { "line feed", QByteArray("a\nQUARANTINED x"), QStringLiteral("a\\nQUARANTINED x") },
        { "escape sequence", QByteArray("\x1b[31mred"), QStringLiteral("\\x1b[31mred") },
        { "C1 NEL", QByteArray("n\xc2\x85l"), QStringLiteral("n\\u0085l") },
        { "C1 CSI",
            QByteArray("c\xc2\x9b"
                       "2J"),
            QStringLiteral("c\\u009b2J") },
        { "bidi override",
            QByteArray("gpj.\xe2\x80\xae"
                       "exe"),
            QStringLiteral("gpj.\\u202eexe") },
        { "bidi isolate", QByteArray("i\xe2\x81\xa6x\xe2\x81\xa9"),
            QStringLiteral("i\\u2066x\\u2069") },
        { "line separator", QByteArray("l\xe2\x80\xa8s"), QStringLiteral("l\\u2028s") },
        { "paragraph separator", QByteArray("p\xe2\x80\xa9s"), QStringLiteral("p\\u2029s") },
        // Reads like an escaped byte: must not print as the name holding 0x92.
        { "backslash", QByteArray("n\\x92x"), QStringLiteral("n\\\\x92x") },
    };
    return names;
}

bool holdsOnlyEscapedText(const QString &line)
{
    // The comparison assumes escapeControlChars doubles each backslash, as the backslash row of
    // the table expects; any other change it makes to the line, such as escaping a control
    // character, makes the two sides differ.
    return escapeControlChars(line)
        == QString(line).replace(QLatin1Char('\\'), QLatin1String("\\\\"));
}

QString hostilePath(const QString &dir, const HostileName &name, const QString &suffix)
{
    // Built with decodePath, the same codec writeFile and removeTree encode with, rather than
    // through QFile, as the header requires for fixture paths.
    return dir + QLatin1Char('/') + decodePath(name.bytes) + suffix;
}

QString hexArgument(const QString &text)
{
    // Two lowercase hex digits per encoded byte: for the path "/a" the result is "2f61".
    return QString::fromLatin1(encodePath(text).toHex());
}

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    std::remove(path); // what cannot go stays; the walk goes on
    return 0;
}

// Returns an empty string when the checker exits normally with code 0; otherwise a message naming
// the program, with its trimmed error output after a failed or crashed run.
QString runChecker(const QString &program, const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return program + QStringLiteral(" did not start");
    process.write(input);
    // Closing standard input gives the checker end of input; without it jq or python would keep
    // waiting until the 60 s timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return program + QStringLiteral(" did not finish");
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QStringLiteral(": ")
            + QString::fromUtf8(process.readAllStandardError()).trimmed();
    return QString();
}

} // namespace

bool removeTree(const QString &path)
{
    // An empty path returns false before any walk starts.
    if (path.isEmpty())
        return false;
    // Read-only folders (the quarantine seals files 0400) are opened up first.
    ::nftw(
        encodePath(path).constData(),
        [](const char *entry, const struct stat *st, int type, struct FTW *) {
            // Only folders get owner read, write and search added, and their other mode bits are
            // kept. This walk visits a folder before its contents, so each folder is opened up
            // before nftw reads it, and the second walk can then unlink its entries.
            if (type == FTW_D)
                ::chmod(entry, (st->st_mode & 07777) | S_IRWXU);
            return 0;
        },
        32, FTW_PHYS);
    ::nftw(encodePath(path).constData(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    // Success is judged only by lstat: true when the top path no longer exists, whatever single
    // entries failed on the way.
    return ::lstat(encodePath(path).constData(), &st) != 0;
}

QString strictJsonProblem(const QString &path)
{
    // Given on standard input: the path itself may not be UTF-8.
    QByteArray content;
    if (!readRegularFile(path, 64 << 20, &content))
        return QStringLiteral("cannot read ") + path;
    // Each checker runs only when it is found on PATH; with neither installed the function returns
    // empty and the file passes unchecked.
    const QString jq = QStandardPaths::findExecutable(QStringLiteral("jq"));
    if (!jq.isEmpty()) {
        const QString problem
            = runChecker(jq, { QStringLiteral("-e"), QStringLiteral(".") }, content);
        if (!problem.isEmpty())
            return problem;
    }
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (!python.isEmpty()) {
        // Strict UTF-8 in, and every string must encode back to UTF-8: a lone
        // surrogate escape ("\ud83d") passes json.loads but not the encode.
        const QString script = QStringLiteral(
            "import json, sys\n"
            "text = sys.stdin.buffer.read().decode('utf-8', 'strict')\n"
            "data = json.loads(text)\n"
            "again = json.dumps(data, ensure_ascii=False).encode('utf-8', 'strict')\n"
            "assert json.loads(again.decode('utf-8')) == data\n");
        // The script goes in as the -c argument and the content on standard input; a decode error,
        // parse error or failed assert gives a non-zero exit, and the traceback becomes the
        // returned problem.
        const QString problem = runChecker(python, { QStringLiteral("-c"), script }, content);
        if (!problem.isEmpty())
            return problem;
    }
    return QString();
}

} // namespace halvane::test
