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
