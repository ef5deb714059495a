#include "commands.h"
#include "not_built.h"

int runPersistenceCommand(const QString &, const QString &) { return commandNotBuilt("persistence"); }
