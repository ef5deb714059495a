#include "cli.h"

#include <QFile>

using halvane::test::CliCase;

// This table runs outside any namespace: a row that starts the sensors (a
// watch or a daemon, even one expected to stop early) is sandboxed. The
// enforcing paths are covered by tst_edrwatch and tst_daemon.
HALVANE_CLI_ROWS(edr)
{
    QList<CliCase> rows;
    // The testchain's pids must be free: in the sandbox's own pid namespace
    // they are, whatever the machine runs meanwhile.
    rows << CliCase("testchain reaches two mitigations")
                .sandboxed()
                .run({ "edr", "testchain" })
                .err({ "after drop: score=20",
                    "MITIGATE | pid=31337 image=/tmp/payload success=no reason=Behavioral "
                    "kill-chain detected",
                    "mitigations=2" })
                .outExactly({});
    rows << CliCase("testchain refuses a running process's pid")
                .run({ "edr", "testchain", "--seconds=1" })
                .exits(1)
                .errExactly({ "edr testchain: pid 1 belongs to a running process; choose a "
                              "free pid with --seconds" });
    const QString blocked
        = QStringLiteral("EdrMonitor: BLOCKED mitigation of protected process "
                         "pid=999 (/tmp/payload) \u2014 system pid (\u2264 1000)");
    rows << CliCase("testchain with a free system pid is blocked twice")
                .sandboxed()
                .run({ "edr", "testchain", "--seconds=999" })
                .err({ blocked,
                    "MITIGATE | pid=999 image=/tmp/payload success=no reason=Behavioral "
                    "kill-chain detected",
                    blocked, "mitigations=2" });
    // Sandboxed all the same: a build that ignored the word would start a watch.
    rows << CliCase("edr refuses words after its command and starts nothing")
                .sandboxed()
                .run({ "edr", "watch", "--seconds=1", "extra" })
                .exits(1)
                .outExactly({})
                .errExactly({ "Too many operands for edr: extra",
                    "Usage: scanctl edr watch | edr testchain | edr daemon" });
    rows << CliCase("watch with both mode options only reports")
                .sandboxed()
                .run({ "edr", "watch", "--seconds=1", "--auto-kill", "--report-only" })
                .err({ "EDR monitoring started for 1s... [REPORT-ONLY (test mode)]",
                    "EDR monitoring window finished." })
                .errLacks("AUTO-KILL")
                .outExactly({});
    rows << CliCase("daemon leaves a regular file at its socket path")
                .sandboxed()
                .file("taken.sock", "not a socket\n")
                .run({ "edr", "daemon", "--socket-path", "{dir}/taken.sock" })
                .exits(1)
                .errExactly({ "halvane-core: cannot listen {dir}/taken.sock "
                              "QLocalServer::listen: Address in use" });
    return rows;
}
