#pragma once

#include "yaraengine.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace halvane::test {

// A marker unique to this run, so that test rules can only match bytes the
// test itself wrote (never a file of the machine, never the shipped rules).
QByteArray uniqueMarker(const char *tag);

// "rule <name> { meta: description = ..; strings: $m = "<marker>" condition: $m }"
QByteArray markerRule(
    const QString &name, const QByteArray &marker, const QString &description = QString());

// The EICAR test file, which the shipped rules flag. Joined at run time: no
// source or binary of the tests holds it whole, so the project's own tree
// scans clean.
QByteArray eicarSample();

// Writes bytes to path, creating parent folders; false on any failure.
bool writeFile(const QString &path, const QByteArray &bytes);

// The rule names of matches, in the scanner's order.
QStringList ruleNames(const QList<YaraMatch> &matches);

} // namespace halvane::test
