#pragma once

#include <QString>

// Whether the heuristic flags a connect's destination ("a.b.c.d:port", or an
// address alone): only 255.0.0.0/8 (less the broadcast address) and the three
// documentation networks are flagged; anything unparsable, local, private,
// public or IPv6 is not.
bool isFlaggedDestination(const QString &address);
