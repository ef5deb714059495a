/* Drops, one after another, DIR/N for every proper prefix N of NAME ("s",
 * "sv", ...), each an executable file holding MARKER, prints "dropped" and
 * waits for its standard input to end. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s DIR NAME MARKER\n", argv[0]);
        return 2;
    }
    const char *name = argv[2];
    const size_t markerLength = strlen(argv[3]);
    for (size_t length = 1; length < strlen(name); ++length) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%.*s", argv[1], (int)length, name);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0 || write(fd, argv[3], markerLength) != (ssize_t)markerLength)
            return 1;
        close(fd);
        usleep(100 * 1000);
    }
    printf("dropped\n");
    fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) { }
    return 0;
}
