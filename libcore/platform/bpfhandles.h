#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <bpf/libbpf.h>

#include <cstdarg>
#include <functional>
#include <memory>
#include <vector>

// Owners for libbpf handles; each deleter accepts null.
struct BpfObjectDeleter
{
    void operator()(bpf_object *object) const { bpf_object__close(object); }
};
struct BpfLinkDeleter
{
    void operator()(bpf_link *link) const { bpf_link__destroy(link); }
};
struct RingBufferDeleter
{
    void operator()(ring_buffer *ringBuffer) const { ring_buffer__free(ringBuffer); }
};
using BpfObjectPtr = std::unique_ptr<bpf_object, BpfObjectDeleter>;
using BpfLinkPtr = std::unique_ptr<bpf_link, BpfLinkDeleter>;
using RingBufferPtr = std::unique_ptr<ring_buffer, RingBufferDeleter>;

// An eBPF object file read through one descriptor that was checked before
// reading: loading a planted object would hand the kernel to its author.
struct BpfObjectFile
{
    QString path;
    QByteArray bytes;
};

// Opens path once with O_NOFOLLOW and reads it when it is a regular file owned
// by root or the effective user that neither group nor others may write.
// Otherwise returns false with the reason in *why (when given).
[[nodiscard]] bool readTrustedBpfObject(
    const QString &path, BpfObjectFile *file, QString *why = nullptr);

// The first candidate that readTrustedBpfObject accepts; an unsafe or missing
// candidate counts as absent. False when none is accepted; then *refusals
// (when given) holds "path: reason" for every candidate that is there but was
// refused, so a caller can tell a refused object from a missing one.
[[nodiscard]] bool findBpfObject(
    const QStringList &candidates, BpfObjectFile *file, QStringList *refusals = nullptr);

// The error text for an object that findBpfObject did not find: the refusals
// when there were any, else notFound.
QString missingBpfObjectText(
    const QString &objectName, const QStringList &refusals, const QString &notFound);

// Search order for an object: the build directory (only for a program that
// lies in the build tree), $HALVANE_BPF_DIR, the application directory,
// <prefix>/lib/halvane for a program in <prefix>/bin, /usr/lib/halvane, the
// working directory, then lastResort.
QStringList bpfObjectCandidates(const QString &objectName, const QString &lastResort);
// The same for the program at the given path (empty: no program folder).
QStringList bpfObjectCandidatesFor(
    const QString &objectName, const QString &lastResort, const QString &program);
// Whether program lies inside the build tree this library was built in.
bool liesInBuildTree(const QString &program);

// bpf_object__open_mem on the file's bytes. The bytes must outlive the load,
// so the caller keeps file alive until bpf_object__load has returned.
// Returns null on failure (libbpf has printed why).
BpfObjectPtr openBpfObject(const BpfObjectFile &file);

// Tells an object's probes which pid namespace the caller lives in, so that
// they report and compare pids as this process sees them. Must run between
// open and load; objects without that setting are left alone.
void configurePidNamespace(bpf_object *object);

// libbpf prints through one process-wide hook. It is installed once, by the
// first clearLibbpfLog(), and keeps each thread's warnings apart: a load reads
// what libbpf printed on its own thread since it began.
void clearLibbpfLog();
// This thread's libbpf warnings since its last clearLibbpfLog(), trimmed.
QString libbpfLog();

// The step of bringing an object into the kernel that failed.
enum class BpfLoadStep { Open, Load };
// Opens the object from the file's bytes (openBpfObject), points its probes
// at this pid namespace and loads it. Null on failure, with the step that
// failed in *failed; libbpfLog() says why. configure, when given, runs
// between open and load (map sizes).
BpfObjectPtr loadBpfObject(const BpfObjectFile &file, BpfLoadStep *failed,
    const std::function<void(bpf_object *)> &configure = {});

// What attachBpfPrograms does with a program that does not attach.
enum class BpfAttach {
    EveryProgram, // stop: the object is of no use without it
    AnyProgram, // skip it and attach the others
};
// Attaches the object's programs in order, appending their links. False only
// when, with EveryProgram, one does not attach; *failedProgram (when given)
// then names it.
[[nodiscard]] bool attachBpfPrograms(bpf_object *object, BpfAttach policy,
    std::vector<BpfLinkPtr> *links, QString *failedProgram = nullptr);

// Formats one libbpf warning as the print hook keeps it: at most 511
// characters, Latin-1. Information and debug levels, and libbpf's misleading
// hint to raise the memory lock limit, give an empty text.
QString formatLibbpfMessage(libbpf_print_level level, const char *format, va_list args);
