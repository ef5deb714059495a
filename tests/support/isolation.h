#pragma once

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>

namespace halvane::test {

enum class Isolation {
    // Private mount namespace: tmpfs mounts made by the test vanish with it.
    MountNamespace,
    // Private pid and mount namespaces with its own /proc: a kill from inside
    // can only reach processes started inside.
    PidAndMountNamespace,
    // The same and a network namespace of its own, with only a loopback
    // device (down until the test brings it up): no packet can leave.
    PidMountAndNetworkNamespace,
};

// Runs body in a fresh namespace by re-executing the program under unshare(1).
// Without root (or without unshare) body runs unisolated and isIsolated() is false.
int runIsolated(
    int argc, char **argv, Isolation isolation, const std::function<int(int, char **)> &body);
bool isIsolated();

// Runs a test program (this one again, or a copy of it) with arguments such as
// "function:row" and the environment variable set to 1, and waits for it.
// Empty when it passed; otherwise what went wrong, with its output.
QString failureOfTestRun(
    const QString &program, const QStringList &arguments, const QString &variable, int timeoutMs);
// Why this program cannot start itself again in a fresh namespace; empty when it can.
QString whyNotIsolatable();
// failureOfTestRun of this program inside a fresh namespace, where isIsolated() holds.
QString failureWhenRunIsolated(Isolation isolation, const QStringList &arguments, int timeoutMs);

// Mounts an empty tmpfs over path (created first); only inside isolation.
bool mountTmpfs(const QString &path, const QString &options = QStringLiteral("mode=0755"));

} // namespace halvane::test

// QTEST_GUILESS_MAIN, run inside the given isolation.
#define HALVANE_TEST_MAIN_ISOLATED(TestObject, isolation)                                          \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return halvane::test::runIsolated(argc, argv, isolation, [](int c, char **v) {             \
            QCoreApplication app(c, v);                                                            \
            TestObject tc;                                                                         \
            return QTest::qExec(&tc, c, v);                                                        \
        });                                                                                        \
    }
