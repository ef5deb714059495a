#!/usr/bin/env python3
"""Writes a YARA rule set shaped like the public collections users load: about
5,000 rules in about 700 files, with meta blocks; text strings with `ascii wide
nocase`, `fullword` and plain literals; hex strings with wildcards, nibble
wildcards, jumps and alternatives; regular expressions; and conditions on
`filesize`, `uint16(0)`/`uint32(0)`, string counts (`#s > n`), `n of ($s*)`
and `all of them`. Seeded, so every run writes the same bytes.

Most strings are invented identifiers that a system folder does not hold; a
small share of rules names byte patterns common in binaries, so a scan of a
real folder matches some files (the benchmark checks that both tools agree).
Every text string carries a \\x escape, so the rule files never match
themselves.

Usage: gen_rule_corpus.py OUT_DIR [rules] [files] [seed]
"""
import os
import random
import sys

SYLLABLES = (
    "cre ate rem ote thr ead vir tual all oc pro tect inj ect load lib rary "
    "shell code pay load drop per bea con stag er kern el hook key log gra bber "
    "sock et conn ect down load exec ute pers ist ence cron tab serv ice daem on "
    "crypt lock ran som mine coin wall et token steal cred dump lsa ss sam hive "
    "obf usc ate pack er stub xor rc4 aes base64 enc ode dec ode tunn el proxy "
    "bot net c2 beac on impl ant back door root kit lkm ebpf ptrace memfd "
).split()

COMMON_PATTERNS = [
    # Common in ELF objects and scripts: these rules match real files.
    ('"\\x2fusr/bin/env"', "ascii"),
    ('"GCC:\\x20("', "ascii"),
    ('"\\x2elibc.so.6"', "ascii"),
    ('"Copyright\\x20"', "ascii wide nocase"),
]


def word(rng, parts):
    return "".join(rng.choice(SYLLABLES) for _ in range(parts))


def identifier(rng):
    style = rng.randrange(4)
    if style == 0:
        return word(rng, 3).capitalize() + word(rng, 2).capitalize() + "A"
    if style == 1:
        return word(rng, 2) + "_" + word(rng, 2)
    if style == 2:
        return "%s.%s" % (word(rng, 3), rng.choice(["dll", "so", "exe", "sh", "py"]))
    return "%s/%s" % (word(rng, 2), word(rng, 2))


def text_literal(rng):
    text = identifier(rng)
    # One escape per string so this file's own bytes never match.
    cut = rng.randrange(1, len(text))
    return '"%s\\x%02x%s"' % (text[:cut], ord(text[cut]), text[cut + 1:])


def text_string(rng):
    modifiers = rng.choice(
        ["ascii wide nocase", "ascii wide nocase", "ascii wide", "nocase", "wide", "ascii",
         "fullword ascii", ""])
    return "%s %s" % (text_literal(rng), modifiers)


def hex_byte(rng):
    return "%02X" % rng.randrange(256)


def hex_string(rng):
    parts = [hex_byte(rng) for _ in range(4)]
    for _ in range(rng.randrange(2, 6)):
        kind = rng.randrange(10)
        if kind < 4:
            parts.append(hex_byte(rng))
        elif kind < 6:
            parts.append("??")
        elif kind == 6:
            parts.append("%X?" % rng.randrange(16))
        elif kind == 7:
            low = rng.randrange(0, 8)
            parts.append("[%d-%d]" % (low, low + rng.randrange(1, 12)))
        elif kind == 8:
            parts.append("( %s %s | %s %s )" % tuple(hex_byte(rng) for _ in range(4)))
        else:
            parts.append("[%d]" % rng.randrange(1, 6))
        parts.append(hex_byte(rng))
    parts.extend(hex_byte(rng) for _ in range(2))
    return "{ %s }" % " ".join(parts)


