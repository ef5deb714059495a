#pragma once

#include "behaviorevent.h"

#include <cstddef>
#include <optional>

// Turns one ring-buffer sample of edr_probes.bpf.o into an event; nullopt for a
// sample shorter than a record, an unknown type or an unlisted ptrace request.
// nowMonotonicNs and nowWallMs are the two clocks read at decoding time.
// programPathCut, when given, tells whether an execution's program path filled
// the record's field: then the image holds the path's first bytes only, as
// given (not tidied), for the caller to complete from the process.
std::optional<BehaviorEvent> decodeEbpfEvent(const void *data, std::size_t size,
    quint64 nowMonotonicNs, qint64 nowWallMs, bool *programPathCut = nullptr);

// The severity of executing program (an absolute path, "/memfd:NAME", or a
// name as given): high from memory, a descriptor or a temporary folder,
// medium for a script or library by its suffix, low otherwise.
EventSeverity rateExecution(const QString &program);

// CLOCK_MONOTONIC in nanoseconds, the clock the probes stamp records with.
quint64 monotonicNowNs();
