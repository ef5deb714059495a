#pragma once

#include <QString>

// Exit codes, the same for every command that uses them.
constexpr int ExitDone = 0;
constexpr int ExitFlagged = 1; // something flagged, or a usage error
// A named file or folder (or part of a tree) could not be read, and nothing
// was flagged: the answer is incomplete, never "clean".
constexpr int ExitNotScanned = 2;
constexpr int ExitExportFailed = 3;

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
