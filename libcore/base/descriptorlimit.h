#pragma once

#include <QtGlobal>

// Raises the soft limit on open descriptors towards wanted, never above the
// hard limit and never lowering it. Returns the soft limit in force after.
// The monitor holds a descriptor per process it keeps guard answers for, and
// the usual soft limit of 1,024 is there for select(), which nothing here uses.
quint64 raiseDescriptorLimit(quint64 wanted);

// The soft limit on open descriptors now; the largest value when unlimited or
// unknown.
quint64 descriptorLimit();
