#pragma once

#include "bpfhandles.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <vector>

// Tamper protection for the monitoring process: selfdef_probes.bpf.o refuses
// signals and ptrace aimed at the protected pid and unlink/rename of the
// protected files; resealProtectedPaths restores the files' modes from user
// space, with or without the eBPF part.
class SelfDefenseEngine : public QObject
{
    Q_OBJECT

public:
    explicit SelfDefenseEngine(QObject *parent = nullptr);
    ~SelfDefenseEngine() override;

    // Pid as getpid() reports it; the probes compare in this process's own
    // pid namespace. Used at the next start.
    void setProtectedPid(int pid);
    // Appends an absolute path (duplicates kept); used at the next start and
    // by every re-seal.
    void addProtectedPath(const QString &path);

    // (Re)loads the object found by the search, fills the maps, attaches.
    bool start();
    // The same with a given object file (still checked before it is read).
    bool startWithObject(const QString &objectPath);

    bool isActive() const;
    QString lastError() const;

    // Restores the permission bits of the protected files that are still the
    // regular files first seen at their paths; returns how many were changed.
    int resealProtectedPaths();

private:
    struct PathIdentity
    {
        bool known = false;
        dev_t dev = 0;
        ino_t ino = 0;
        mode_t wantedMode = 0;
    };

    bool loadAndAttach(const BpfObjectFile &file);
    bool populateMaps();
    void detach();
    void setError(const QString &text);
    void learnIdentity(int index);

    BpfObjectPtr object;
    std::vector<BpfLinkPtr> links;
    qint32 protectedPid = 0;
    QStringList protectedPaths;
    std::vector<PathIdentity> identities; // parallel to protectedPaths
    bool active = false;
    QString lastErrorText;
};
