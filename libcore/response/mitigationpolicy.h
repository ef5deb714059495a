#pragma once

#include "pinnedprocess.h"

#include <QObject>
#include <QString>

#include <map>

class QuarantineManager;

// What a kill decision of the scoring engines turns into: a report only, or
// the executable stored in quarantine and the process killed through a pidfd.
// A process is killed once, only while it still is the process that was
// scored, and never when the guard protects it. Main thread only.
class MitigationPolicy : public QObject
{
    Q_OBJECT

public:
    // quarantineStore: where the executable goes before the kill; must outlive this.
    explicit MitigationPolicy(const QuarantineManager &quarantineStore, QObject *parent = nullptr);

    // Off (the default), a decision is only reported.
    void setAutoKill(bool on) { autoKill = on; }

    void mitigate(int pid, const QString &image, const QString &reason);
    // A killed process whose pid is now reaped is forgotten here and reported
    // by killedProcessReaped, so the pid's next owner starts afresh.
    void forgetReapedKill(int pid);

    // Marks the process being scored while it lives: a decision taken inside
    // the engines is carried out against that process only. start: its start
    // time in clock ticks since boot, 0 when it is gone.
    class ScoringScope
    {
    public:
        ScoringScope(MitigationPolicy &policy, qint32 pid, quint64 start);
        ~ScoringScope();
        ScoringScope(const ScoringScope &) = delete;
        ScoringScope &operator=(const ScoringScope &) = delete;

    private:
        MitigationPolicy &owner;
    };

signals:
    void mitigated(int pid, QString image, QString reason, bool success);
    void reportedOnly(int pid, QString image, QString reason);
    void quarantined(QString quarantinedPath);
    // The scoring state of pid belongs to a process that is gone.
    void killedProcessReaped(int pid);

private:
    bool isScoredProcess(const PinnedProcess &process) const;
    void rememberKilled(PinnedProcess process);
    QString storableExecutable(int pid) const;

    const QuarantineManager &store;
    bool autoKill = false;
    // The process being scored while the engines run (its start time, 0 when
    // it is gone); a decision they take is about that process only.
    qint32 scoringPid = -1;
    quint64 scoringStart = 0;
    // Processes killed so far, still pinned: a second decision about one of
    // them must neither signal it again nor report a second kill. Start times
    // tick every 10 ms, so only the pin tells a reaped process from the next
    // owner of its pid.
    std::map<int, PinnedProcess> killedProcesses;
};
