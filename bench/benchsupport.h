#pragma once

#include <QByteArray>

// Set in the environment of a benchmark started again by reexecIsolated().
inline constexpr const char *IsolatedMarker = "HALVANE_BENCH_ISOLATED";

// "N cores, <CPU model>, Linux <release>": the machine a figure comes from.
QByteArray machineLine();

// Starts this program again as the init of private pid and mount namespaces,
// with IsolatedMarker set; returns only when that fails.
int reexecIsolated(char **argv);

// Inside the private mount namespace: an empty tmpfs over /var/lib (holding
// an empty /var/lib/halvane) and over every folder the monitor watches outside
// the home (/tmp, /dev/shm, /var/tmp, cron and unit folders), so the
// monitor's drops, quarantines and store stay the run's own.
// False, with the reason printed, when one cannot be mounted.
bool mountScratchFolders();

// A "kB" field of /proc/<pid>/status (key such as "VmRSS"); -1 when unreadable.
qint64 statusKb(qint64 pid, const char *key);
