/*
 * Re-runs a test program inside Linux namespaces through the unshare command, and lets tests mount
 * tmpfs only there. runIsolated replaces the process with unshare running the same argv and sets
 * the marker variable, so the second run goes straight to the test body. failureWhenRunIsolated
 * instead starts a separate child under unshare and reports its output. mountTmpfs runs only when
 * the marker says 1, and it creates missing mount points through overlay layers kept on a tmpfs
 * over /mnt.
 */
#include "isolation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace halvane::test {

namespace {

// Set to 1 before the process runs itself again under unshare, and to 0 when runIsolated falls
// back to running unisolated.
const char *const kMarker = "HALVANE_TEST_ISOLATED";

QString unshareProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("unshare"));
}

// unshare(1)'s options for the isolation, up to the "--" before the program.
QStringList unshareOptions(Isolation isolation)
{
    QStringList options;
    // With a pid namespace, unshare must fork so the program becomes the first process inside it;
    // --mount-proc gives it a /proc that lists only that namespace's processes.
    if (isolation != Isolation::MountNamespace)
        options << QStringLiteral("--pid") << QStringLiteral("--fork")
                << QStringLiteral("--mount-proc");
    if (isolation == Isolation::PidMountAndNetworkNamespace)
        options << QStringLiteral("--net");
    // Every variant gets a private mount namespace with private propagation, so mounts made inside
    // do not reach the host; "--" ends unshare's options before the program path.
    options << QStringLiteral("--mount") << QStringLiteral("--propagation")
            << QStringLiteral("private") << QStringLiteral("--");
    return options;
}

} // namespace

bool isIsolated()
{
    // Only the exact value "1" counts: "0" marks a fallback run, and an unset variable marks a run
    // that never tried.
    return qgetenv(kMarker) == "1";
}

QString whyNotIsolatable()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root to run in private namespaces");
    if (unshareProgram().isEmpty())
        return QStringLiteral("unshare(1) is not installed");
    return QString();
}

QString failureOfTestRun(
    const QString &program, const QStringList &arguments, const QString &variable, int timeoutMs)
{
    QProcess child;
    // The child inherits this process's environment plus variable=1.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(variable, QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // With merged channels, readAll returns standard output and standard error interleaved, as the
    // failure message shows them.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments);
    if (!child.waitForStarted(10000))
        return QStringLiteral("cannot start %1: %2").arg(program, child.errorString());
    const bool finished = child.waitForFinished(timeoutMs);
    if (!finished) {
        // A child that overran is killed and reaped for up to 5 s, so its partial output can still
        // go into the message.
        child.kill();
        child.waitForFinished(5000);
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    if (!finished)
        return QStringLiteral("did not finish in time:\n") + output;
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return QStringLiteral("failed:\n") + output;
    return QString();
}

QString failureWhenRunIsolated(Isolation isolation, const QStringList &arguments, int timeoutMs)
{
    const QString why = whyNotIsolatable();
    if (!why.isEmpty())
        return why;
    // Killing unshare then takes the whole namespace with it.
    QStringList words { QStringLiteral("--kill-child") };
    // For MountNamespace and the argument "f:row" the words are: --kill-child --mount
    // --propagation private -- <this program> f:row.
    words << unshareOptions(isolation) << QCoreApplication::applicationFilePath() << arguments;
    return failureOfTestRun(unshareProgram(), words, QLatin1String(kMarker), timeoutMs);
}

int runIsolated(
    int argc, char **argv, Isolation isolation, const std::function<int(int, char **)> &body)
{
    // A set marker means this run is already the child or a fallback, and without root unshare
    // cannot be used; both cases go straight to body, and this check is what keeps the exec from
    // repeating.
    if (qEnvironmentVariableIsSet(kMarker) || ::geteuid() != 0)
        return body(argc, argv);

    const QString unshare = unshareProgram();
    if (unshare.isEmpty()) {
        ::setenv(kMarker, "0", 1);
        return body(argc, argv);
    }
    ::setenv(kMarker, "1", 1);

    // The marker was set to 1 just above, before execv, because the new image inherits the
    // environment. words owns the bytes that args points into, so it must outlive the execv call.
    std::vector<QByteArray> words;
    words.push_back(QFile::encodeName(unshare));
    for (const QString &option : unshareOptions(isolation))
        words.push_back(option.toLatin1());
    for (int i = 0; i < argc; ++i)
        words.push_back(argv[i]);
    std::vector<char *> args;
    for (QByteArray &w : words)
        args.push_back(w.data());
    // execv needs a null-terminated array; args[0], the unshare path, is both the program and its
    // argv[0].
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // exec failed: run without isolation; tests that need it skip.
    ::setenv(kMarker, "0", 1);
    return body(argc, argv);
}

namespace {

// Makes a missing mount point without touching the host: the nearest existing
// ancestor gets a private overlay whose writable layer lives on a tmpfs over
// /mnt, so the new folders exist only inside this namespace.
bool makePrivateMountPoint(const QString &path)
{
    // Climbs from the path's parent to the nearest existing folder: for /srv/a/b with only /srv
    // present, ancestor ends as /srv.
    QString ancestor = QFileInfo(path).absolutePath();
    while (!QFileInfo::exists(ancestor))
        ancestor = QFileInfo(ancestor).absolutePath();

    // Counts the overlays made in this process: the first call mounts the tmpfs over /mnt, and
    // each call gets its own folders, upper0 and work0, then upper1 and work1, and so on.
    static int layers = 0;
    const QString scratch = QStringLiteral("/mnt");
    if (layers == 0 && ::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0)
        return false;
    const QString upper = scratch + QStringLiteral("/upper%1").arg(layers);
    const QString work = scratch + QStringLiteral("/work%1").arg(layers);
    ++layers;
    if (!QDir().mkpath(upper) || !QDir().mkpath(work))
        return false;
    const QByteArray options = "lowerdir=" + QFile::encodeName(ancestor)
        + ",upperdir=" + QFile::encodeName(upper) + ",workdir=" + QFile::encodeName(work);
    // The overlay is mounted over the ancestor itself with the ancestor as its lower layer, so
    // existing contents stay visible while new folders go to the tmpfs upper layer.
    if (::mount(
            "overlay", QFile::encodeName(ancestor).constData(), "overlay", 0, options.constData())
        != 0)
        return false;
    return QDir().mkpath(path);
}

} // namespace

bool mountTmpfs(const QString &path, const QString &options)
{
    // Refused unless the marker says 1.
    if (!isIsolated())
        return false;
    if (!QFileInfo::exists(path) && !makePrivateMountPoint(path))
        return false;
    // options becomes the tmpfs mount data string, by default "mode=0755".
    return ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0,
               options.toUtf8().constData())
        == 0;
}

} // namespace halvane::test
