/*
 * Builds the rows for the persistence sweep, which lists autostart entries, crontab lines and
 * shell profiles, each with a status, the program it runs, a pid and a short hash, and can export
 * a JSON or HTML report. Most rows start from withTool, which plants a script plus an autostart
 * entry that names it, so every run has one known suspicious line to match. The rows vary the
 * operands, the export options, hostile file names, a padded entry, a crontab that never finishes
 * and an overlong profile line. A failed export gives exit 3 after the results are printed.
 */
#include "cli.h"

#include <QCryptographicHash>
#include <QFile>

using halvane::test::CliCase;

// Every row plants its own autostart entry below {dir}, a temporary folder, so
// the verdict flags it and the exit code is 1 whatever else the machine runs.
// The machine's own /etc/xdg/autostart entries and processes also appear:
// rows match their own lines only, never totals.
HALVANE_CLI_ROWS(persistence)
{
    // Every planted program holds these same bytes, so the single short hash sha serves the tool,
    // odd and crontab rows alike.
    const QByteArray script = "#!/bin/sh\n";
    const QString sha = "a8076d3d28d21e02"; // first 16 digits of the script's SHA-256
    // The expected line has a two-space indent, the source in brackets and the desktop file's
    // name. Then come the resolved program path in parentheses, the status, pid -1 and the hash
    // prefix.
    const QString toolLine
        = "  [Autostart] tool.desktop ({dir}/home/bin/tool) status=suspicious pid=-1 sha=" + sha;
    // Each call returns a fresh case with the script and an entry whose Exec starts with
    // ~/bin/tool. The expected path shows ~ resolved under {dir}/home.
    auto withTool = [&](const QString &name) {
        return CliCase(name)
            .file("home/bin/tool", script)
            .file("home/.config/autostart/tool.desktop",
                "[Desktop Entry]\nExec=~/bin/tool --start\n");
    };

    QList<CliCase> rows;
    // Operands are refused before any sweep. Only the two error lines appear, and the usage line
    // names the export options.
    rows << withTool("extra words are refused and nothing is swept")
                .run({ "persistence", "extra", "words" })
                .exits(1)
                .errExactly({ "Too many operands for persistence: extra words",
                    "Usage: scanctl persistence [--json | --html] [--export-path <path>]" });
    // err() names lines that must appear, starting with an empty line before Results:. errLacks
    // rules out both export messages, since no format option is given.
    rows << withTool("lists a planted autostart entry")
                .run({ "persistence" })
                .exits(1)
                .err({ "", "Results:", toolLine })
                .errLacks("Forensic report")
                .errLacks("Export failed")
                // Our own process carries no writable+executable mapping.
                .errLacks(
                    QStringLiteral("[Process] scanctl (%1)").arg(QStringLiteral(SCANCTL_PATH)));
    // --export-path alone selects no format, so nothing is exported and neither success nor
    // failure is reported.
    rows << withTool("export path without a format writes nothing")
                .run({ "persistence", "--export-path", "{dir}/r.json" })
                .exits(1)
                .err({ "Results:", toolLine })
                .errLacks("Forensic report")
                .errLacks("Export failed");
    // With no path given, the report is written to halvane-report.json, a name relative to the
    // run's working folder.
    rows << withTool("json report at the default path")
                .run({ "persistence", "--json" })
                .exits(1)
                .err({ "Results:", toolLine, "Forensic report written to halvane-report.json" });
    // The path ends in .json and the message names it. The row checks the message only, not the
    // file's contents.
    rows << withTool("html report at a given path, json wins over html")
                .run({ "persistence", "--html", "--json", "--export-path", "{dir}/out.json" })
                .exits(1)
                .err({ toolLine, "Forensic report written to {dir}/out.json" });
    // createsFile and createsNoFile show that only the JSON default file is written, not the HTML
    // one as well.
    rows << withTool("json wins over html at the default path")
                .run({ "persistence", "--html", "--json" })
                .exits(1)
                .err({ toolLine, "Forensic report written to halvane-report.json" })
                .createsFile("halvane-report.json")
                .createsNoFile("halvane-report.html");
    rows << withTool("html report at a given path")
                .run({ "persistence", "--html", "--export-path", "{dir}/out.html" })
                .exits(1)
                .err({ toolLine, "Forensic report written to {dir}/out.html" });
    // The parent folder does not exist, so the open fails. The results still print first, and the
    // exit becomes 3 instead of 1.
    rows << withTool("export into a missing folder fails after the rows")
                .run({ "persistence", "--json", "--export-path", "{dir}/missing/r.json" })
                .exits(3)
                .err({ toolLine, "Export failed: Cannot open {dir}/missing/r.json for writing" })
                .errLacks("Forensic report written");
    // The symlink's target does not exist yet, and the export still refuses to open through it.
    // The row checks only the message and exit 3.
    rows << withTool("a link at the report path is refused")
                .before([](const QString &dir) { QFile::link(dir + "/victim", dir + "/r.html"); })
                .run({ "persistence", "--html", "--export-path", "{dir}/r.html" })
                .exits(3)
                .err({ "Export failed: Cannot open {dir}/r.html for writing" });
    // The desktop file's name holds %1 and a newline. The expected line keeps %1 and shows the
    // newline as \n, so no line can begin with forged.desktop. Exec names odd without a path, so
    // PATH is set to find it in {dir}/home/bin. Its hash equals sha because it holds the same
    // script.
    rows << CliCase("names keep percent signs and cannot forge lines")
                .file("home/bin/odd", script)
                .file("home/.config/autostart/a%1\nforged.desktop", "[Desktop Entry]\nExec=odd\n")
                .withEnv("PATH={dir}/home/bin:/usr/bin:/bin")
                .run({ "persistence" })
                .exits(1)
                .err({ "  [Autostart] a%1\\nforged.desktop ({dir}/home/bin/odd) "
                       "status=suspicious pid=-1 sha="
                    + sha })
                .errLacks("\nforged.desktop");
    // Padding and a decoy action group hide nothing: the launcher runs the
    // entry group's Exec, blanks and all.
    rows << CliCase("padded autostart entry behind a decoy action")
                .file("home/bin/tool", script)
                .file("home/.config/autostart/tool.desktop",
                    "[Desktop Entry]\n" + QByteArray("# pad\n").repeated(200000)
                        + "Exec = " + QByteArray(8192, ' ') + "~/bin/tool --start\n"
                        + "[Desktop Action decoy]\nExec=/bin/true\n")
                .run({ "persistence" })
                .exits(1)
                .err({ "Results:", toolLine })
                .errLacks("(/bin/true)")
                .errLacks("(/usr/bin/true)");
    // A listing that never ends is an entry that says so, not a silence.
    rows << withTool("crontab -l that never answers is listed")
                .file("fakebin/crontab",
                    "#!/bin/sh\necho \"@reboot $HOME/bin/tool\"\nexec sleep 30\n")
                .before([](const QString &dir) {
                    // The fake crontab gets owner read and execute bits so that it can run from
                    // PATH. It prints an @reboot line and then sleeps 30 s. The 3 s bound yields
                    // both the printed line and a note entry for the listing itself.
                    QFile::setPermissions(
                        dir + "/fakebin/crontab", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
                })
                .withEnv("PATH={dir}/fakebin:/usr/bin:/bin")
                .run({ "persistence" })
                .exits(1)
                .err({ "Results:",
                    "  [Crontab] @reboot {dir}/home/bin/tool ({dir}/home/bin/tool) "
                    "status=suspicious pid=-1 sha="
                        + sha,
                    "  [Crontab] crontab -l () status=suspicious pid=-1 sha=- note=not read in "
                    "full: no answer within 3 s" });
    // A line too long to read is listed as its file; the sweep goes on.
    const QByteArray profile = QByteArray(2 << 20, 'x') + "\n";
    // The expected hash is computed from the same bytes. 2 << 20 is 2,097,152 x characters plus a
    // newline, twice the 1 MiB line bound. The whole file is hashed and cut to 16 hex digits, as
    // with sha.
    const QString profileSha = QString::fromLatin1(
        QCryptographicHash::hash(profile, QCryptographicHash::Sha256).toHex().left(16));
    // The overlong line turns the profile itself into the entry, with a note. The --json export
    // with a path must still complete after it.
    rows << CliCase("a profile line beyond the bound lists the profile")
                .file("home/.bashrc", profile)
                .run({ "persistence", "--json", "--export-path", "{dir}/r.json" })
                .exits(1)
                .err({ "Results:",
                    "  [Shell Profile] .bashrc ({dir}/home/.bashrc) status=suspicious pid=-1 sha="
                        + profileSha + " note=not read in full: line longer than 1 MiB",
                    "Forensic report written to {dir}/r.json" });
    return rows;
}
