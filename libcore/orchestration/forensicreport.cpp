#include "forensicreport.h"

#include "pathcodec.h"
#include "textescape.h"
#include "timestamp.h"
#include "uniquefd.h"
#include "verdict.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kPageTemplate[] = R"(
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Halvane — Forensic Report</title>
<style>
  body{font-family:-apple-system,Segoe UI,Roboto,sans-serif;background:#0f1220;color:#e6e8f0;margin:0;padding:32px}
  h1{font-size:22px;margin:0 0 4px}
  .sub{color:#9aa0b4;font-size:13px;margin-bottom:24px}
  .cards{display:flex;gap:16px;margin-bottom:24px}
  .card{background:#1a1e33;border:1px solid #2a2f4a;border-radius:10px;padding:14px 20px;min-width:120px}
  .card .n{font-size:26px;font-weight:700}
  .card .l{font-size:12px;color:#9aa0b4}
  .bad{color:#ff5c5c}.warn{color:#ffb454}.ok{color:#57d98f}
  table{width:100%;border-collapse:collapse;background:#161a2e;border:1px solid #2a2f4a;border-radius:10px;overflow:hidden;font-size:13px}
  th,td{text-align:left;padding:10px 14px;border-bottom:1px solid #22263e;vertical-align:top}
  th{background:#1e2338;color:#9aa0b4;font-size:11px;text-transform:uppercase;letter-spacing:.06em}
  tr:hover{background:#1c2038}
  .mono{font-family:SFMono-Regular,Consolas,Menlo,monospace;font-size:12px;word-break:break-all}
  .pill{display:inline-block;padding:2px 8px;border-radius:20px;font-size:11px;font-weight:600;text-transform:uppercase}
  .pill.bad{background:#3a1620;color:#ff6b6b}
  .pill.warn{background:#3a2a12;color:#ffb454}
  .pill.ok{background:#143022;color:#5fe39a}
</style>
</head>
<body>
<h1>Halvane Forensic Report</h1>
<div class="sub">Generated %1 · %2 persistence entries</div>
<div class="cards">
  <div class="card"><div class="n">%2</div><div class="l">Total entries</div></div>
  <div class="card"><div class="n bad">%4</div><div class="l">Malicious</div></div>
  <div class="card"><div class="n warn">%3</div><div class="l">Suspicious</div></div>
</div>
<table>
  <thead><tr><th>Status</th><th>Location</th><th>Name</th><th>Path</th><th>Command</th><th>PID</th><th>SHA-256</th></tr></thead>
  <tbody>%5</tbody>
</table>
</body>
</html>
)";

const char kRowTemplate[]
    = R"(<tr><td><span class="pill %1">%2</span></td><td>%3</td><td>%4</td><td class="mono">%5</td><td class="mono">%6</td><td>%7</td><td>%8</td></tr>)";

QString openError(const QString &filePath)
{
    return QStringLiteral("Cannot open %1 for writing").arg(filePath);
}

// Creates an unused temporary sibling in dir with mode 0666 less the umask:
// the kernel applies the process's own umask, so no /proc file (which may
// belong to another pid namespace) has to be read for it.
UniqueFd createTemporary(const QString &dir, QString *name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = dir + QStringLiteral("/.halvane-report-")
            + QString::number(QRandomGenerator::global()->generate64(), 36);
        UniqueFd fd(::open(encodePath(*name).constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd || errno != EEXIST)
            return fd;
    }
    return UniqueFd();
}

// Replaces the file through a temporary sibling so a failed write never leaves
// a truncated report behind. A link at the path is refused: the writer often
// runs as root on paths such as /tmp/report.html that others can plant, and
// rename(2) replaces whatever name is there without following it, so a link
// swapped in after the check is replaced, not written through. Only a regular
// file may be replaced: renaming over /dev/null or a fifo would swap the node
// itself for a plain file. The report gets the umask, and of a replaced file's
// mode only its read and owner-write bits: a planted setuid or
// world-writable file must not lend its mode to what root writes.
QString writeReportFile(const QString &filePath, const QByteArray &bytes)
{
    if (filePath.isEmpty())
        return openError(filePath);
    const QByteArray target = encodePath(filePath);
    struct stat st
    {
    };
    const bool existed = ::lstat(target.constData(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode))
        return openError(filePath);

    const QString absolute = absolutePath(filePath);
    QString tempName;
    UniqueFd temp
        = createTemporary(absolute.left(absolute.lastIndexOf(QLatin1Char('/'))), &tempName);
    if (!temp)
        return openError(filePath);
    const QByteArray tempBytes = encodePath(tempName);
    struct stat created
    {
    };
    const mode_t allowed = (existed ? st.st_mode : 0666) & 0644;
    if (::fstat(temp.get(), &created) != 0 || !writeDescriptor(temp.get(), bytes)
        || ::fchmod(temp.get(), created.st_mode & allowed) != 0 || ::fsync(temp.get()) != 0
        || ::rename(tempBytes.constData(), target.constData()) != 0) {
        ::unlink(tempBytes.constData());
        return QStringLiteral("Cannot write %1").arg(filePath);
    }
    return QString();
}

// The entry as a report shows it: names, paths and commands come from
// attackers' files, so bytes that are not UTF-8 (a lone surrogate would make
// the JSON invalid) and controls that reorder or forge text are escaped.
PersistenceEntry shownEntry(PersistenceEntry entry)
{
    entry.name = escapeControlChars(entry.name);
    entry.filePath = escapeControlChars(entry.filePath);
    entry.command = escapeControlChars(entry.command);
    entry.locationType = escapeControlChars(entry.locationType);
    entry.note = escapeControlChars(entry.note);
    return entry;
}

QString pillClass(const QString &status)
{
    if (status == VerdictMalicious)
        return QStringLiteral("bad");
    if (status == VerdictSuspicious)
        return QStringLiteral("warn");
    return QStringLiteral("ok");
}

// The hash cell: its first digits, or why there is none.
QString hashCell(const PersistenceEntry &shown)
{
    if (shown.sha256.isEmpty())
        return shown.note.isEmpty() ? QStringLiteral("—") : shown.note.toHtmlEscaped();
    return shown.sha256.left(16) + QStringLiteral("…");
}

} // namespace

QByteArray buildJsonReport(const QList<PersistenceEntry> &entries)
{
    QJsonArray array;
    for (const PersistenceEntry &entry : entries) {
        array.append(QJsonObject::fromVariantMap(toVariantMap(shownEntry(entry))));
    }
    QJsonObject root;
    root.insert(QStringLiteral("tool"), QStringLiteral("Halvane"));
    root.insert(QStringLiteral("version"), QStringLiteral("1.0.0"));
    root.insert(QStringLiteral("generatedAt"), currentUtcTimestamp());
    root.insert(QStringLiteral("entryCount"), static_cast<qint64>(entries.size()));
    root.insert(QStringLiteral("entries"), array);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QString writeJsonReport(const QList<PersistenceEntry> &entries, const QString &filePath)
{
    return writeReportFile(filePath, buildJsonReport(entries));
}

QString writeHtmlReport(const QList<PersistenceEntry> &entries, const QString &filePath)
{
    int suspicious = 0;
    int malicious = 0;
    QString rows;
    const QString rowTemplate = QString::fromUtf8(kRowTemplate);
    for (const PersistenceEntry &entry : entries) {
        if (entry.status == VerdictSuspicious)
            ++suspicious;
        else if (entry.status == VerdictMalicious)
            ++malicious;
        // One multi-argument arg() fills every placeholder in a single pass, so
        // "%1" inside a name or command is never substituted.
        const PersistenceEntry shown = shownEntry(entry);
        rows += rowTemplate.arg(pillClass(shown.status), shown.status.toHtmlEscaped(),
            shown.locationType.toHtmlEscaped(), shown.name.toHtmlEscaped(),
            shown.filePath.toHtmlEscaped(), shown.command.toHtmlEscaped(),
            QString::number(shown.pid), hashCell(shown));
    }
    const QString page = QString::fromUtf8(kPageTemplate)
                             .arg(currentUtcTimestamp(), QString::number(entries.size()),
                                 QString::number(suspicious), QString::number(malicious), rows);
    return writeReportFile(filePath, page.toUtf8());
}
