/*
 * Runs the desktop file scans. A single path goes straight to processFile, while a folder is
 * handed to FileSelector, whose progress, finish and error signals come back here. Each file is
 * first checked against the size limit, then hashed and judged on the global thread pool. A
 * QFutureWatcher brings each result back to recordResult, which counts completions against
 * totalFiles until finishScan clears the busy flag. Files reported by BackgroundMonitor are not
 * scanned here; they are only passed on for approval.
 */
#include "scanmanager.h"

#include "backgroundmonitor.h"
#include "filehash.h"
#include "fileselector.h"
#include "pathcodec.h"
#include "textescape.h"
#include "verdict.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QVariantMap>
#include <QtConcurrent>

namespace {

// Carries the path, hash and verdict back from the pool thread as one value.
struct FileResult
{
    QString path;
    QString sha256;
    QString verdict;
};

} // namespace

ScanManager::ScanManager(QObject *parent)
    : QObject(parent), fileSelector(new FileSelector(this)),
      backgroundMonitor(new BackgroundMonitor(this))
{
    connect(fileSelector, &FileSelector::scanProgress, this, &ScanManager::onScanProgress);
    connect(fileSelector, &FileSelector::scanFinished, this, &ScanManager::onScanFinished);
    connect(fileSelector, &FileSelector::scanError, this, &ScanManager::onScanError);
    connect(
        backgroundMonitor, &BackgroundMonitor::newFileReady, this, &ScanManager::onNewFileReady);
}

// Children go first: the walk is waited for by the selector's destructor, and
// result watchers die with this object, so no late result reaches it.
ScanManager::~ScanManager() = default;

void ScanManager::setMaxScanSizeMb(int value)
{
    // An unchanged value returns early, so bindings get no change signal.
    if (value == m_maxScanSizeMb)
        return;
    m_maxScanSizeMb = value;
    emit maxScanSizeMbChanged();
}

void ScanManager::startSingleScan(const QString &filePath)
{
    // A second request while busy is dropped.
    if (m_isScanning)
        return;
    startFileScan(filePath);
}

void ScanManager::startLocalScan(const QString &filePath)
{
    // Unlike startSingleScan, this path starts without checking m_isScanning.
    startFileScan(filePath);
}

void ScanManager::startFileScan(const QString &filePath)
{
    m_isScanning = true;
    emit isScanningChanged();
    // With totalFiles 1, the single recordResult call (processedFiles 0 to 1) ends the scan.
    totalFiles = 1;
    processedFiles = 0;
    setStatus(QStringLiteral("Analyzing file..."));
    processFile(filePath);
}

void ScanManager::startDeepScan(const QString &folderPath)
{
    if (m_isScanning)
        return;
    m_isScanning = true;
    emit isScanningChanged();
    setStatus(QStringLiteral("Scanning folder..."));
    // Returns at once; the file list arrives later in onScanFinished or onScanError.
    fileSelector->scanFolderAsync(folderPath);
}

void ScanManager::toggleWatchDog(const QString &folderPath, bool enable)
{
    if (enable) {
        backgroundMonitor->startWatching(folderPath);
        // Written directly; because the text contains "Watching", a later finishScan turns it into
        // "Idle".
        m_currentStatus = QStringLiteral("Watching: %1").arg(folderPath);
    } else {
        backgroundMonitor->stopWatching();
        m_currentStatus = QStringLiteral("Watch stopped");
    }
    emit currentStatusChanged();
}

bool ScanManager::isDirectory(const QString &path) const
{
    // True only for an existing directory; a file path or a missing path gives false.
    return QDir(path).exists();
}

void ScanManager::onScanProgress(int count)
{
    setStatus(QStringLiteral("Scanning folder... %1 files found").arg(count));
}

void ScanManager::onScanFinished(const QStringList &validFiles)
{
    // With no files, nothing would ever call recordResult, so the scan has to be ended here.
    if (validFiles.isEmpty()) {
        setStatus(QStringLiteral("No files to scan"));
        finishScan();
        return;
    }
    totalFiles = validFiles.size();
    processedFiles = 0;
    setStatus(QStringLiteral("Analyzing %1 files...").arg(totalFiles));
    // Each file gets its own pool task, so results come back in any order and only processedFiles
    // tracks completion.
    for (const QString &file : validFiles)
        processFile(file);
}

