#pragma once

#include <QString>

// True for paths (compared lower-cased) under /usr/, /bin/, /sbin/, /lib*, /snap/,
// /proc/ or /sys/. "/lib" has no slash on purpose so /lib64 and /libexec count.
bool isSystemPath(const QString &path);
