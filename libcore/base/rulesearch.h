#pragma once

#include <QStringList>

// The YARA rule directories every scanner user hands to YaraScanner, in order:
// $HALVANE_RULES (when set and not empty), <application dir>/rules,
// <working dir>/rules, <AppDataLocation>/rules, each
// <GenericDataLocation>/halvane/rules. Not cleaned, not tested for existence.
QStringList ruleSearchDirectories();

// Where scanctl keeps compiled rule sets: <CacheLocation>/rules, or empty
// when the system names no cache location.
QString ruleCacheDirectory();

// The one warning every scanner user prints when no rule file was loaded from
// any of the folders searched: without it a file reads clean that no rule was
// run on.
QString noRulesWarning(const QStringList &searched);
