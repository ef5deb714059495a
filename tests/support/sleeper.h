#pragma once

#include <QProcess>
#include <QString>

namespace halvane::test {

// A sleeping child that a kill may reach: its pid lies above the protected
// system range (1..1000), which a busy machine's wrapping pids do reach.
// Killed and reaped when this object goes.
class Sleeper
{
public:
    Sleeper() = default;
    ~Sleeper();
    Sleeper(const Sleeper &) = delete;
    Sleeper &operator=(const Sleeper &) = delete;

    // Starts program with the argument "300"; false when it cannot be started.
    // The pid may still lie in the system range when the counter would not
    // leave it: tests whose check depends on the range look at the pid.
    bool start(const QString &program);
    int pid() const { return int(process.processId()); }
    QProcess process;
};

} // namespace halvane::test
