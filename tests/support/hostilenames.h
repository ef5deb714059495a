#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

namespace halvane::test {

// File names an attacker would pick: bytes that are not UTF-8, controls that
// forge lines or reorder text, and ordinary Unicode for contrast. Every entry
// point runs this one table.
struct HostileName
{
    const char *label;
    QByteArray bytes; // the name as the kernel stores it; no '/' and no NUL
    QString shown; // how a console line, reply or report shows it
};

const QList<HostileName> &hostileNames();

// True when the printed line holds nothing escapeControlChars would escape
// but the backslashes of escapes already made.
bool holdsOnlyEscapedText(const QString &line);

// The name as a path component (pathcodec.h): pass it to our code, and build
// fixture paths with it, never through QFile.
QString hostilePath(const QString &dir, const HostileName &name, const QString &suffix = QString());

// Empty when the file is JSON that both jq and Python's json read, and whose
// strings are text (UTF-8 encodable, no lone surrogate); the problem otherwise.
// A tool that is not installed is passed over.
QString strictJsonProblem(const QString &path);

// Hexadecimal of the path's bytes, for the execbytes helper.
QString hexArgument(const QString &text);

// Removes a tree byte for byte (QDir cannot reach names that are not UTF-8).
bool removeTree(const QString &path);

// A QTemporaryDir whose contents may carry such names.
class ByteSafeTempDir
{
public:
    ByteSafeTempDir() = default;
    explicit ByteSafeTempDir(const QString &pattern) : m_dir(pattern) { }
    ~ByteSafeTempDir() { removeTree(m_dir.path()); }
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

} // namespace halvane::test