void ScanManager::onScanError(const QString &message)
{
    setStatus(QStringLiteral("Scan error: %1").arg(message));
    finishScan();
}

void ScanManager::onNewFileReady(const QString &filePath)
{
    // The path as the monitor gives it, to be passed back to a start method;
    // the name escaped for showing.
    emit fileDetectedForApproval(filePath, escapeControlChars(fileNameOf(filePath)));
}

void ScanManager::processFile(const QString &filePath)
{
    // QFileInfo reports 0 for a missing file, so such a path passes the check and goes on to
    // hashing.
    const qint64 size = QFileInfo(filePath).size();
    // The cast comes before the multiply, so a large setting such as 3000 MB does not overflow
    // int; the default of 50 gives 52,428,800 bytes.
    const qint64 limit = qint64(m_maxScanSizeMb) * 1048576;
    if (size > limit) {
        emit scanRejected(
            QStringLiteral("File exceeds the current limit of %1 MB.").arg(m_maxScanSizeMb));
        // In a folder scan a rejected file still counts as done: with 3 files and the last one
        // rejected, processedFiles reaches 3 and the scan ends.
        if (totalFiles <= 1) {
            finishScan();
        } else {
            ++processedFiles;
            if (processedFiles >= totalFiles)
                finishScan();
        }
        return;
    }

    setStatus(QStringLiteral("Hashing: %1").arg(QFileInfo(filePath).fileName()));
    // The result comes back through a watcher this object owns: when the
    // manager is destroyed first, the watcher goes with it and the result is
    // dropped instead of reaching freed memory.
    auto *watcher = new QFutureWatcher<FileResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        const FileResult result = watcher->result();
        // Deleted later, because this handler runs inside the watcher's own finished signal.
        watcher->deleteLater();
        recordResult(result.path, result.sha256, result.verdict);
    });
    // Only filePath is captured, so the pool task never touches this object.
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [filePath] {
        return FileResult { filePath, sha256OfFile(filePath),
            classifyVerdict(filePath, QString()) };
    }));
}

void ScanManager::recordResult(const QString &path, const QString &sha256, const QString &status)
{
    const QFileInfo info(path);
    QVariantMap record;
    record.insert(QStringLiteral("fileName"), info.fileName());
    record.insert(QStringLiteral("filePath"), path);
    record.insert(QStringLiteral("sha256"), sha256);
    // The file may be gone by the time the result arrives; its size is then recorded as 0.
    record.insert(QStringLiteral("fileSize"), info.exists() ? info.size() : qint64(0));
    record.insert(QStringLiteral("status"), status);
    // One engine is counted, and it reports a detection only for a malicious verdict.
    record.insert(QStringLiteral("detections"), status == VerdictMalicious ? 1 : 0);
    record.insert(QStringLiteral("totalEngines"), 1);
    // Prepended so that the newest result is first.
    m_scanResults.prepend(record);
    emit scanResultsChanged();

    setStatus(QStringLiteral("Completed: %1 (%2)").arg(info.fileName(), status));
    ++processedFiles;
    if (processedFiles >= totalFiles)
        finishScan();
}

void ScanManager::finishScan()
{
    m_isScanning = false;
    const QString &s = m_currentStatus;
    // Only progress and completion texts are reset to "Idle"; "No files to scan" and "Scan error:
    // …" (lowercase, so the case-sensitive match misses it) stay shown.
    if (s.startsWith(QLatin1String("Scanning")) || s.contains(QLatin1String("Analyzing"))
        || s.contains(QLatin1String("Hashing")) || s.contains(QLatin1String("Completed"))
        || s.contains(QLatin1String("Error")) || s.contains(QLatin1String("Watching")))
        m_currentStatus = QStringLiteral("Idle");
    emit isScanningChanged();
    emit currentStatusChanged();
}

void ScanManager::setStatus(const QString &status)
{
    m_currentStatus = status;
    emit currentStatusChanged();
}
