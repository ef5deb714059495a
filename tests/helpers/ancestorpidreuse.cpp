// Runs as pid 1 of a fresh pid namespace (unshare --pid --fork --mount-proc)
// and shows whether the guard still protects an ancestor's pid once another
// process has taken it over. ns_last_pid steers which pid a fork gets, which
// is only harmless inside a namespace of our own.
//
// Chain: init (this) -> middle (pid Target) -> probe. The probe builds its
// ancestor set, middle exits, the probe forks a sleeper that gets pid Target.
// Output: one line per stage with the guard's reason for Target.
#include "protectedprocess.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int Target = 5000;

bool setNextPid(int pid)
{
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const QByteArray text = QByteArray::number(pid - 1);
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

void report(const char *stage)
{
    std::printf("%s: %s\n", stage, protectionReason(Target, QString()).toUtf8().constData());
    std::fflush(stdout);
}

int probe(int releaseMiddle)
{
    if (!isSessionAncestor(::getppid()))
        return 10;
    report("alive");
    // Let the middle process go and wait until init has reaped it.
    ::close(releaseMiddle);
    while (::getppid() == Target)
        ::usleep(10000);
    while (::kill(Target, 0) == 0)
        ::usleep(10000);
    report("ended");

    // Start times count in clock ticks: let a few pass so the newcomer's
    // start time cannot equal the old one.
    ::usleep(100000);
    if (!setNextPid(Target))
        return 11;
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::pause();
        ::_exit(0);
    }
    if (sleeper != Target) {
        std::printf("reused pid %d instead of %d\n", int(sleeper), Target);
        ::kill(sleeper, SIGKILL);
        return 12;
    }
    report("reused");
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    return 0;
}

} // namespace

int main()
{
    if (::getpid() != 1 || !setNextPid(Target)) {
        std::fprintf(stderr, "ancestorpidreuse: needs pid 1 of a fresh pid namespace\n");
        return 2;
    }
    int gate[2];
    if (::pipe(gate) != 0)
        return 2;
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(gate[0]);
            ::_exit(probe(gate[1]));
        }
        ::close(gate[1]);
        // Wait for the probe to release us; it already holds its ancestor set.
        char byte;
        while (::read(gate[0], &byte, 1) > 0) { }
        ::_exit(0);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // As init, reap everything; the probe's exit code is the result.
    int result = 3;
    for (;;) {
        int status = 0;
        const pid_t done = ::wait(&status);
        if (done < 0)
            break;
        if (done != middle && WIFEXITED(status))
            result = WEXITSTATUS(status);
    }
    return result;
}