def regex_string(rng):
    anchor = word(rng, 2)
    shapes = [
        r'/%s[a-z0-9_]{2,12}\.(php|asp|jsp)/ nocase' % anchor,
        r'/https?:\/\/[a-z0-9\.\-]{4,40}\/%s/' % anchor,
        r'/%s\s*=\s*"[A-Za-z0-9+\/]{16,64}"/' % anchor,
        r'/\\\\\\\\%s\\\\[a-z]{3,10}/ nocase' % anchor,
        r'/%s[0-9]{2,6}(_x64|_x86)?/' % anchor,
    ]
    return rng.choice(shapes)


def condition(rng, names, prefix):
    count = len(names)
    first = rng.choice(names)
    clauses = []
    header = rng.randrange(6)
    if header == 0:
        clauses.append("uint16(0) == 0x5a4d")
    elif header == 1:
        clauses.append("uint32(0) == 0x464c457f")
    elif header == 2:
        clauses.append("uint16(0) != 0x5a4d")
    size = rng.randrange(4)
    if size == 0:
        clauses.append("filesize < %dKB" % rng.choice([50, 200, 500, 1000, 3000]))
    elif size == 1:
        clauses.append("filesize < %dMB" % rng.choice([1, 2, 5, 10]))
    body = rng.randrange(6)
    if body == 0 or count == 1:
        clauses.append("any of them")
    elif body == 1:
        clauses.append("all of them")
    elif body == 2:
        clauses.append("%d of ($%s*)" % (rng.randrange(1, count + 1), prefix))
    elif body == 3:
        clauses.append("(#%s > %d or %d of them)" % (first[1:], rng.randrange(1, 4), count))
    elif body == 4:
        clauses.append("(#%s > 1 or %d of them)" % (first[1:], min(count, 2)))
    else:
        clauses.append("%s at 0 or %d of them" % (first, min(count, 3)))
    return " and ".join(clauses)


def rule(rng, name):
    strings = []
    prefix = rng.choice(["s", "a", "x", "op"])
    for i in range(rng.randrange(1, 9)):
        kind = rng.randrange(10)
        if kind < 6:
            value = text_string(rng)
        elif kind < 9:
            value = hex_string(rng)
        else:
            value = regex_string(rng)
        strings.append(("$%s%d" % (prefix, i), value))
    if rng.randrange(250) == 0:
        pattern, modifiers = rng.choice(COMMON_PATTERNS)
        strings = [("$%s0" % prefix, "%s %s" % (pattern, modifiers))]
    names = [n for n, _ in strings]
    lines = [
        "rule %s" % name,
        "{",
        "    meta:",
        '        description = "Detects %s"' % word(rng, 4),
        '        author = "bench corpus"',
        '        date = "2024-%02d-%02d"' % (rng.randrange(1, 13), rng.randrange(1, 29)),
        '        reference = "https://example.invalid/%s"' % word(rng, 2),
        "    strings:",
    ]
    lines += ["        %s = %s" % (n, v) for n, v in strings]
    lines += ["    condition:", "        " + condition(rng, names, prefix), "}", ""]
    return "\n".join(lines)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    total_rules = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    total_files = int(sys.argv[3]) if len(sys.argv) > 3 else 700
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    os.makedirs(out, exist_ok=True)
    # Files hold between 1 and about 20 rules, like collections of one
    # family per file next to a few large catch-all files.
    weights = [rng.paretovariate(1.5) for _ in range(total_files)]
    scale = (total_rules - total_files) / sum(weights)
    counts = [1 + int(w * scale) for w in weights]
    counts[0] += total_rules - sum(counts)
    serial = 0
    for index, count in enumerate(counts):
        with open(os.path.join(out, "family_%03d.yar" % index), "w") as f:
            for _ in range(max(1, count)):
                f.write(rule(rng, "Bench_%s_%05d" % (word(rng, 2).capitalize(), serial)))
                serial += 1
    print("%d rules in %d files under %s" % (serial, total_files, out))


if __name__ == "__main__":
    main()
