/*
 * Keeps the current sweep's entries as a flat list of rows, each pairing a PersistenceEntry with
 * the status the list shows for it. Every field is read through its own numbered role, and
 * roleNames gives QML the matching property names. Rows are only appended at the end, removed one
 * at a time by index, or cleared all at once. Each change is wrapped in the matching begin/end
 * notification so attached views stay in step with the list.
 */
#include "persistenceentrymodel.h"

PersistenceEntryModel::PersistenceEntryModel(QObject *parent) : QAbstractListModel(parent)
{
}

int PersistenceEntryModel::rowCount(const QModelIndex &parent) const
{
    // A flat list has only top-level rows, so any valid parent gets zero children and views never
    // nest.
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}

QVariant PersistenceEntryModel::data(const QModelIndex &index, int role) const
{
    // A stale or out-of-range index yields an empty variant instead of reading past the list.
    if (!index.isValid() || index.row() < 0 || index.row() >= rows.size())
        return QVariant();
    const Row &row = rows.at(index.row());
    const PersistenceEntry &entry = row.entry;
    switch (role) {
    case LocationTypeRole:
        return entry.locationType;
    case NameRole:
        return entry.name;
    case FilePathRole:
        return entry.filePath;
    case CommandRole:
        return entry.command;
    case StatusRole:
        // Read from the row, not from entry.status, so an entry added without a status shows
        // "checking".
        return row.status;
    case VectorRole:
        return entry.vector;
    case Sha256Role:
        return entry.sha256;
    case TimestampRole:
        return entry.timestamp;
    case PidRole:
        return int(entry.pid);
    case NoteRole:
        return entry.note;
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> PersistenceEntryModel::roleNames() const
{
    return {
        { LocationTypeRole, QByteArrayLiteral("locationType") },
        { NameRole, QByteArrayLiteral("name") },
        { FilePathRole, QByteArrayLiteral("filePath") },
        { CommandRole, QByteArrayLiteral("command") },
        { StatusRole, QByteArrayLiteral("status") },
        { VectorRole, QByteArrayLiteral("vector") },
        { Sha256Role, QByteArrayLiteral("sha256") },
        { TimestampRole, QByteArrayLiteral("timestamp") },
        { PidRole, QByteArrayLiteral("pid") },
        { NoteRole, QByteArrayLiteral("note") },
    };
}

void PersistenceEntryModel::clear()
{
    // A reset rather than row removals makes views drop every index they hold at once.
    beginResetModel();
    rows.clear();
    endResetModel();
}

void PersistenceEntryModel::addEntry(const PersistenceEntry &entry)
{
    // With 3 rows, at is 3, so the new row is announced as index 3 before it is appended.
    const int at = static_cast<int>(rows.size());
    beginInsertRows(QModelIndex(), at, at);
    rows.append({ entry, entry.status.isEmpty() ? QStringLiteral("checking") : entry.status });
    endInsertRows();
}

void PersistenceEntryModel::removeEntryAt(int row)
{
    // An out-of-range row is ignored and emits nothing.
    if (row < 0 || row >= rows.size())
        return;
    beginRemoveRows(QModelIndex(), row, row);
    rows.removeAt(row);
    endRemoveRows();
}
