/*
 * Escapes text for line-oriented output in two passes. A scan finds the first character that needs
 * an escape and returns the text untouched when there is none. Otherwise the clean prefix is
 * copied, and each later character is written as the class escapeOf gives it requires.
 */
#include "textescape.h"

namespace {

enum class Escape { None, Named, Byte, Unicode };

// Only surrogates depend on their neighbours: a high surrogate followed by a low one, and that low
// one, form a pair kept as is.
Escape escapeOf(const QString &text, qsizetype i)
{
    const char16_t u = text.at(i).unicode();
    if (u < 0x20 || u == 0x7f)
        return u == '\n' || u == '\r' || u == '\t' ? Escape::Named : Escape::Byte;
    if (u == '\\')
        return Escape::Named;
    if (u < 0x80)
        return Escape::None;
    if (u <= 0x9f || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x2028
        || u == 0x2029)
        return Escape::Unicode;
    if (QChar::isHighSurrogate(u)) {
        const bool paired = i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        return paired ? Escape::None : Escape::Unicode;
    }
    if (QChar::isLowSurrogate(u)) {
        if (i > 0 && text.at(i - 1).isHighSurrogate())
            return Escape::None;
        // A byte of a file name that is not valid UTF-8, as pathcodec.h keeps it.
        return u >= 0xdc80 && u <= 0xdcff ? Escape::Byte : Escape::Unicode;
    }
    return Escape::None;
}

} // namespace

QString escapeControlChars(const QString &text)
{
    qsizetype first = 0;
    while (first < text.size() && escapeOf(text, first) == Escape::None)
        ++first;
    if (first == text.size())
        return text;

    QString out;
    out.reserve(text.size() + 8);
    out += QStringView(text).left(first);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        switch (escapeOf(text, i)) {
        case Escape::None:
            out += text.at(i);
            break;
        case Escape::Named:
            out += u == '\n' ? QLatin1String("\\n")
                : u == '\r'  ? QLatin1String("\\r")
                : u == '\t'  ? QLatin1String("\\t")
                             : QLatin1String("\\\\");
            break;
        case Escape::Byte:
            // Only the low byte is shown: U+DC92 prints as \x92 and the control 0x01 as \x01.
            out += QStringLiteral("\\x%1").arg(u & 0xff, 2, 16, QLatin1Char('0'));
            break;
        case Escape::Unicode:
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
            break;
        }
    }
    return out;
}
