#pragma once

#include "uniquefd.h"

#include <QByteArray>
#include <QString>

namespace halvane::test {

// A bound AF_UNIX datagram socket that plays the service manager's
// notification socket. name is a path, or "@name" for an abstract socket.
class DatagramSocket
{
public:
    explicit DatagramSocket(const QString &name);

    bool isValid() const { return m_fd.isValid(); }
    QString errorString() const { return m_error; }
    // The next datagram, or a null QByteArray when none arrives in time.
    QByteArray receive(int timeoutMs);

private:
    UniqueFd m_fd;
    QString m_error;
};

// A fresh abstract socket name ("@halvane-<tag>-<random>"). Abstract names
// are shared by every process in the network namespace, and a pid repeats in
// each private pid namespace, so two suites running at once would collide
// on any name derived from one.
QString uniqueAbstractName(const QString &tag);

} // namespace halvane::test
