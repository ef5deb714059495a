/*
 * Keeps the table of CLI rows and runs the real scanctl for one row, with a controlled environment
 * and working folder and an optional step between fork and exec. Each tests/cli file adds its rows
 * once through registerCliRows, and registeredCliRows hands back a copy. runScanctl expands
 * "{dir}" in every argument and uses the environment from scanctlEnvironment. It goes through the
 * execbytes helper with hex arguments when any argument holds bytes that are not UTF-8. Two
 * helpers take away root's file-permission override: one for the program a child runs, one for the
 * calling thread while an object lives.
 */
#include "cli.h"

#include "hostilenames.h"
#include "pathcodec.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvane::test {

namespace {
// A function-local static is built on first use, so rows registered from other files' static
// initialisers never meet an unconstructed list.
QList<QPair<QString, CliRowsFactory>> &registry()
{
    static QList<QPair<QString, CliRowsFactory>> rows;
    return rows;
}
} // namespace

bool registerCliRows(const char *family, CliRowsFactory factory)
{
    registry().append({ QString::fromLatin1(family), std::move(factory) });
    // The result exists only so the macro can store it in a static bool, which makes this call run
    // at static initialisation.
    return true;
}

QList<QPair<QString, CliRowsFactory>> registeredCliRows()
{
    return registry();
}

QString expandDir(QString text, const QString &dir)
{
    return text.replace(QLatin1String("{dir}"), dir);
}

QProcessEnvironment scanctlEnvironment(const QString &dir, const QStringList &env)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // keys() is a copy, so removing entries inside the loop is allowed.
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("HALVANE_")) || name.startsWith(QLatin1String("XDG_"))
            || name == QLatin1String("NOTIFY_SOCKET") || name == QLatin1String("QT_MESSAGE_PATTERN")
            || name == QLatin1String("QT_LOGGING_RULES"))
            environment.remove(name);
    }
    // Only home is created; xdg-data and xdg-dirs are left for the row to make.
    QDir(dir).mkpath(QStringLiteral("home"));
    environment.insert(QStringLiteral("HOME"), dir + QStringLiteral("/home"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir + QStringLiteral("/xdg-data"));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), dir + QStringLiteral("/xdg-dirs"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/home/.config"));
    // Applied after the defaults, so a row can override HOME or an XDG folder; for example
    // "HOME={dir}/h" with dir /t gives HOME=/t/h. An entry without '=' or with an empty name (eq
    // <= 0) is skipped.
    for (const QString &assignment : env) {
        const QString expanded = expandDir(assignment, dir);
        const int eq = expanded.indexOf(QLatin1Char('='));
        if (eq > 0)
            environment.insert(expanded.left(eq), expanded.mid(eq + 1));
    }
    return environment;
}

void dropFilePermissionOverride()
{
    if (::geteuid() != 0)
        return;
    // Dropped from the bounding set, they are not in what root's next
    // program is given.
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
}

namespace {

// Both capabilities are below 32, so their bits lie in the first data word.
constexpr quint32 OverrideBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool setEffectiveOverride(bool on)
{
    // Version 3 uses two data words; pid 0 means the calling thread.
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // Turning on restores only bits still permitted; turning off leaves the permitted set alone,
    // so the destructor can raise them again.
    data[0].effective = on ? data[0].effective | (data[0].permitted & OverrideBits)
                           : data[0].effective & ~OverrideBits;
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace

FileModesBindThisThread::FileModesBindThisThread()
{
    // Records success, so the destructor restores only what was actually dropped.
    m_dropped = ::geteuid() == 0 && setEffectiveOverride(false);
}

FileModesBindThisThread::~FileModesBindThisThread()
{
    if (m_dropped)
        setEffectiveOverride(true);
}

CliResult runScanctl(const QStringList &args, const QString &dir, const QStringList &env,
    int timeoutMs, const std::function<void()> &childSetup)
{
    QProcess process;
    if (childSetup)
        process.setChildProcessModifier(childSetup);
    process.setProcessEnvironment(scanctlEnvironment(dir, env));
    process.setWorkingDirectory(dir);
    QStringList expandedArgs;
    bool needsBytes = false;
    for (const QString &a : args) {
        expandedArgs << expandDir(a, dir);
        needsBytes = needsBytes || encodePath(expandedArgs.last()) != expandedArgs.last().toUtf8();
    }
    if (needsBytes) {
        // QProcess would re-encode a byte that is not UTF-8 as U+FFFD.
        QStringList hex { hexArgument(QStringLiteral(SCANCTL_PATH)) };
        for (const QString &a : std::as_const(expandedArgs))
            hex << hexArgument(a);
        process.start(QStringLiteral(HALVANE_TEST_HELPERS_DIR "/execbytes"), hex);
    } else {
        process.start(QStringLiteral(SCANCTL_PATH), expandedArgs);
    }
    CliResult result;
    if (!process.waitForStarted(10000))
        return result;
    // The child reads end-of-file on stdin at once instead of waiting for input.
    process.closeWriteChannel();
    result.finished = process.waitForFinished(timeoutMs);
    // On timeout the child is killed and reaped, and finished stays false.
    if (!result.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    // A crash or kill is reported as -1, the same as a start that failed.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace halvane::test
