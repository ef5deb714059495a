/*
 * Flags paths under fixed system prefixes by a lower-cased prefix match, so "/USR/bin/x" counts
 * too.
 */
#include "systempath.h"

bool isSystemPath(const QString &path)
{
    static const char *const prefixes[]
        = { "/usr/", "/bin/", "/sbin/", "/lib", "/snap/", "/proc/", "/sys/" };
    const QString lower = path.toLower();
    for (const char *prefix : prefixes) {
        if (lower.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}
