/*
 * Watches one folder through a non-blocking inotify descriptor for IN_OPEN events, and reports
 * whether a given entry name was opened; when setup fails the descriptor is reset, which isValid
 * reports.
 */
#include "openwatch.h"

#include "pathcodec.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace halvane::test {

OpenWatch::OpenWatch(const QString &folder) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (fd && ::inotify_add_watch(fd.get(), encodePath(folder).constData(), IN_OPEN) < 0)
        fd.reset();
}

bool OpenWatch::sawOpenOf(const QByteArray &name)
{
    alignas(struct inotify_event) char buffer[4096];
    bool seen = false;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // Non-blocking, so read fails once the queue is drained; each call drains every queued
        // event, so the next call sees only newer opens.
        if (got <= 0)
            return seen;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            if ((event->mask & IN_OPEN) && event->len > 0 && name == event->name)
                seen = true;
            // Events vary in size: the fixed header plus len bytes of NUL-padded name.
            at += ssize_t(sizeof(struct inotify_event) + event->len);
        }
    }
}

} // namespace halvane::test
