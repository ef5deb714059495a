#include "commands.h"
#include "not_built.h"

int runScanFile(const QString &) { return commandNotBuilt("scan-file"); }
int runScanDir(const QString &) { return commandNotBuilt("scan-dir"); }
