#include "commands.h"
#include "not_built.h"

int runHeadlessDaemon(const QString &) { return commandNotBuilt("edr daemon"); }
