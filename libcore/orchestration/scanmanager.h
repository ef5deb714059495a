/*
 * Declares the QML singleton that runs file scans for the desktop front end. It exposes the busy
 * flag, status text, result list and size limit as properties, and the start and watch calls as
 * Q_INVOKABLE methods. Private handlers receive the signals of the FileSelector and
 * BackgroundMonitor it owns.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQmlIntegration/qqmlintegration.h>

class BackgroundMonitor;
class FileSelector;

// Scan service of the desktop front end: single files and folder trees are
// hashed and judged on the global thread pool; results are kept newest first.
class ScanManager : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY isScanningChanged)
    Q_PROPERTY(QString currentStatus READ currentStatus NOTIFY currentStatusChanged)
    Q_PROPERTY(QVariantList scanResults READ scanResults NOTIFY scanResultsChanged)
    Q_PROPERTY(
        int maxScanSizeMb READ maxScanSizeMb WRITE setMaxScanSizeMb NOTIFY maxScanSizeMbChanged)

public:
    explicit ScanManager(QObject *parent = nullptr);
    ~ScanManager() override;

    bool isScanning() const { return m_isScanning; }
    QString currentStatus() const { return m_currentStatus; }
    // Returns the list by value; each record is a map of fileName, filePath, sha256, fileSize,
    // status, detections and totalEngines.
    QVariantList scanResults() const { return m_scanResults; }
    int maxScanSizeMb() const { return m_maxScanSizeMb; }
    void setMaxScanSizeMb(int value);

signals:
    void isScanningChanged();
    void currentStatusChanged();
    void scanResultsChanged();
    // filePath is passed on unchanged for a later start call; fileName has its control characters
    // escaped for display.
    void fileDetectedForApproval(const QString &filePath, const QString &fileName);
    // Emitted with a reason text when a file is larger than the current limit.
    void scanRejected(const QString &reason);
    void maxScanSizeMbChanged();

public:
    Q_INVOKABLE void startSingleScan(const QString &filePath);
    Q_INVOKABLE void startLocalScan(const QString &filePath);
    Q_INVOKABLE void startDeepScan(const QString &folderPath);
    Q_INVOKABLE void toggleWatchDog(const QString &folderPath, bool enable);
    Q_INVOKABLE bool isDirectory(const QString &path) const;

private:
    void startFileScan(const QString &filePath);
    void processFile(const QString &filePath);
    void finishScan();
    void recordResult(const QString &path, const QString &sha256, const QString &status);
    void setStatus(const QString &status);
    void onScanProgress(int count);
    void onScanFinished(const QStringList &validFiles);
    void onScanError(const QString &message);
    void onNewFileReady(const QString &filePath);

    bool m_isScanning = false;
    QString m_currentStatus;
    QVariantList m_scanResults;
    // The scan ends once processedFiles reaches totalFiles; a rejected file also counts toward it.
    int totalFiles = 0;
    int processedFiles = 0;
    // The limit in MB, multiplied by 1048576 before it is compared with a file's size.
    int m_maxScanSizeMb = 50;
    // Both are created in the constructor as children of this object and are deleted with it.
    FileSelector *fileSelector = nullptr;
    BackgroundMonitor *backgroundMonitor = nullptr;
};
