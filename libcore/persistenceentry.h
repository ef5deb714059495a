#pragma once

#include <QMetaType>
#include <QString>

// Provisional copy until the sweep's own definition lands on main.
struct PersistenceEntry
{
    QString locationType;
    QString name;
    QString filePath;
    QString command;
    QString vector;
    QString sha256;
    QString status;
    QString timestamp;
    qint32 pid = -1;
};

Q_DECLARE_METATYPE(PersistenceEntry)
