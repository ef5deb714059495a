#pragma once

#include "persistenceentry.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The JSON report text: tool, version, export time and one object per entry.
QByteArray buildJsonReport(const QList<PersistenceEntry> &entries);

// Both writers replace the file at filePath through a temporary file in the same
// folder and return an error text, empty on success. A symbolic link at filePath
// is refused rather than followed.
QString writeJsonReport(const QList<PersistenceEntry> &entries, const QString &filePath);
QString writeHtmlReport(const QList<PersistenceEntry> &entries, const QString &filePath);
