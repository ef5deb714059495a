#pragma once

#include "behaviorevent.h"

#include <cstddef>
#include <optional>

// Turns one ring-buffer sample of edr_probes.bpf.o into an event; nullopt for a
// sample shorter than a record, an unknown type or an unlisted ptrace request.
// nowMonotonicNs and nowWallMs are the two clocks read at decoding time.
std::optional<BehaviorEvent> decodeEbpfEvent(
    const void *data, std::size_t size, quint64 nowMonotonicNs, qint64 nowWallMs);

// CLOCK_MONOTONIC in nanoseconds, the clock the probes stamp records with.
quint64 monotonicNowNs();
