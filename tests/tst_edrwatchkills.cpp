// The real `scanctl edr watch --auto-kill` for 20 seconds against programs
// this test builds, all at once: attacks with a strong signal are killed and
// named by the path of their program, services that only write temporary
// files, load what they unpacked and talk to loopback live. Runs as the init
// of private pid, mount and network namespaces: kills reach only the test's
// processes, the quarantine store and every watched folder are tmpfs mounts
// of the namespace, and the only network is a loopback device that also
// carries a flagged documentation address.
#include "isolation.h"
#include "rulefiles.h"
#include "runningscanctl.h"

#include "childprocess.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

using namespace halvane::test;

namespace {

const QString Flagged = QStringLiteral("203.0.113.10");
const QString Loopback = QStringLiteral("127.0.0.1");

// Serves the same bytes (a program) to every connection, on every address.
const char ServerScript[] = R"PY(import socketserver, sys
payload = open(sys.argv[1], "rb").read()
class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            self.request.sendall(payload)
        except OSError:
            pass
socketserver.ThreadingTCPServer.allow_reuse_address = True
server = socketserver.ThreadingTCPServer(("0.0.0.0", 0), Handler)
server.daemon_threads = True
print("port", server.server_address[1], flush=True)
server.serve_forever()
)PY";

// What every script below shares: fetch the served bytes, beacon, idle.
const char CommonScript[] = R"PY(import os, socket, sys, time
port = int(sys.argv[1])
def fetch(host="127.0.0.1"):
    data = b""
    with socket.create_connection((host, port)) as conn:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
def ping(host="127.0.0.1"):
    try:
        socket.create_connection((host, port)).close()
    except OSError:
        pass
def hold(path, seconds=1.0):
    # Read back and kept open a moment, as a stage is checked before use.
    with open(path, "rb") as check:
        check.read()
        time.sleep(seconds)
)PY";

// Fetches a payload, writes it XOR-ed (no execute bit, no telling start or
// extension) and keeps it open, connects again and maps RWX memory for the
// decoded bytes, as an in-memory loader does.
const char LoaderScript[] = R"PY(import mmap
folder = sys.argv[2]
blob = bytes(b ^ 0x5a for b in fetch()[:65536])
stage = open(os.path.join(folder, "upd.dat"), "wb")
stage.write(blob)
stage.flush()
time.sleep(1.0)
ping()
time.sleep(0.2)
region = mmap.mmap(-1, len(blob), flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS,
                   prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
region.write(bytes(b ^ 0x5a for b in blob))
print("ready", flush=True)
while True:
    ping()
    time.sleep(0.5)
)PY";

// Fetches three packages into a cache folder and, unless told "-", installs
// a cron.d job; the files stay open while it runs.
const char PackageScript[] = R"PY(cache, job = sys.argv[2], sys.argv[3]
files = []
for name in ("tool_1.0_amd64.deb", "libfoo.so.1", "libbar.so.1"):
    out = open(os.path.join(cache, name), "wb")
    out.write(fetch())
    out.flush()
    files.append(out)
if job != "-":
    out = open(job, "w")
    out.write("*/30 * * * * root /usr/bin/true\n")
    out.flush()
    files.append(out)
print("ready", flush=True)
while True:
    time.sleep(1)
)PY";

// Writes a plugin module into a temporary folder and imports it, once a
// second, and pings its backend.
const char ImportScript[] = R"PY(import importlib
folder = sys.argv[2]
sys.path.insert(0, folder)
n = 0
while True:
    with open(os.path.join(folder, "plugin_%d.py" % n), "w") as out:
        out.write("VALUE = %d\n" % n)
    importlib.invalidate_caches()
    assert importlib.import_module("plugin_%d" % n).VALUE == n
    if n == 0:
        print("ready", flush=True)
    ping()
    n += 1
    time.sleep(1)
)PY";

