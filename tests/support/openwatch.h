#pragma once

#include "uniquefd.h"

#include <QByteArray>
#include <QString>

namespace halvane::test {

// Notes the opens of a folder's entries (inotify IN_OPEN). Reaching a name
// with O_PATH is no open; opening a FIFO, even without blocking, is one.
class OpenWatch
{
public:
    explicit OpenWatch(const QString &folder);
    bool isValid() const { return bool(fd); }
    // Whether the named entry was opened since the watch began or the last call.
    bool sawOpenOf(const QByteArray &name);

private:
    UniqueFd fd;
};

} // namespace halvane::test
