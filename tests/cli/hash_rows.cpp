#include "cli.h"

#include <QFile>

using halvane::test::CliCase;

HALVANE_CLI_ROWS(hash)
{
    QList<CliCase> rows;
    rows << CliCase("empty file")
                .file("empty", QByteArray())
                .run({ "hash", "{dir}/empty" })
                .outExactly({})
                .errExactly({ "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" });
    rows << CliCase("relative path, extra positional ignored")
                .file("abc.txt", "abc")
                .run({ "hash", "abc.txt", "ignored" })
                .errExactly({ "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" });
    rows << CliCase("directory gives an empty line")
                .run({ "hash", "{dir}" })
                .errExactly({ QString() });
    rows << CliCase("missing file")
                .run({ "hash", "{dir}/missing" })
                .exits(1)
                .errExactly({ "File not found: {dir}/missing" });
    rows << CliCase("dangling link counts as missing")
                .before(
                    [](const QString &dir) { QFile::link(dir + "/nowhere", dir + "/dangling"); })
                .run({ "hash", "{dir}/dangling" })
                .exits(1)
                .errExactly({ "File not found: {dir}/dangling" });
    rows << CliCase("percent in a name prints unchanged")
                .run({ "hash", "{dir}/100%1.txt" })
                .exits(1)
                .errExactly({ "File not found: {dir}/100%1.txt" });
    return rows;
}
