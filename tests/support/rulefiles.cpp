/*
 * Builds fixtures for scanner tests: marker strings unique to the run, YARA rule text that matches
 * only such a marker, the EICAR sample joined from pieces, and files written through raw system
 * calls, so names with bytes that are not UTF-8 keep their bytes.
 */
#include "rulefiles.h"

#include "pathcodec.h"
#include "uniquefd.h"

#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane::test {

QByteArray uniqueMarker(const char *tag)
{
    const quint64 r = QRandomGenerator::global()->generate64();
    // The random 64-bit value in base 36: tag "scan" gives "hvtest_scan_" followed by up to 13
    // lowercase letters and digits.
    return QByteArray("hvtest_") + tag + '_' + QByteArray::number(r, 36);
}

QByteArray markerRule(const QString &name, const QByteArray &marker, const QString &description)
{
    QByteArray text = "rule " + name.toUtf8() + "\n{\n";
    // The meta section is left out for an empty description.
    if (!description.isEmpty())
        text += "    meta:\n        description = \"" + description.toUtf8() + "\"\n";
    text += "    strings:\n        $m = \"" + marker + "\"\n    condition:\n        $m\n}\n";
    return text;
}

QByteArray eicarSample()
{
    return QByteArray("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-"
        + "ANTIVIRUS-TEST-FILE!$H+H*";
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Byte for byte (pathcodec.h): fixtures may be named with bytes that are
    // not UTF-8, which QFile and QDir would replace.
    const QString absolute = absolutePath(path);
    const qsizetype slash = absolute.lastIndexOf(QLatin1Char('/'));
    // Creates each ancestor folder in turn and stops at the last slash, so the file name never
    // becomes a folder: for /t/a/b.txt it tries /t, then /t/a. An existing folder (EEXIST) is
    // fine.
    for (qsizetype at = absolute.indexOf(QLatin1Char('/'), 1); at > 0 && at <= slash;
         at = absolute.indexOf(QLatin1Char('/'), at + 1)) {
        const QByteArray parent = encodePath(QStringView(absolute).left(at));
        if (::mkdir(parent.constData(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    const UniqueFd fd(
        ::open(encodePath(absolute).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // True only when a single write stored every byte; O_TRUNC ensures no longer old content
    // remains after them.
    return fd && ::write(fd.get(), bytes.constData(), size_t(bytes.size())) == bytes.size();
}

QStringList ruleNames(const QList<YaraMatch> &matches)
{
    QStringList names;
    for (const YaraMatch &m : matches)
        names << m.rule;
    return names;
}

} // namespace halvane::test
