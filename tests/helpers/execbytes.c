/* Runs a program with arguments given in hexadecimal, so that a test can pass
 * bytes that are not UTF-8 (QProcess re-encodes its arguments and would turn
 * them into U+FFFD). Usage: execbytes <hex program> [<hex argument>...] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

static char *decode(const char *hex)
{
    const size_t n = strlen(hex);
    char *out = malloc(n / 2 + 1);
    if (!out || n % 2 != 0)
        return NULL;
    for (size_t i = 0; i < n / 2; ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return NULL;
        out[i] = (char)(high * 16 + low);
    }
    out[n / 2] = '\0';
    return out;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 127;
    char **args = calloc((size_t)argc, sizeof *args);
    if (!args)
        return 127;
    for (int i = 1; i < argc; ++i) {
        args[i - 1] = decode(argv[i]);
        if (!args[i - 1])
            return 127;
    }
    execv(args[0], args);
    perror("execbytes");
    return 127;
}