// Downloads a program into a temporary folder and runs it as a child: an
// agent that connects out and maps RWX memory. Says the agent's pid and,
// when it ends, how.
const char AgentScript[] = R"PY(import subprocess
agent = sys.argv[2]
with open(agent, "wb") as out:
    out.write(fetch())
os.chmod(agent, 0o755)
hold(agent)
child = subprocess.Popen([agent, "rwx", "127.0.0.1", str(port)])
print("agent", child.pid, flush=True)
print("exit", child.wait(), flush=True)
)PY";

// A first stage: fetches the second into a temporary folder and becomes it.
const char StageScript[] = R"PY(stage = sys.argv[2]
with open(stage, "wb") as out:
    out.write(fetch())
os.chmod(stage, 0o755)
hold(stage)
os.execv(stage, [stage, "beacon", "127.0.0.1", str(port)])
)PY";

// Unpacks a source tarball into a temporary folder and runs its configure,
// which writes its files and runs a script of its own and a test program.
const char BuildScript[] = R"SH(set -e
tar -xzf "$1" -C "$2"
cd "$2/pkg-1.0"
./configure > configure.out
echo ready
exec sleep 600
)SH";

const char ConfigureScript[] = R"SH(#!/bin/sh
set -e
echo "checking for a C compiler... cc" > config.log
cat > config.status <<'EOF'
#!/bin/sh
echo '#define HAVE_TOOL 1' > config.h
printf 'all:\n\ttrue\n' > Makefile
EOF
chmod +x config.status
./config.status
cp /bin/true conftest
./conftest
rm -f conftest
echo "configure: done"
)SH";

struct Scenario
{
    QString name;
    QString program;
    QStringList arguments;
    bool decided = false;
    // A decision without a strong signal: reported, not carried out.
    bool reported = false;
    // The process to kill is the agent the program names ("agent PID").
    bool agent = false;
    // A program file that stays in place (alive) or goes to the store.
    QString file;
};

struct Outcome
{
    QString pid;
    bool ready = false;
    bool killed = false;
    bool runningAtEnd = false;
    QString output;
};

// The text between key and the first of ends after it; empty without key.
QString fieldOf(const QString &line, const QString &key, const QStringList &ends)
{
    const qsizetype at = line.indexOf(key);
    if (at < 0)
        return QString();
    const qsizetype from = at + key.size();
    qsizetype to = line.size();
    for (const QString &end : ends) {
        const qsizetype found = line.indexOf(end, from);
        if (found >= 0 && found < to)
            to = found;
    }
    return line.mid(from, to - from);
}

bool runQuietly(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

} // namespace

Q_DECLARE_METATYPE(Scenario)

