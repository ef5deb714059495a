#pragma once

#include <QString>

namespace halvane::test {

// Sets or clears the immutable attribute (chattr +i / -i); needs root and a
// file system that supports it (ext4 /tmp here).
bool setImmutable(const QString &path, bool on);

} // namespace halvane::test
