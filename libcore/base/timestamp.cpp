/*
 * Gives entries their completion time from the current UTC clock.
 */
#include "timestamp.h"

#include <QDateTime>

QString currentUtcTimestamp()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}
