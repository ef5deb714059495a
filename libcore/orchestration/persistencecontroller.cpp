/*
 * Connects a persistence scanner, an entry model and a real-time shield to a front end through
 * properties and signals. A sweep clears the model and the counters, then each found entry is
 * added and counted until the scanner reports that it has finished, and the status line then
 * carries the totals. Removal reads the row's fields back from the model, then either ends a
 * process or asks the scanner to remove the entry, and drops the row only when that succeeds.
 * Exports and snapshots rebuild entries from the model's roles, so what the model holds is what
 * they show. Each change to a counter or to the status text is followed by its notify signal.
 */
#include "persistencecontroller.h"

#include "forensicreport.h"
#include "persistenceentrymodel.h"
#include "persistenceremoval.h"
#include "persistencescanner.h"
#include "realtimeshield.h"
#include "textescape.h"
#include "verdict.h"

#include <QVariantMap>

namespace {

// Both suspicious and malicious entries count toward m_maliciousCount, so the "flagged" number in
// the completion text includes suspicious ones.
bool isFlagged(const QString &status)
{
    return status == VerdictSuspicious || status == VerdictMalicious;
}

} // namespace

PersistenceController::PersistenceController(QObject *parent) : QObject(parent)
{
    scanner = new PersistenceScanner(this);
    model = new PersistenceEntryModel(this);
    shield = new RealTimeShield(this);
    // Registering these types lets PersistenceEntry and the model pointer be carried in signal
    // arguments and QVariant values.
    qRegisterMetaType<PersistenceEntry>("PersistenceEntry");
    qRegisterMetaType<QAbstractItemModel *>();

    connect(scanner, &PersistenceScanner::entryFound, this, &PersistenceController::onEntryFound);
    connect(
        scanner, &PersistenceScanner::scanFinished, this, &PersistenceController::onScanFinished);
    connect(scanner, &PersistenceScanner::scanError, this, &PersistenceController::onScanError);
    connect(shield, &RealTimeShield::persistenceChanged, this,
        &PersistenceController::onShieldPersistenceChanged);
}

QAbstractItemModel *PersistenceController::entries() const
{
    return model;
}

void PersistenceController::setShieldActive(bool active)
{
    // Asking for the current state returns early, so start or stop is not called again and no
    // change signal is emitted.
    if (active == m_shieldActive)
        return;
    m_shieldActive = active;
    if (active)
        shield->start();
    else
        shield->stop();
    emit shieldActiveChanged();
}

void PersistenceController::startSweep()
{
    // m_isScanning is cleared only in onScanFinished, so a request made while a sweep runs does
    // nothing.
    if (m_isScanning)
        return;
    m_isScanning = true;
    // The model and counters are reset before the scan starts, so entries from the previous sweep
    // are not counted twice.
    m_totalEntries = 0;
    m_maliciousCount = 0;
    model->clear();
    emit isScanningChanged();
    emit totalEntriesChanged();
    emit maliciousCountChanged();
    setStatus(QStringLiteral("Discovering persistence entries..."));
    scanner->scanAsync();
}

void PersistenceController::onEntryFound(const PersistenceEntry &entry)
{
    model->addEntry(entry);
    // The total is taken from the model's row count instead of being incremented, so it matches
    // the rows addEntry actually kept.
    m_totalEntries = model->rowCount();
    if (isFlagged(entry.status))
        ++m_maliciousCount;
    emit totalEntriesChanged();
    emit maliciousCountChanged();
}

void PersistenceController::onScanFinished()
{
    m_isScanning = false;
    // For example, 40 entries with 3 flagged gives "Sweep complete — 40 entries checked, 3
    // flagged".
    m_currentStatus = QStringLiteral("Sweep complete — %1 entries checked, %2 flagged")
                          .arg(m_totalEntries)
                          .arg(m_maliciousCount);
    emit isScanningChanged();
    emit currentStatusChanged();
    emit sweepCompleted();
}

void PersistenceController::onScanError(const QString &message)
{
    setStatus(QStringLiteral("Persistence scan error: %1").arg(message));
}

