#pragma once

#include <QString>

// Whether a file could be run or loaded as code: any execute bit, an ELF or
// "#!" start, or a name ending in a script or binary extension (.sh .bash
// .zsh .ksh .csh .fish .py .pl .rb .php .lua .tcl .js .jar .so .ko .elf .bin
// .run .appimage .deb .rpm .desktop .service). Read now: content written
// later is judged by the event that reports it. Folders, sockets and FIFOs
// are not; a file that is gone or cannot be read counts as executable-like,
// so doubt never spares a drop.
bool isExecutableLike(const QString &path);
