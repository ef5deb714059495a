/*
 * Stores the clock and start-time lookup that now(), startOf() and ended() consult.
 */
#include "processtable.h"

void ProcessTableBase::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

void ProcessTableBase::setProcessStart(ProcessStart processStart)
{
    processStartOf = std::move(processStart);
}
