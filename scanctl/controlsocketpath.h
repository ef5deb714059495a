#pragma once

#include <QString>

// Where the daemon's control socket goes. A root service's socket must sit
// where no other user can take its name first or swap the folder under it.
struct ControlSocketPath
{
    QString path; // absolute, the folder resolved; empty when refused
    QString refusal; // why the socket cannot go there; empty when accepted
};

// The default socket, in the folder the unit makes (RuntimeDirectory=halvane).
inline constexpr const char DefaultControlSocketPath[] = "/run/halvane/edr.sock";

// The socket file for requested (the default when empty; a name that is not
// absolute lies in the temporary folder, as QLocalServer places it). Its folder
// must exist and be writable by this process, owned by root or this process's
// user and not writable by group or others (a sticky bit does not help: a
// free name there is anyone's); every folder above it must be owned by root or
// this user and not writable by group or others unless sticky, so nobody can
// move the folder away and put one of theirs in its place. A daemon not
// running as root whose default folder fails this falls back to
// $XDG_RUNTIME_DIR/halvane-edr.sock (checked the same way).
ControlSocketPath controlSocketPath(const QString &requested);
