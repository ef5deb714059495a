#pragma once

#include <QString>

// Set once by main from --verbose; scan-dir reads it.
extern bool verboseOutput;

// Each command returns the process exit code.
int runScanFile(const QString &target);
int runScanDir(const QString &target);
int runHashCommand(const QString &target);
int runPersistenceCommand(const QString &reportFormat, const QString &exportPath);
int runEdrWatch(int seconds, bool autoKill, bool reportOnly);
int runEdrTestChain(int pidArgument);
int runHeadlessDaemon(const QString &socketPath);
