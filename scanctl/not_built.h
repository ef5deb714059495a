#pragma once

#include <QDebug>

// Commands whose subsystem has not landed yet say so and fail.
inline int commandNotBuilt(const char *command)
{
    qCritical().noquote() << QStringLiteral("scanctl: '%1' is not available in this build")
                                     .arg(QLatin1String(command));
    return 1;
}
