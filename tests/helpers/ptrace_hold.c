/* Attaches to a child of its own with ptrace, detaches, prints
 * "ptrace CHILD" (the child's id as this process sees it) and keeps the child
 * alive until its standard input ends, so a test can find the child's id in
 * another pid namespace; then kills and reaps it. */
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        for (;;)
            pause();
    }
    int status = 0;
    if (ptrace(PTRACE_ATTACH, child, NULL, NULL) != 0) {
        perror("ptrace attach");
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return 1;
    }
    waitpid(child, &status, 0);
    ptrace(PTRACE_DETACH, child, NULL, NULL);
    printf("ptrace %d\n", child);
    fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) { }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return 0;
}
