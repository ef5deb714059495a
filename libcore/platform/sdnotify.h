#pragma once

#include <QByteArray>

// Longest socket name that fits sockaddr_un's 108-byte path with its NUL
// (or, for an abstract name, its leading NUL).
constexpr int MaxNotifySocketNameLength = 107;

// Sends one datagram of the systemd notification protocol to the socket named
// by NOTIFY_SOCKET ("@name" for an abstract socket). Returns the bytes sent,
// or -1 when nothing could be sent.
int sdNotify(const QByteArray &datagram);
