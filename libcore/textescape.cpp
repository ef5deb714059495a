/*
 * Returns text untouched when it holds no C0 control or DEL, and otherwise rebuilds it with each
 * such character written as a visible escape.
 */
#include "textescape.h"

QString escapeControlChars(const QString &text)
{
    bool clean = true;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            clean = false;
            break;
        }
    }
    if (clean)
        return text;

    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Named escapes come first; any other control becomes \x plus two zero-padded hex digits,
        // so 0x07 gives \x07.
        if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}
