#pragma once

#include "persistenceentry.h"

#include <QAbstractItemModel>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQmlIntegration/qqmlintegration.h>

class PersistenceEntryModel;
class PersistenceScanner;
class RealTimeShield;

// Front object of persistence analysis for the command line and, as a QML
// singleton, for the desktop front end: runs sweeps into the entry model,
// removes listed entries, exports reports and switches the real-time shield.
// It never logs; its status line, results and signals are its only reports.
class PersistenceController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QAbstractItemModel *entries READ entries CONSTANT)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY isScanningChanged)
    Q_PROPERTY(QString currentStatus READ currentStatus NOTIFY currentStatusChanged)
    Q_PROPERTY(int totalEntries READ totalEntries NOTIFY totalEntriesChanged)
    Q_PROPERTY(int maliciousCount READ maliciousCount NOTIFY maliciousCountChanged)
    Q_PROPERTY(bool shieldActive READ shieldActive WRITE setShieldActive NOTIFY shieldActiveChanged)

public:
    explicit PersistenceController(QObject *parent = nullptr);

    QAbstractItemModel *entries() const;
    bool isScanning() const { return m_isScanning; }
    QString currentStatus() const { return m_currentStatus; }
    int totalEntries() const { return m_totalEntries; }
    int maliciousCount() const { return m_maliciousCount; }
    bool shieldActive() const { return m_shieldActive; }

    Q_INVOKABLE void setShieldActive(bool active);
    Q_INVOKABLE void startSweep();
    Q_INVOKABLE void removeEntry(int row);
    Q_INVOKABLE QString exportReport(const QString &format, const QString &filePath);
    Q_INVOKABLE QVariantList snapshotEntries() const;

signals:
    void isScanningChanged();
    void currentStatusChanged();
    void totalEntriesChanged();
    void maliciousCountChanged();
    void shieldActiveChanged();
    void entryRemoved(const QString &filePath, bool success);
    void sweepCompleted();

private:
    void onEntryFound(const PersistenceEntry &entry);
    void onScanFinished();
    void onScanError(const QString &message);
    void onShieldPersistenceChanged(const QString &locationType, const QString &name);
    QList<PersistenceEntry> collectEntries() const;
    void setStatus(const QString &status);

    bool m_isScanning = false;
    bool m_shieldActive = false;
    QString m_currentStatus;
    int m_totalEntries = 0;
    int m_maliciousCount = 0;
    PersistenceScanner *scanner = nullptr;
    PersistenceEntryModel *model = nullptr;
    RealTimeShield *shield = nullptr;
};
