#pragma once

#include <QStringList>
#include <QtGlobal>

namespace halvane::test {

// Collects the warnings printed, from any thread, while an instance exists;
// they still reach the previous handler (and so the test log).
class WarningCapture
{
public:
    WarningCapture();
    ~WarningCapture();
    WarningCapture(const WarningCapture &) = delete;
    WarningCapture &operator=(const WarningCapture &) = delete;

    QStringList lines() const;
    // How many captured lines equal text.
    int count(const QString &text) const;
};

} // namespace halvane::test
