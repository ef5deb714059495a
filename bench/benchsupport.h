#pragma once

#include <QByteArray>

// Set in the environment of a benchmark started again by reexecIsolated().
inline constexpr const char *IsolatedMarker = "HALVANE_BENCH_ISOLATED";

// "N cores, <CPU model>, Linux <release>": the machine a figure comes from.
QByteArray machineLine();

// Starts this program again as the init of private pid and mount namespaces,
// with IsolatedMarker set; returns only when that fails.
int reexecIsolated(char **argv);

// Inside the private mount namespace: an empty tmpfs over /tmp, /dev/shm and
// /var/lib/halvane, so the monitor's drops and store stay the run's own.
// False, with the reason printed, when one cannot be mounted.
bool mountScratchFolders();

// A "kB" field of /proc/<pid>/status (key such as "VmRSS"); -1 when unreadable.
qint64 statusKb(qint64 pid, const char *key);
