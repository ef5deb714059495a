#pragma once

#include <QStringList>

// The YARA rule directories every scanner user hands to YaraScanner, in order:
// $HALVANE_RULES (when set and not empty), <application dir>/rules,
// <working dir>/rules, <AppDataLocation>/rules, each
// <GenericDataLocation>/halvane/rules, then installedRuleDirectory() unless
// one of those already named it. Not tested for existence.
QStringList ruleSearchDirectories();

// Where an install puts the shipped rules for this binary:
// <prefix>/share/halvane/rules beside <prefix>/bin, whatever the prefix (for a
// tree staged under DESTDIR, the staged folder beside the staged binary).
QString installedRuleDirectory();

// Where scanctl keeps compiled rule sets: <CacheLocation>/rules, or empty
// when the system names no cache location.
QString ruleCacheDirectory();

// The one warning every scanner user prints when no rule file was loaded from
// any of the folders searched: without it a file reads clean that no rule was
// run on.
QString noRulesWarning(const QStringList &searched);
