// Writes a file-scanning corpus: <out>/rules/bench.yar (generated rules) and
// <out>/tree/ (nested folders of text-like and binary files, 0.5-200 KB,
// sizes log-uniform, about 2% carrying a planted rule string).
// Usage: bench_scancorpus <out-dir> [files=20000] [rules=240] [seed=1]
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTextStream>

#include <cmath>
#include <cstdio>

namespace {

// Vocabulary for the text-like files: textContent draws each word uniformly from these 36 entries.
const char *const Words[] = {
    "the",
    "server",
    "request",
    "config",
    "value",
    "error",
    "return",
    "function",
    "status",
    "client",
    "buffer",
    "session",
    "update",
    "packet",
    "handler",
    "module",
    "import",
    "export",
    "string",
    "number",
    "object",
    "system",
    "service",
    "network",
    "process",
    "thread",
    "memory",
    "option",
    "default",
    "public",
    "private",
    "static",
    "include",
    "define",
    "struct",
    "class",
};

// Returns exactly length characters drawn from 63 identifier characters. sizeof alphabet counts
// the terminating null, so subtracting one keeps that null out of the draw.
QByteArray randomToken(QRandomGenerator &rng, int length)
{
    static const char alphabet[]
        = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    QByteArray token(length, Qt::Uninitialized);
    for (char &c : token)
        c = alphabet[rng.bounded(int(sizeof alphabet - 1))];
    return token;
}

// Appends a word and a separator until at least size bytes exist, then cuts to exactly size, so
// the last word may be split. About one separator in twelve is a newline. The 16 bytes of slack
// cover the overshoot, which is at most the longest word (8) plus one separator.
QByteArray textContent(QRandomGenerator &rng, int size)
{
    QByteArray out;
    out.reserve(size + 16);
    while (out.size() < size) {
        out += Words[rng.bounded(int(std::size(Words)))];
        out += rng.bounded(12) == 0 ? '\n' : ' ';
    }
    out.truncate(size);
    return out;
}

// Each byte is uniform over 0-255, so these files have no structure for a rule to match apart from
// a planted token.
QByteArray binaryContent(QRandomGenerator &rng, int size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (char &c : out)
        c = char(rng.bounded(256));
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_scancorpus <out-dir> [files] [rules] [seed]\n");
        return 1;
    }
    const QString out = args.at(1);
    // A count that is not a number parses as 0 through toInt, which gives a run with no files or
    // no rules.
    const int files = args.size() > 2 ? args.at(2).toInt() : 20000;
    const int rules = args.size() > 3 ? args.at(3).toInt() : 240;
    // Every draw below comes from this one generator in a fixed order, so the same arguments and
    // seed rebuild the same corpus byte for byte.
    QRandomGenerator rng(args.size() > 4 ? args.at(4).toUInt() : 1u);

    // Rules: mostly literal strings of 8-16 characters, some hex with a
    // wildcard, some regular expressions with a literal head; "any of" and
    // "2 of" conditions.
    QList<QByteArray> planted;
    QByteArray ruleText;
    for (int r = 0; r < rules; ++r) {
        ruleText += "rule bench_" + QByteArray::number(r)
            + "\n{\n    meta:\n        description = \"generated\"\n    strings:\n";
        // Each rule gets 2 to 4 strings, because bounded(3) yields 0-2. Each token is 8 to 16
        // characters long.
        const int strings = 2 + rng.bounded(3);
        for (int s = 0; s < strings; ++s) {
            const QByteArray token = randomToken(rng, 8 + rng.bounded(9));
            // Kind is 0-9. Kinds 0-5 are literals: kind 0 adds nocase and kind 1 adds ascii wide.
            // Kinds 6-7 are hex and kinds 8-9 are regular expressions, a 60/20/20 split.
            const int kind = rng.bounded(10);
            if (kind < 6) {
                ruleText += "        $s" + QByteArray::number(s) + " = \"" + token + "\"";
                ruleText += kind == 0 ? " nocase\n" : kind == 1 ? " ascii wide\n" : "\n";
            } else if (kind < 8) {
                QByteArray hex;
                for (int i = 0; i < token.size(); ++i)
                    hex += (i == token.size() / 2 ? QByteArray("??") : token.mid(i, 1).toHex())
                        + ' ';
                ruleText += "        $s" + QByteArray::number(s) + " = { " + hex + "}\n";
            } else {
                ruleText += "        $s" + QByteArray::number(s) + " = /" + token + "[0-9]{2,6}/\n";
            }
            // Only the first string of each rule is planted. A regular expression's token gets
            // "123" so that its [0-9]{2,6} tail is satisfied.
            if (s == 0)
                planted << token + (kind >= 8 ? QByteArray("123") : QByteArray());
        }
        // Every fourth rule (r = 0, 4, 8, ...) needs two strings. A file carrying only the planted
        // first string satisfies the "any of them" rules but not these.
        ruleText += r % 4 == 0 ? "    condition:\n        2 of them\n}\n"
                               : "    condition:\n        any of them\n}\n";
    }
    // Any failure to create folders or write files ends the run with status 1 and no message.
    if (!QDir().mkpath(out + "/rules") || !QDir().mkpath(out + "/tree"))
        return 1;
    QFile ruleFile(out + "/rules/bench.yar");
    if (!ruleFile.open(QIODevice::WriteOnly) || ruleFile.write(ruleText) != ruleText.size())
        return 1;

    // Sizes are log-uniform between 512 bytes and 200 KiB: a uniform draw in log space is
    // exponentiated. A draw of 0.5 gives sqrt(512 × 204800) = 10240 bytes.
    const double minLog = std::log(512.0);
    const double maxLog = std::log(200.0 * 1024);
    int withMarker = 0;
    qint64 totalBytes = 0;
    for (int i = 0; i < files; ++i) {
        // Indices spread over 40 × 7 folders. Because 40 and 7 share no factor, the pair (i % 40,
        // i % 7) repeats only every 280 indices. The first 280 files therefore create each folder
        // exactly once, and later files reuse them.
        const QString folder = QStringLiteral("%1/tree/d%2/e%3").arg(out).arg(i % 40).arg(i % 7);
        if (i < 280 && !QDir().mkpath(folder))
            return 1;
        const int size = int(std::exp(minLog + rng.generateDouble() * (maxLog - minLog)));
        // A coin flip picks text or binary content for each file.
        QByteArray content = rng.bounded(2) ? textContent(rng, size) : binaryContent(rng, size);
        // One file in fifty gets a planted token, about 2%.
        if (rng.bounded(50) == 0) {
            const QByteArray &token = planted.at(rng.bounded(planted.size()));
            // The token overwrites the same number of bytes at an offset below size minus its
            // length, so it lies wholly inside the file and the size is unchanged. qMax keeps the
            // bound handed to bounded at least 1.
            content.replace(rng.bounded(qMax(1, size - token.size())), token.size(), token);
            ++withMarker;
        }
        totalBytes += content.size();
        QFile file(QStringLiteral("%1/f%2.dat").arg(folder).arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return 1;
    }
    // The total is printed in whole MiB by integer division, so a corpus under 1 MiB reports 0.
    QTextStream(stdout) << files << " files, " << totalBytes / (1024 * 1024) << " MiB ("
                        << withMarker << " planted), " << rules << " rules in " << out << "\n";
    return 0;
}
