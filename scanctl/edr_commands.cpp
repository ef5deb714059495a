/*
 * Implements the two EDR subcommands. runEdrWatch builds an EdrMonitor, picks report-only or
 * auto-kill mode, connects each monitor signal to a direct-connection lambda that prints one
 * escaped line, and runs the event loop until a deadline timer ends it. runEdrTestChain needs no
 * kernel events: it feeds four synthetic BehaviorEvents for one unused pid straight into the
 * monitor's behavioral engine in AutoKill mode. It prints the running score after each event, and
 * it succeeds only if at least one mitigation was signalled.
 */
#include "commands.h"

#include "behavioralscoringengine.h"
#include "edrmonitor.h"
#include "procfs.h"
#include "textescape.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <csignal>
#include <malloc.h>

namespace {

// Pid the test chain uses when the caller passes a value below 1; runEdrTestChain still refuses it
// if a process holds it.
constexpr int DefaultSimulatedPid = 31337;

// QString::arg(double) with its defaults.
QString scoreText(double score)
{
    // Format 'g' with precision 6 picks fixed or exponent form, whichever is shorter, e.g. 100.0
    // prints as "100" and 12.5 as "12.5".
    return QString::number(score, 'g', 6);
}

QString mitigateLine(int pid, const QString &image, const QString &reason, bool success)
{
    // Shared by watch and testchain so both print mitigations the same way; one multi-argument
    // arg() keeps a "%1" inside the image or reason literal.
    return QStringLiteral("MITIGATE | pid=%1 image=%2 success=%3 reason=%4")
        .arg(QString::number(pid), escapeControlChars(image),
            success ? QStringLiteral("yes") : QStringLiteral("no"), escapeControlChars(reason));
}

bool processExists(int pid)
{
    // Signal 0 sends nothing and only probes the pid: success or EPERM (exists but not ours) both
    // mean it is taken; errno is read only when kill failed, thanks to the short-circuit.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

int runEdrWatch(int seconds, bool autoKill, bool reportOnly)
{
    EdrMonitor monitor;
    // Set counts, even empty: an operator exporting HALVANE_ENFORCE= means it.
    const bool enforce = !reportOnly && (autoKill || qEnvironmentVariableIsSet("HALVANE_ENFORCE"));
    // --report-only beats both --auto-kill and HALVANE_ENFORCE, e.g. "--auto-kill --report-only"
    // still only reports.
    monitor.setMitigationMode(
        enforce ? EdrMonitor::MitigationMode::AutoKill : EdrMonitor::MitigationMode::ReportOnly);

    // Each handler is a direct connection, so it runs in whichever thread emits instead of waiting
    // for this loop; the monitor is the context object, so the connections die with it.
    QObject::connect(
        &monitor, &EdrMonitor::eventIngested, &monitor,
        [](const BehaviorEvent &event) {
            qInfo().noquote() << QStringLiteral("EDR | %1 | score=%2")
                                     .arg(escapeControlChars(event.toString()),
                                         scoreText(event.score));
        },
        Qt::DirectConnection);
    QObject::connect(
        &monitor, &EdrMonitor::mitigated, &monitor,
        [](int pid, const QString &image, const QString &reason, bool success) {
            qInfo().noquote() << mitigateLine(pid, image, reason, success);
        },
        Qt::DirectConnection);
    // reportedOnly marks a kill the monitor would have made under AutoKill, while withheld below
    // marks one it declined; the two lines differ only in their suffix.
    QObject::connect(
        &monitor, &EdrMonitor::reportedOnly, &monitor,
        [](int pid, const QString &image, const QString &reason) {
            qInfo().noquote() << QStringLiteral("REPORT-ONLY | pid=%1 image=%2 reason=%3 "
                                                "(would have killed; use --auto-kill to act)")
                                     .arg(QString::number(pid), escapeControlChars(image),
                                         escapeControlChars(reason));
        },
        Qt::DirectConnection);
    QObject::connect(
        &monitor, &EdrMonitor::withheld, &monitor,
        [](int pid, const QString &image, const QString &reason) {
            qInfo().noquote() << QStringLiteral("REPORT-ONLY | pid=%1 image=%2 reason=%3 "
                                                "(not killed: no strong signal)")
                                     .arg(QString::number(pid), escapeControlChars(image),
                                         escapeControlChars(reason));
        },
        Qt::DirectConnection);
    // heuristicDecision is printed as SCORE-MITIGATE, separate from the mitigated signal's
    // MITIGATE line.
    QObject::connect(
        &monitor, &EdrMonitor::heuristicDecision, &monitor,
        [](int pid, const QString &image, const QString &reason) {
            qInfo().noquote() << QStringLiteral("SCORE-MITIGATE | pid=%1 image=%2 reason=%3")
                                     .arg(QString::number(pid), escapeControlChars(image),
                                         escapeControlChars(reason));
        },
        Qt::DirectConnection);

    qInfo().noquote() << QStringLiteral("EDR monitoring started for %1s... [%2]")
                             .arg(QString::number(seconds),
                                 enforce ? QStringLiteral("AUTO-KILL (enforcement)")
                                         : QStringLiteral("REPORT-ONLY (test mode)"));

    // Whatever file receives this command's lines is not an event source.
    monitor.addExcludedPath(procfs::selfFdLink(1));
    monitor.addExcludedPath(procfs::selfFdLink(2));

    // A QTimer interval ends at INT_MAX ms (24.8 days); longer windows re-arm
    // until the whole window has passed.
    const QDeadlineTimer window(qint64(seconds) * 1000, Qt::PreciseTimer);
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    const auto arm = [&timer, &window] {
        // The remaining time is clamped to 0..INT_MAX, e.g. a 30-day window (2,592,000,000 ms)
        // first arms for 2,147,483,647 ms, then re-arms for the remaining 444,516,353 ms.
        timer.start(int(qBound(qint64(0), window.remainingTime(), qint64(INT_MAX))));
    };
    QObject::connect(
        &timer, &QTimer::timeout, &timer,
        [&window, &arm] {
            // A capped interval times out before the deadline, so only an expired window ends
            // monitoring.
            if (!window.hasExpired()) {
                arm();
                return;
            }
            qInfo("EDR monitoring window finished.");
            // Makes the exec() at the end of runEdrWatch return 0.
            QCoreApplication::exit(0);
        },
        Qt::DirectConnection);
    // Arming only schedules the timer; it fires once exec() runs the loop.
    arm();

    monitor.start();
    // Loading the eBPF objects parses the kernel's type information into
    // several MiB of heap that is free again now: hand it back to the system.
    ::malloc_trim(0);
    // Blocks until the timeout handler exits the loop; monitor, window and timer live in this
    // frame, so they outlast every handler.
    return QCoreApplication::exec();
}

int runEdrTestChain(int pidArgument)
{
    EdrMonitor monitor;
    monitor.setMitigationMode(EdrMonitor::MitigationMode::AutoKill);

    // main passes the --seconds value here, or 0 when it does not parse; e.g. 0 selects
    // DefaultSimulatedPid, 4242 keeps 4242.
    const int pid = pidArgument >= 1 ? pidArgument : DefaultSimulatedPid;
    const auto refuse = [pid] {
        qCritical().noquote() << QStringLiteral("edr testchain: pid %1 belongs to a running "
                                                "process; choose a free pid with --seconds")
                                     .arg(pid);
        // Same failure code as a chain that drew no mitigation.
        return 1;
    };
    if (processExists(pid))
        return refuse();

    // No event loop runs here, so only mitigations emitted before the final count is read are
    // counted.
    int mitigations = 0;
    QObject::connect(
        &monitor, &EdrMonitor::mitigated, &monitor,
        [&mitigations](
            int mitigatedPid, const QString &image, const QString &reason, bool success) {
            qInfo().noquote() << mitigateLine(mitigatedPid, image, reason, success);
            ++mitigations;
        },
        Qt::DirectConnection);

    // Four steps of rising severity, each with its own score and the label printed after it; the
    // running score each yields comes from the engine's scoreFor.
    const struct
    {
        EventCategory category;
        EventSeverity severity;
        double score;
        const char *line;
    } chain[] = {
        { EventCategory::FileDrop, EventSeverity::Medium, 20, "after drop: score=%1" },
        { EventCategory::PersistenceInstall, EventSeverity::High, 35,
            "after persistence: score=%1" },
        { EventCategory::NetworkConnect, EventSeverity::Medium, 12, "after network: score=%1" },
        { EventCategory::RemoteThread, EventSeverity::High, 45, "after injection: score=%1" },
    };
    for (const auto &step : chain) {
        // The chain is killed in AutoKill mode: a process that took the pid
        // since the first check must never receive that kill.
        if (processExists(pid))
            return refuse();
        // Each event carries the current time, the chosen pid and a fixed image path, and goes to
        // the behavioral engine directly instead of coming from a probe.
        BehaviorEvent event;
        event.category = step.category;
        event.severity = step.severity;
        event.timestampMs = QDateTime::currentMSecsSinceEpoch();
        event.pid = pid;
        event.image = QStringLiteral("/tmp/payload");
        event.score = step.score;
        monitor.behavioralEngine()->ingest(event);
        // Each label holds one %1 for the running score; fromLatin1 fits because the labels are
        // plain ASCII.
        qInfo().noquote() << QString::fromLatin1(step.line).arg(
            scoreText(monitor.behavioralEngine()->scoreFor(pid)));
    }

    qInfo().noquote() << QStringLiteral("mitigations=%1").arg(mitigations);
    // Zero mitigations means the chain went uncaught, which fails the command.
    return mitigations >= 1 ? 0 : 1;
}