void PersistenceController::onShieldPersistenceChanged(
    const QString &locationType, const QString &name)
{
    // The name comes from the watched system, so control characters are escaped before it reaches
    // the status text.
    setStatus(QStringLiteral("Realtime shield: new %1 entry detected — %2")
                  .arg(locationType, escapeControlChars(name)));
}

void PersistenceController::removeEntry(int row)
{
    // A row out of range is ignored, with no status change and no entryRemoved signal.
    if (row < 0 || row >= model->rowCount())
        return;
    const QModelIndex index = model->index(row, 0);
    const QString locationType
        = model->data(index, PersistenceEntryModel::LocationTypeRole).toString();
    const QString filePath = model->data(index, PersistenceEntryModel::FilePathRole).toString();
    const QString name = model->data(index, PersistenceEntryModel::NameRole).toString();
    const int pid = model->data(index, PersistenceEntryModel::PidRole).toInt();

    bool ok = false;
    QString status;
    // "Process" rows are ended by pid, with the file path passed along; every other location type
    // goes to the scanner with its type, path and name.
    if (locationType == QLatin1String("Process")) {
        ok = terminateProcess(pid, filePath);
        status = ok
            ? QStringLiteral("Terminated process %1 (pid %2)").arg(name, QString::number(pid))
            : QStringLiteral("Failed to terminate process %1").arg(name);
    } else {
        ok = scanner->removeEntry(locationType, filePath, name);
        status = ok ? QStringLiteral("Removed: %1").arg(filePath.isEmpty() ? name : filePath)
                    : QStringLiteral("Failed to remove entry");
    }
    m_currentStatus = status;
    // Only a success removes the row and refreshes the total; entryRemoved is emitted either way
    // and carries the outcome.
    if (ok) {
        model->removeEntryAt(row);
        m_totalEntries = model->rowCount();
        emit totalEntriesChanged();
    }
    emit currentStatusChanged();
    emit entryRemoved(filePath, ok);
}

QList<PersistenceEntry> PersistenceController::collectEntries() const
{
    QList<PersistenceEntry> entries;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        // Fields with no role read here, such as note, keep their defaults, so a report's hash
        // cell shows a dash wherever sha256 is empty.
        PersistenceEntry entry;
        entry.locationType = model->data(index, PersistenceEntryModel::LocationTypeRole).toString();
        entry.name = model->data(index, PersistenceEntryModel::NameRole).toString();
        entry.filePath = model->data(index, PersistenceEntryModel::FilePathRole).toString();
        entry.command = model->data(index, PersistenceEntryModel::CommandRole).toString();
        entry.status = model->data(index, PersistenceEntryModel::StatusRole).toString();
        entry.vector = model->data(index, PersistenceEntryModel::VectorRole).toString();
        entry.sha256 = model->data(index, PersistenceEntryModel::Sha256Role).toString();
        entry.timestamp = model->data(index, PersistenceEntryModel::TimestampRole).toString();
        entry.pid = model->data(index, PersistenceEntryModel::PidRole).toInt();
        entries.append(entry);
    }
    return entries;
}

QString PersistenceController::exportReport(const QString &format, const QString &filePath)
{
    const QList<PersistenceEntry> entries = collectEntries();
    // The format is compared case-insensitively, and any value other than "html" writes JSON.
    const QString error = format.toLower() == QLatin1String("html")
        ? writeHtmlReport(entries, filePath)
        : writeJsonReport(entries, filePath);
    m_currentStatus = error.isEmpty() ? QStringLiteral("Report exported to %1").arg(filePath)
                                      : QStringLiteral("Export failed: %1").arg(error);
    emit currentStatusChanged();
    return error;
}

QVariantList PersistenceController::snapshotEntries() const
{
    QVariantList list;
    for (const PersistenceEntry &entry : collectEntries()) {
        // Entries are converted as stored: unlike the report writers, this does not escape control
        // characters.
        list.append(toVariantMap(entry));
    }
    return list;
}

void PersistenceController::setStatus(const QString &status)
{
    m_currentStatus = status;
    emit currentStatusChanged();
}
