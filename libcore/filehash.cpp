#include "filehash.h"

#include <QCryptographicHash>
#include <QFile>

QString sha256OfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();

    constexpr qint64 chunk = 1024 * 1024;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(chunk, Qt::Uninitialized);
    // Read until a read returns nothing: /proc and /sys files report size 0,
    // so atEnd() would stop before the first byte.
    for (;;) {
        const qint64 n = file.read(buffer.data(), chunk);
        if (n < 0)
            return QString();
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    return QString::fromLatin1(hash.result().toHex());
}
