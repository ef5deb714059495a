#include "cli.h"

using halvane::test::CliCase;

HALVANE_CLI_ROWS(startup)
{
    const QString description = QStringLiteral("Halvane \u2014 offline security scanner CLI");
    QList<CliCase> rows;
    rows << CliCase("no arguments prints help and fails").exits(1).out({ description });
    rows << CliCase("help succeeds")
                .run({ "--help" })
                .out({ description,
                    "  --auto-kill           Auto-kill mode (default: report-only \u2014 never "
                    "kills) " });
    rows << CliCase("version wins over a command")
                .run({ "--version", "hash", "{dir}/missing" })
                .outExactly({ "Halvane 1.0.0" })
                .errExactly({});
    rows << CliCase("unknown option")
                .run({ "--bogus", "hash", "x" })
                .exits(1)
                .err({ "Halvane: Unknown option 'bogus'." });
    rows << CliCase("option without its value")
                .run({ "persistence", "--export-path" })
                .exits(1)
                .err({ "Halvane: Missing value after '--export-path'." });
    rows << CliCase("command words are case-sensitive")
                .run({ "Scan-File", "x" })
                .exits(1)
                .out({ description });
    rows << CliCase("daemon flag alone is no command")
                .run({ "--daemon" })
                .exits(1)
                .out({ description });

    const struct
    {
        const char *command;
        const char *usage;
    } usages[] = {
        { "scan-file", "Usage: scanctl scan-file <file>" },
        { "scan-dir", "Usage: scanctl scan-dir <directory>" },
        { "hash", "Usage: scanctl hash <file>" },
    };
    for (const auto &u : usages) {
        rows << CliCase(QStringLiteral("%1 without target").arg(QLatin1String(u.command)))
                    .run({ QLatin1String(u.command) })
                    .exits(1)
                    .outExactly({})
                    .errExactly({ QLatin1String(u.usage) });
    }
    for (const char *bad : { "0", "-5", "1.5", "abc", "2147483648" }) {
        rows << CliCase(QStringLiteral("watch refuses --seconds %1").arg(QLatin1String(bad)))
                    .run({ "edr", "watch", QStringLiteral("--seconds=%1").arg(QLatin1String(bad)) })
                    .exits(1)
                    .outExactly({})
                    .errExactly({ "Invalid --seconds value" });
    }
    return rows;
}
