/* SPDX-License-Identifier: MIT */
/* Stands in for /bin/sh in a private mount namespace, so that the tests
 * see exactly what the shell would be started with: it writes its
 * arguments (NUL-separated) to $ZT/argv and its /proc status (signal
 * mask, ignored and caught signals) to $ZT/status. A real shell would
 * reset some of that state before a command could look at it. With
 * ZT_LIST_FDS set, it first writes the descriptors it was started with to
 * $ZT/fds, one number a line, found without /proc. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static void copy_to(const char *dir, const char *name, const char *from, char **argv)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return;
    if (from == NULL) {
        for (char **arg = argv; *arg != NULL; ++arg)
            if (write(out, *arg, strlen(*arg) + 1) < 0)
                break;
    } else {
        const int in = open(from, O_RDONLY);
        char buf[8192];
        ssize_t n;
        while (in >= 0 && (n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, (size_t)n) != n)
                break;
        if (in >= 0)
            close(in);
    }
    close(out);
}

/* Every descriptor number below the hard limit, tried with F_GETFD: a
 * descriptor may be open above the soft limit. The list itself takes the
 * lowest free slot, and is listed too, as a directory being listed is. */
static void list_descriptors(const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/fds", dir);
    FILE *out = fopen(path, "w");
    if (out == NULL)
        return;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        limit.rlim_max = 0;
    /* The kernel's default ceiling (fs.nr_open) for any descriptor. */
    const rlim_t end = limit.rlim_max < (1u << 20) ? limit.rlim_max : (1u << 20);
    for (rlim_t fd = 0; fd < end; ++fd)
        if (fcntl((int)fd, F_GETFD) != -1)
            fprintf(out, "%d\n", (int)fd);
    fclose(out);
}

int main(int argc, char **argv)
{
    (void)argc;
    const char *dir = getenv("ZT");
    if (dir == NULL)
        return 1;
    if (getenv("ZT_LIST_FDS") != NULL)
        list_descriptors(dir);
    copy_to(dir, "status", "/proc/self/status", argv);
    copy_to(dir, "argv", NULL, argv);
    return 0;
}
