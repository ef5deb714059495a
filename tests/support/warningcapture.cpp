/*
 * Records the text of each Qt warning while a WarningCapture exists. It installs a handler that
 * appends warnings to a mutex-guarded list shared by the whole process, then passes every message
 * on to the handler installed before it. The constructor clears the list, so it holds only
 * warnings since the latest capture began. Two captures alive at once share one list and one saved
 * handler.
 */
#include "warningcapture.h"

#include <QMutex>
#include <QMutexLocker>

namespace halvane::test {

namespace {

QtMessageHandler previousHandler = nullptr;
QMutex capturedMutex;
QStringList captured;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg) {
        QMutexLocker locker(&capturedMutex);
        captured.append(text);
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

} // namespace

WarningCapture::WarningCapture()
{
    {
        QMutexLocker locker(&capturedMutex);
        captured.clear();
    }
    previousHandler = qInstallMessageHandler(&capture);
}

WarningCapture::~WarningCapture()
{
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
}

QStringList WarningCapture::lines() const
{
    QMutexLocker locker(&capturedMutex);
    return captured;
}

int WarningCapture::count(const QString &text) const
{
    // Counts whole messages equal to text, on a copy taken under the lock.
    return int(lines().count(text));
}

} // namespace halvane::test
