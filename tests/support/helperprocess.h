#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace halvane::test {

// One of the programs in HALVANE_TEST_HELPERS_DIR, which print "ready" once
// they are set up. Killed and reaped when this object goes.
class HelperProcess
{
public:
    HelperProcess(const QString &name, const QStringList &arguments);
    ~HelperProcess();
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    // True once the helper printed "ready"; false when it failed or timed out.
    bool waitReady(int timeoutMs = 30000);
    // True once the helper's next line is reply; false when it failed, timed
    // out or printed another line.
    bool waitLine(const QByteArray &reply, int timeoutMs = 30000);
    // Writes line and a line feed to the helper's standard input.
    bool send(const QByteArray &line);
    int pid() const { return int(process.processId()); }
    // What the helper wrote to its error stream, for failure messages.
    QString errorOutput();
    void kill();

private:
    QProcess process;
};

} // namespace halvane::test