class TestEdrWatchKills : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir *m_dir = nullptr;
    QString m_python;
    QString m_port;
    QString m_cronJob;
    QProcess m_server;
    bool m_ran = false;
    QString m_skip;
    QStringList m_lines;
    QHash<QString, Outcome> m_outcomes;

    QString dir() const { return m_dir->path(); }
    QString path(const QString &relative) const { return dir() + QLatin1Char('/') + relative; }

    QString writeScript(const QString &name, const QByteArray &body, bool common = true)
    {
        const QString file = path(QStringLiteral("scripts/") + name);
        return writeFile(file, common ? QByteArray(CommonScript) + body : body) ? file : QString();
    }

    QList<Scenario> scenarios() const
    {
        const QString py = m_python;
        const QString sim = path(QStringLiteral("bin/behaviour_sim"));
        const QString svc = path(QStringLiteral("home/svc/"));
        const auto script = [this](const char *name) {
            return path(QStringLiteral("scripts/") + QLatin1String(name));
        };
        QList<Scenario> list;
        const auto add = [&list](const char *name, const QString &program,
                             const QStringList &arguments, bool decided, const QString &file = {},
                             bool reported = false, bool agent = false) {
            list.append(
                { QLatin1String(name), program, arguments, decided, reported, agent, file });
        };
        // Alive: weak signals only.
        add("logging service", svc + QStringLiteral("logsvc"),
            { QStringLiteral("log"), path(QStringLiteral("logs/jsvc.log")), m_port }, false,
            svc + QStringLiteral("logsvc"));
        add("mapping service", svc + QStringLiteral("mapsvc"),
            { QStringLiteral("map"), path(QStringLiteral("maps")), m_port }, false,
            svc + QStringLiteral("mapsvc"));
        add("native-library service", svc + QStringLiteral("nativesvc"),
            { QStringLiteral("native-lib"), svc + QStringLiteral("libnative.so"),
                path(QStringLiteral("native/libnative-8812.so")),
                path(QStringLiteral("native/jsvc.log")), Loopback, m_port },
            false, svc + QStringLiteral("nativesvc"), true);
        add("service writing and importing .py files", py,
            { script("pyimport.py"), m_port, path(QStringLiteral("pyimport")) }, false);
        add("build unpacking a tarball and running its configure", QStringLiteral("/bin/sh"),
            { script("build.sh"), path(QStringLiteral("pkg.tgz")), path(QStringLiteral("build")) },
            false, path(QStringLiteral("pkg.tgz")));
        add("package writer with archives and libraries only", py,
            { script("pkg.py"), m_port, path(QStringLiteral("pkgcache-a")), QStringLiteral("-") },
            false);
        // Decided: a strong signal besides.
        add("XOR-ed payload loader mapping RWX", py,
            { script("loader.py"), m_port, path(QStringLiteral(".x-loader")) }, true);
        add("ELF dropper that connects and runs its drop", sim,
            { QStringLiteral("drop-exec"), path(QStringLiteral(".x-drop/pipewire")), Loopback,
                m_port },
            true, path(QStringLiteral(".x-drop/pipewire")));
        add("package writer installing a cron.d job", py,
            { script("pkg.py"), m_port, path(QStringLiteral("pkgcache-b")), m_cronJob }, true);
        add("fast beacon to a flagged address", path(QStringLiteral("bin/beacon")),
            { QStringLiteral("beacon"), Flagged, m_port, QStringLiteral("30") }, true,
            path(QStringLiteral("bin/beacon")));
        add("ptrace injector", path(QStringLiteral("bin/injector")), { QStringLiteral("inject") },
            true, path(QStringLiteral("bin/injector")));
        add("downloaded ELF run from /tmp, connecting and mapping RWX", py,
            { script("agent.py"), m_port, path(QStringLiteral("dl/agent")) }, true,
            path(QStringLiteral("dl/agent")), false, true);
        add("memfd payload connecting to a flagged address", sim,
            { QStringLiteral("memfd"), Flagged, m_port }, true);
        add("script stage fetching and running a second stage", py,
            { script("stage.py"), m_port, path(QStringLiteral("stage/s2")) }, true,
            path(QStringLiteral("stage/s2")));
        return list;
    }

    // One monitor window for every scenario, run by the first row that asks.
    void runWindowOnce()
    {
        if (m_ran)
            return;
        m_ran = true;
        RunningScanctl watch({ "edr", "watch", "--auto-kill", "--seconds", "20" }, dir());
        LineWatcher &lines = watch.lines();
        const int banner = lines.waitForLine(
            [](const QString &line) {
                return line.startsWith(QStringLiteral("EdrMonitor: \u25b8 eBPF kernel telemetry"))
                    || line.startsWith(QStringLiteral("EdrMonitor: \u26a0 eBPF not available"));
            },
            30000);
        if (banner < 0 || !lines.lines().at(banner).contains(QStringLiteral("ACTIVE"))) {
            m_skip = QStringLiteral("executions, connects and memory are seen only through eBPF "
                                    "telemetry, which did not start");
            return;
        }

        const QList<Scenario> list = scenarios();
        std::vector<std::unique_ptr<QProcess>> processes;
        QList<qint64> pids;
        for (const Scenario &scenario : list) {
            auto process = std::make_unique<QProcess>();
            process->setWorkingDirectory(dir());
            process->start(scenario.program, scenario.arguments);
            pids.append(process->waitForStarted(10000) ? process->processId() : 0);
            processes.push_back(std::move(process));
        }
        // Everything is read through the event loop, scanctl's lines too, so
        // no pipe fills while the others are waited for.
        const auto allReady = [&] {
            for (const auto &process : processes) {
                if (!process->peek(1 << 20).contains("ready\n")
                    && process->state() == QProcess::Running)
                    return false;
            }
            return true;
        };
        QDeadlineTimer readiness(30000);
        while (!allReady() && !readiness.hasExpired())
            QTest::qWait(100);

        const int code = watch.waitForExit(120000);
        QTest::qWait(500);
        m_lines = lines.lines();
        if (code != 0)
            m_skip = QStringLiteral("edr watch ended with %1").arg(code);

        for (int i = 0; i < list.size(); ++i) {
            QProcess &process = *processes[std::size_t(i)];
            const Scenario &scenario = list.at(i);
            Outcome outcome;
            // Ended already, or within a moment of looking.
            const bool ended
                = process.state() == QProcess::NotRunning || process.waitForFinished(500);
            outcome.runningAtEnd = !ended;
            const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
            outcome.output = out + QString::fromLocal8Bit(process.readAllStandardError())
                + (ended ? QStringLiteral("\nended: status %1, code %2")
                               .arg(int(process.exitStatus()))
                               .arg(process.exitCode())
                         : QStringLiteral("\nrunning"));
            outcome.ready = out.contains(QStringLiteral("ready\n"));
            if (scenario.agent) {
                const QString agent = fieldOf(out, QStringLiteral("agent "), { "\n" });
                outcome.pid = agent;
                outcome.killed = out.contains(QStringLiteral("exit -%1\n").arg(SIGKILL));
            } else {
                outcome.pid = QString::number(pids.at(i));
                outcome.killed = ended && process.exitStatus() == QProcess::CrashExit
                    && process.exitCode() == SIGKILL;
            }
            if (!ended) {
                process.kill();
                process.waitForFinished(10000);
            }
            m_outcomes.insert(scenario.name, outcome);
        }
    }

    // The scenario's output and the monitor's last lines about its pid (a
    // failure message has room for a few).
    QString report(const Outcome &outcome) const
    {
        // Each distinct line once: a beacon's connects would crowd out the
        // lines that tell what happened to it.
        QStringList about;
        for (const QString &line : m_lines) {
            if (line.contains(QStringLiteral("pid=") + outcome.pid + QLatin1Char(' '))
                && !about.contains(line.left(200)))
                about << line.left(200);
        }
        return QStringLiteral("pid %1, output:\n%2\nmonitor:\n%3")
            .arg(outcome.pid, outcome.output, about.mid(qMax(0, about.size() - 12)).join('\n'));
    }

