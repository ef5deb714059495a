#include "processtable.h"

#include <QDateTime>

void ProcessTableBase::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

void ProcessTableBase::setProcessStart(ProcessStart processStart)
{
    processStartOf = std::move(processStart);
}

qint64 ProcessTableBase::now() const
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}
