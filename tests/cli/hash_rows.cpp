/*
 * Builds the table of command-line rows for the hash command. Each CliCase lays out files or nodes
 * under {dir}, runs scanctl hash, and states the exit code and the exact stderr it expects. Exit 1
 * covers refused operands and missing paths. Exit 2 covers paths that exist but cannot be hashed.
 */
#include "cli.h"

#include <QFile>

#include <sys/stat.h>

using halvane::test::CliCase;

HALVANE_CLI_ROWS(hash)
{
    QList<CliCase> rows;
    // The digest goes to stderr and stdout stays empty. An empty file still yields a digest rather
    // than an error.
    rows << CliCase("empty file")
                .file("empty", QByteArray())
                .run({ "hash", "{dir}/empty" })
                .outExactly({})
                .errExactly({ "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" });
    // The operand is a bare name, so the row depends on the run's working folder holding the file
    // that .file() writes.
    rows << CliCase("relative path")
                .file("abc.txt", "abc")
                .run({ "hash", "abc.txt" })
                .errExactly({ "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" });
    // Every operand named is either hashed or refused, never dropped.
    rows << CliCase("extra operands are refused, nothing hashed")
                .file("abc.txt", "abc")
                .file("b.txt", "b")
                .run({ "hash", "abc.txt", "b.txt", "c\nd" })
                .exits(1)
                .errExactly(
                    { "Too many operands for hash: b.txt c\\nd", "Usage: scanctl hash <file>" });
    // What cannot be read says why, with the code every scan command gives.
    rows << CliCase("directory cannot be hashed")
                .run({ "hash", "{dir}" })
                .exits(2)
                .errExactly({ "Cannot hash {dir}: not a regular file (a folder)" });
    // The FIFO has no writer, so opening it would block. The timeout bounds a run that hangs,
    // while the row expects a refusal by node type.
    rows << CliCase("FIFO is not opened")
                .before([](const QString &dir) {
                    ::mkfifo(QFile::encodeName(dir + "/fifo").constData(), 0600);
                })
                .run({ "hash", "{dir}/fifo" })
                .timeout(60000)
                .exits(2)
                .errExactly({ "Cannot hash {dir}/fifo: not a regular file (a FIFO)" });
    // Reading /dev/zero never reaches an end, so the row expects a refusal by type before any
    // read.
    rows << CliCase("endless device is not read")
                .run({ "hash", "/dev/zero" })
                .timeout(60000)
                .exits(2)
                .errExactly({ "Cannot hash /dev/zero: not a regular file (a character device)" });
    // Mode 0 alone does not stop a root run. Dropping the override in the child makes the open
    // fail, and its error text ends the message.
    rows << CliCase("file it may not read")
                .file("secret.txt", "secret")
                .before([](const QString &dir) {
                    ::chmod(QFile::encodeName(dir + "/secret.txt").constData(), 0);
                })
                .inChild(halvane::test::dropFilePermissionOverride)
                .run({ "hash", "{dir}/secret.txt" })
                .exits(2)
                .errExactly({ "Cannot hash {dir}/secret.txt: Permission denied" });
    // A missing path gives exit 1 with its own wording, unlike the exit-2 cases above.
    rows << CliCase("missing file")
                .run({ "hash", "{dir}/missing" })
                .exits(1)
                .errExactly({ "File not found: {dir}/missing" });
    // QFile::link makes a symlink to a path that was never created, so following it fails exactly
    // as for a missing file.
    rows << CliCase("dangling link counts as missing")
                .before(
                    [](const QString &dir) { QFile::link(dir + "/nowhere", dir + "/dangling"); })
                .run({ "hash", "{dir}/dangling" })
                .exits(1)
                .errExactly({ "File not found: {dir}/dangling" });
    // No file is made. The row only checks that %1 in the path, a Qt arg placeholder, prints as
    // typed.
    rows << CliCase("percent in a name prints unchanged")
                .run({ "hash", "{dir}/100%1.txt" })
                .exits(1)
                .errExactly({ "File not found: {dir}/100%1.txt" });
    return rows;
}
