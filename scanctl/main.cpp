/*
 * Parses scanctl's command line and dispatches to one function per command word, returning that
 * function's code as the process exit status. Arguments are decoded from raw argv bytes and
 * checked against a table of how many operands each command takes before they are read as command
 * and target. The report format and export path are resolved for persistence, and --seconds is
 * parsed for the edr subcommands, where watch is the default.
 */
#include "commands.h"

#include "pathcodec.h"
#include "textescape.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>

// Read by runScanDir to print every judged file, not only flagged or unreadable ones; set once
// before any command runs.
bool verboseOutput = false;

namespace {

// Grouped so main registers them in one call and queries each by member; options with a third
// argument take a value.
struct Options
{
    QCommandLineOption json { QStringLiteral("json"), QStringLiteral("Export results as JSON") };
    QCommandLineOption html { QStringLiteral("html"), QStringLiteral("Export results as HTML") };
    QCommandLineOption exportPath { QStringLiteral("export-path"),
        QStringLiteral("Output file path for the report"), QStringLiteral("path") };
    QCommandLineOption seconds { QStringLiteral("seconds"),
        QStringLiteral("EDR watch duration in seconds"), QStringLiteral("secs") };
    QCommandLineOption autoKill { QStringLiteral("auto-kill"),
        QStringLiteral("Auto-kill mode (default: report-only \u2014 never kills) ") };
    QCommandLineOption reportOnly { QStringLiteral("report-only"),
        QStringLiteral("Never kill (CI/tests: assert detections, keep simulators alive)") };
    QCommandLineOption daemon { QStringLiteral("daemon"),
        QStringLiteral(
            "Run as a headless production daemon (AutoKill, systemd watchdog, IPC socket)") };
    QCommandLineOption socketPath { QStringLiteral("socket-path"),
        QStringLiteral("Unix socket path for the headless daemon"), QStringLiteral("path") };
    QCommandLineOption verbose { QStringLiteral("verbose"),
        QStringLiteral("Print every scanned file") };
};

// Returns ExitFlagged, the same code the scan commands use for a missing path.
int usage(const char *line)
{
    qCritical().noquote() << line;
    return ExitFlagged;
}

// One row per command word: how many operands follow it and the usage line shown when more are
// given.
struct CommandForm
{
    const char *word;
    int operands; // after the command word
    const char *usage;
};

// Every command with the operands it takes; one given more refuses them
// all, since a word dropped silently may be the one file that mattered.
const CommandForm CommandForms[] = {
    { "scan-file", 1, "Usage: scanctl scan-file <file>" },
    { "scan-dir", 1, "Usage: scanctl scan-dir <directory>" },
    { "hash", 1, "Usage: scanctl hash <file>" },
    { "persistence", 0, "Usage: scanctl persistence [--json | --html] [--export-path <path>]" },
    { "edr", 1, "Usage: scanctl edr watch | edr testchain | edr daemon" },
};

// A usage error naming the operands beyond what the command takes, or 0.
int refuseExtraOperands(const QStringList &positional)
{
    // Only the row for the first positional counts, e.g. "hash a b" has 3 positionals against 1
    // operand, so "b" is named and the hash usage printed; positional must be non-empty, which
    // main ensures before calling.
    for (const CommandForm &form : CommandForms) {
        if (positional.constFirst() != QLatin1String(form.word)
            || positional.size() <= form.operands + 1)
            continue;
        QStringList extra;
        // Operands start after the command word, so index operands + 1 is the first surplus one.
        for (qsizetype i = form.operands + 1; i < positional.size(); ++i)
            extra << escapeControlChars(positional.at(i));
        qCritical().noquote() << QStringLiteral("Too many operands for %1: %2")
                                     .arg(QLatin1String(form.word), extra.join(QLatin1Char(' ')));
        return usage(form.usage);
    }
    // Also 0 for a word missing from the table; main's dispatch then shows help.
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // PCRE2's JIT would map writable and executable memory into us: the very
    // thing the process sweep and the /proc inspector look for.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QCoreApplication::setApplicationName(QStringLiteral("Halvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Halvane \u2014 offline security scanner CLI"));
    parser.addHelpOption();
    parser.addVersionOption();
    const Options o;
    parser.addOptions({ o.json, o.html, o.exportPath, o.seconds, o.autoKill, o.reportOnly, o.daemon,
        o.socketPath, o.verbose });
    parser.addPositionalArgument(QStringLiteral("command"),
        QStringLiteral("scan-file <file> | scan-dir <dir> | persistence | hash <file> | "
                       "edr watch | edr testchain | edr daemon"));
    parser.addPositionalArgument(
        QStringLiteral("target"), QStringLiteral("File or directory path"));
    // QCoreApplication::arguments() turns bytes that are not UTF-8 into U+FFFD:
    // a path given on the command line must reach the file it names.
    QStringList arguments;
    // argv[0] is kept because QCommandLineParser::process expects the program name first.
    for (int i = 0; i < argc; ++i)
        arguments << decodePath(QByteArrayView(argv[i]));
    parser.process(arguments);

    verboseOutput = parser.isSet(o.verbose);

    const QStringList positional = parser.positionalArguments();
    // showHelp prints help and exits the process with code 1, so nothing below runs without a
    // command.
    if (positional.isEmpty())
        parser.showHelp(1);
    // Checked before dispatch so a surplus word is refused even when the target itself is fine.
    if (const int refused = refuseExtraOperands(positional))
        return refused;
    const QString command = positional.at(0);
    // A missing target is empty, which each command below turns into its usage line.
    const QString target = positional.size() > 1 ? positional.at(1) : QString();

    QString reportFormat;
    // --json wins when both formats are given.
    if (parser.isSet(o.json))
        reportFormat = QStringLiteral("json");
    else if (parser.isSet(o.html))
        reportFormat = QStringLiteral("html");
    // With a format but no --export-path the report goes to halvane-report.json or .html in the
    // current directory; with no format the path goes unused.
    QString exportPath = parser.value(o.exportPath);
    if (!reportFormat.isEmpty() && exportPath.isEmpty())
        exportPath = QStringLiteral("halvane-report.%1").arg(reportFormat);

    if (command == QLatin1String("scan-file"))
        return target.isEmpty() ? usage("Usage: scanctl scan-file <file>") : runScanFile(target);
    if (command == QLatin1String("scan-dir"))
        return target.isEmpty() ? usage("Usage: scanctl scan-dir <directory>") : runScanDir(target);
    if (command == QLatin1String("persistence"))
        return runPersistenceCommand(reportFormat, exportPath);
    if (command == QLatin1String("hash"))
        return target.isEmpty() ? usage("Usage: scanctl hash <file>") : runHashCommand(target);
    // Any edr target other than daemon or testchain, empty included, runs watch.
    if (command == QLatin1String("edr")) {
        if (target == QLatin1String("daemon"))
            return runHeadlessDaemon(parser.value(o.socketPath));
        if (target == QLatin1String("testchain")) {
            bool ok = false;
            // For testchain, --seconds carries the pid; an absent or unparsable value becomes 0.
            const int n = parser.value(o.seconds).toInt(&ok, 10);
            return runEdrTestChain(ok ? n : 0);
        }
        // Watch lasts 30 seconds unless --seconds gives a whole number of at least 1; e.g. "0" or
        // "ten" is refused.
        int seconds = 30;
        const QString value = parser.value(o.seconds);
        if (!value.isEmpty()) {
            bool ok = false;
            seconds = value.toInt(&ok, 10);
            if (!ok || seconds < 1)
                return usage("Invalid --seconds value");
        }
        return runEdrWatch(seconds, parser.isSet(o.autoKill), parser.isSet(o.reportOnly));
    }
    // showHelp exits, so an unknown command word never falls off the end of main.
    parser.showHelp(1);
}
