#pragma once

#include <QStringList>

// The YARA rule directories every scanner user hands to YaraScanner, in order:
// $HALVANE_RULES (when set and not empty), <application dir>/rules,
// <working dir>/rules, <AppDataLocation>/rules, each
// <GenericDataLocation>/halvane/rules. Not cleaned, not tested for existence.
QStringList ruleSearchDirectories();
