#include "rulefiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace halvane::test {

QByteArray uniqueMarker(const char *tag)
{
    const quint64 r = QRandomGenerator::global()->generate64();
    return QByteArray("hvtest_") + tag + '_' + QByteArray::number(r, 36);
}

QByteArray markerRule(const QString &name, const QByteArray &marker, const QString &description)
{
    QByteArray text = "rule " + name.toUtf8() + "\n{\n";
    if (!description.isEmpty())
        text += "    meta:\n        description = \"" + description.toUtf8() + "\"\n";
    text += "    strings:\n        $m = \"" + marker + "\"\n    condition:\n        $m\n}\n";
    return text;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

} // namespace halvane::test
