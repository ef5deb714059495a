#pragma once

#include "persistenceentry.h"

#include <QAbstractListModel>
#include <QList>

// The entries of the current sweep, one row each, in arrival order. Readers
// (QML, the command line, the controller) address every field by role number.
class PersistenceEntryModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        LocationTypeRole = Qt::UserRole + 1, // 257
        NameRole,
        FilePathRole,
        CommandRole,
        StatusRole, // the shown status, "checking" for an entry without one
        VectorRole,
        Sha256Role,
        TimestampRole,
        PidRole, // 265
        NoteRole, // what the sweep could not do for the entry, empty when nothing
    };

    struct Row
    {
        PersistenceEntry entry;
        QString status;
    };

    explicit PersistenceEntryModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void clear();
    void addEntry(const PersistenceEntry &entry);
    void removeEntryAt(int row);

private:
    QList<Row> rows;
};
