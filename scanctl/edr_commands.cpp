#include "commands.h"
#include "not_built.h"

int runEdrWatch(int, bool, bool) { return commandNotBuilt("edr watch"); }
int runEdrTestChain(int) { return commandNotBuilt("edr testchain"); }