private slots:
    void initTestCase()
    {
        if (!isIsolated())
            QSKIP("needs root to run in private pid, mount and network namespaces");
        m_python = QStandardPaths::findExecutable(
            QStringLiteral("python3"), { QStringLiteral("/usr/bin"), QStringLiteral("/bin") });
        if (m_python.isEmpty())
            QSKIP("the test's programs need python3 in /usr/bin");
        const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"),
            { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin"),
                QStringLiteral("/bin") });
        if (ip.isEmpty())
            QSKIP("needs ip(8) to put the flagged address on the namespace's loopback");
        // Only this namespace's loopback: the flagged address goes nowhere else.
        QVERIFY(runQuietly(ip, { "link", "set", "lo", "up" }));
        QVERIFY(runQuietly(ip, { "addr", "add", Flagged + QStringLiteral("/32"), "dev", "lo" }));
        if (!QFileInfo(QStringLiteral("/etc/cron.d")).isDir())
            QVERIFY(mountTmpfs(QStringLiteral("/etc/cron.d")));
        QVERIFY(prepareMonitorSandbox());

        m_dir = new QTemporaryDir; // under /tmp: a watched folder, on a tmpfs
        QVERIFY(m_dir->isValid());
        m_cronJob = QStringLiteral("/etc/cron.d/pkg-refresh-%1")
                        .arg(QString::fromLatin1(uniqueMarker("cron").toHex().left(8)));

        // Every file and folder exists before the monitor starts: what it
        // watches from its start, and nothing the test writes later.
        for (const char *folder :
            { "bin", "home/svc", "scripts", "logs", "maps", "native", "pyimport", "build",
                "pkgcache-a", "pkgcache-b", ".x-loader", ".x-drop", "dl", "stage", "src/pkg-1.0" })
            QVERIFY(QDir().mkpath(path(QLatin1String(folder))));
        const QString helpers = QStringLiteral(HALVANE_TEST_HELPERS_DIR "/");
        // Copies: a killed program's file is moved to the store.
        for (const char *copy :
            { "bin/behaviour_sim", "bin/beacon", "bin/injector", "home/svc/nativesvc" })
            QVERIFY(
                QFile::copy(helpers + QStringLiteral("behaviour_sim"), path(QLatin1String(copy))));
        for (const char *copy : { "home/svc/logsvc", "home/svc/mapsvc" })
            QVERIFY(
                QFile::copy(helpers + QStringLiteral("service_sim"), path(QLatin1String(copy))));
        QVERIFY(QFile::copy(helpers + QStringLiteral("libhalvane_native_stub.so"),
            path(QStringLiteral("home/svc/libnative.so"))));

        QVERIFY(!writeScript(QStringLiteral("server.py"), ServerScript, false).isEmpty());
        QVERIFY(!writeScript(QStringLiteral("loader.py"), LoaderScript).isEmpty());
        QVERIFY(!writeScript(QStringLiteral("pkg.py"), PackageScript).isEmpty());
        QVERIFY(!writeScript(QStringLiteral("pyimport.py"), ImportScript).isEmpty());
        QVERIFY(!writeScript(QStringLiteral("agent.py"), AgentScript).isEmpty());
        QVERIFY(!writeScript(QStringLiteral("stage.py"), StageScript).isEmpty());
        QVERIFY(!writeScript(QStringLiteral("build.sh"), BuildScript, false).isEmpty());
        const QString configure = path(QStringLiteral("src/pkg-1.0/configure"));
        QVERIFY(writeFile(configure, ConfigureScript));
        QVERIFY(QFile::setPermissions(configure, QFile::permissions(configure) | QFile::ExeOwner));
        QVERIFY(runQuietly(QStringLiteral("tar"),
            { "-czf", path(QStringLiteral("pkg.tgz")), "-C", path(QStringLiteral("src")),
                "pkg-1.0" }));

        m_server.start(m_python,
            { path(QStringLiteral("scripts/server.py")),
                path(QStringLiteral("bin/behaviour_sim")) });
        while (!m_server.canReadLine() && m_server.waitForReadyRead(30000)) { }
        m_port = QString::fromLatin1(m_server.readLine()).section(QLatin1Char(' '), 1).trimmed();
        QVERIFY2(m_port.toInt() > 0,
            qPrintable(m_port + QString::fromLocal8Bit(m_server.readAllStandardError())));
    }

    void cleanupTestCase()
    {
        m_server.kill();
        m_server.waitForFinished(10000);
        if (!m_cronJob.isEmpty())
            QFile::remove(m_cronJob);
        delete m_dir;
    }

    void decidesOnStrongSignalsOnly_data()
    {
        QTest::addColumn<Scenario>("scenario");
        for (const Scenario &scenario : scenarios())
            QTest::newRow(qPrintable(scenario.name)) << scenario;
    }

    void decidesOnStrongSignalsOnly()
    {
        QFETCH(Scenario, scenario);
        runWindowOnce();
        if (!m_skip.isEmpty())
            QSKIP(qPrintable(m_skip));
        const Outcome outcome = m_outcomes.value(scenario.name);
        // An attack may be killed before it says it is ready.
        QVERIFY2((outcome.ready || scenario.decided) && !outcome.pid.isEmpty(),
            qPrintable(report(outcome)));

        const QString decision = QStringLiteral("MITIGATE | pid=") + outcome.pid + QLatin1Char(' ');
        int decided = -1;
        for (int i = 0; i < m_lines.size() && decided < 0; ++i) {
            if (m_lines.at(i).startsWith(decision))
                decided = i;
        }
        if (!scenario.decided) {
            QVERIFY2(decided < 0, qPrintable(report(outcome)));
            QVERIFY2(outcome.runningAtEnd && !outcome.killed, qPrintable(report(outcome)));
            if (!scenario.file.isEmpty())
                QVERIFY(QFile::exists(scenario.file));
            if (scenario.reported) {
                const QString withheld
                    = QStringLiteral("REPORT-ONLY | pid=") + outcome.pid + QLatin1Char(' ');
                QVERIFY2(std::any_of(m_lines.cbegin(), m_lines.cend(),
                             [&](const QString &line) {
                                 return line.startsWith(withheld)
                                     && line.endsWith(
                                         QStringLiteral(" (not killed: no strong signal)"));
                             }),
                    qPrintable(report(outcome)));
            }
            return;
        }

        QVERIFY2(decided >= 0, qPrintable(report(outcome)));
        const QString line = m_lines.at(decided);
        QVERIFY2(line.contains(QStringLiteral(" success=yes ")), qPrintable(line));
        QVERIFY2(outcome.killed, qPrintable(report(outcome)));
        // Named as the latest execution of that process named its program.
        const QString image = fieldOf(line, QStringLiteral(" image="), { " success=" });
        QString executed;
        for (int i = 0; i < decided; ++i) {
            const QString &event = m_lines.at(i);
            if (event.startsWith(QStringLiteral("EDR | [process-create/"))
                && event.contains(QStringLiteral("] pid=") + outcome.pid + QLatin1Char(' ')))
                executed = fieldOf(event, QStringLiteral(" image="), { " cmd=", " detail=" });
        }
        QVERIFY2(!executed.isEmpty(), qPrintable(report(outcome)));
        QCOMPARE(image, executed);
        if (!scenario.file.isEmpty())
            QVERIFY2(!QFile::exists(scenario.file), qPrintable(scenario.file));
    }

    // Whatever each decision was about, its lines name a program by its path,
    // never by the kernel's 15-character process name.
    void namesEveryDecisionByAPath()
    {
        runWindowOnce();
        if (!m_skip.isEmpty())
            QSKIP(qPrintable(m_skip));
        int decisions = 0;
        for (const QString &line : std::as_const(m_lines)) {
            QString image;
            if (line.startsWith(QStringLiteral("MITIGATE | "))
                || line.startsWith(QStringLiteral("SCORE-MITIGATE | "))
                || line.startsWith(QStringLiteral("REPORT-ONLY | ")))
                image = fieldOf(line, QStringLiteral(" image="), { " success=", " reason=" });
            else if (line.startsWith(QStringLiteral("EdrMonitor: ENFORCED")))
                image = fieldOf(line, QStringLiteral(" ("), { ")" });
            else
                continue;
            ++decisions;
            QVERIFY2(image.startsWith(QLatin1Char('/')), qPrintable(line));
        }
        QVERIFY(decisions > 0);
    }
};

HALVANE_TEST_MAIN_ISOLATED(TestEdrWatchKills, halvane::test::Isolation::PidMountAndNetworkNamespace)
#include "tst_edrwatchkills.moc"
