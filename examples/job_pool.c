/* SPDX-License-Identifier: MIT */
/* job_pool: runs shell command lines, at most N at a time, on one epoll
 * loop, and prints each one's result as it ends.
 *
 *   job_pool -n 4 'make -C a' 'make -C b' 'make -C c'
 *   find . -name '*.sh' | sed 's/^/sh -n /' | job_pool -n 8 -t 10
 *
 * The command lines come from the arguments, or one a line from standard
 * input when there are none. -n is how many run at once (default 4), -t a
 * time limit in seconds for each (default none). Each command's output and
 * error output, together, are kept (the first and last 2 KiB of it) and
 * printed under its result line:
 *
 *   [2] exit 0: make -C b
 *
 * Results come in the order the commands end. Exits 0 when every command
 * exited with 0, 1 otherwise, 2 on a usage or system error. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zolt.h>

enum { output_capacity = 4096 };

struct slot {
    struct zolt_job *job; /* NULL: free */
    unsigned long index;
    char *command;
    struct zolt_run_output output;
    char buffer[output_capacity];
};

struct pool {
    struct slot *slots;
    unsigned int size, running;
    unsigned int timeout_ms;
    int loop;
    unsigned long started;
    int all_ok;
};

/* The next command line: from the arguments, or from standard input.
 * NULL at the end. The caller frees it. */
static char *next_command(char **args, int count, int *next)
{
    if (count > 0)
        return *next < count ? strdup(args[(*next)++]) : NULL;
    char *line = NULL;
    size_t room = 0;
    for (;;) {
        const ssize_t n = getline(&line, &room, stdin);
        if (n < 0) {
            free(line);
            return NULL;
        }
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        if (line[0] != '\0')
            return line; /* blank lines are skipped */
    }
}

static void print_result(const struct slot *s, int status, int error)
{
    if (status == -1 && error == ETIMEDOUT)
        printf("[%lu] timed out: %s\n", s->index, s->command);
    else if (status == -1)
        printf("[%lu] not run (%s): %s\n", s->index,
               strerror(error), // NOLINT(concurrency-mt-unsafe): one thread
               s->command);
    else if (WIFSIGNALED(status))
        printf("[%lu] signal %d: %s\n", s->index, WTERMSIG(status), s->command);
    else
        printf("[%lu] exit %d: %s\n", s->index, WEXITSTATUS(status), s->command);
    if (s->output.length > 0) {
        (void)fwrite(s->buffer, 1, s->output.length, stdout);
        if (s->buffer[s->output.length - 1] != '\n')
            putchar('\n');
        if (s->output.written > s->output.length)
            printf("    (%llu bytes of output not kept)\n",
                   s->output.written - (unsigned long long)s->output.length);
    }
    (void)fflush(stdout);
}

/* Starts `command` in a free slot (the caller knows there is one); it is
 * the slot's from then on. */
static int start(struct pool *p, char *command)
{
    unsigned int free_slot = 0;
    while (p->slots[free_slot].job != NULL)
        ++free_slot;
    struct slot *s = &p->slots[free_slot];
    s->index = ++p->started;
    s->command = command;
    s->output.buffer = s->buffer;
    s->output.capacity = sizeof s->buffer;
    struct zolt_run_options options = {0};
    options.size = sizeof options;
    options.timeout_ms = p->timeout_ms;
    options.standard_output = &s->output;
    options.standard_error = &s->output; /* one stream, as 2>&1 */
    if (zolt_job_start(&s->job, command, &options) != 0) {
        print_result(s, -1, errno);
        p->all_ok = 0;
        free(command);
        s->job = NULL;
        return 0;
    }
    struct epoll_event event = {0};
    event.events = EPOLLIN;
    event.data.ptr = s;
    if (epoll_ctl(p->loop, EPOLL_CTL_ADD, zolt_job_fd(s->job), &event) != 0) {
        perror("job_pool: epoll_ctl");
        return -1;
    }
    ++p->running;
    return 0;
}

/* One round for a job whose descriptor is ready; its result once it ended. */
static int serve(struct pool *p, struct slot *s)
{
    if (zolt_job_continue(s->job) == 0)
        return 0;
    if (epoll_ctl(p->loop, EPOLL_CTL_DEL, zolt_job_fd(s->job), NULL) != 0) {
        perror("job_pool: epoll_ctl");
        return -1;
    }
    const int status = zolt_job_finish(s->job); /* does not block now */
    print_result(s, status, errno);
    if (status != 0)
        p->all_ok = 0;
    free(s->command);
    s->job = NULL;
    --p->running;
    return 0;
}

static int usage(void)
{
    (void)fputs("usage: job_pool [-n JOBS] [-t SECONDS] [COMMAND...]\n", stderr);
    return 2;
}

int main(int argc, char **argv)
{
    struct pool p = {NULL, 4, 0, 0, -1, 0, 1};
    int opt;
    while ((opt = getopt(argc, argv, "n:t:")) != -1) { // NOLINT(concurrency-mt-unsafe): one thread
        char *end = NULL;
        if (opt == 'n') {
            const long n = strtol(optarg, &end, 10);
            if (*end != '\0' || n < 1 || n > 100000)
                return usage();
            p.size = (unsigned int)n;
        } else if (opt == 't') {
            const double seconds = strtod(optarg, &end);
            if (*end != '\0' || !(seconds > 0) || seconds > 4e6)
                return usage();
            p.timeout_ms = (unsigned int)(seconds * 1000 + 0.5);
            if (p.timeout_ms == 0)
                p.timeout_ms = 1;
        } else {
            return usage();
        }
    }
    p.slots = calloc(p.size, sizeof *p.slots);
    p.loop = epoll_create1(EPOLL_CLOEXEC);
    if (p.slots == NULL || p.loop < 0) {
        perror("job_pool");
        free(p.slots);
        return 2;
    }
    int next = optind;
    char **args = argv;
    const int count = argc - optind > 0 ? argc : 0;
    int more = 1;
    struct epoll_event ready[64];
    while (more || p.running > 0) {
        while (more && p.running < p.size) {
            char *command = next_command(args, count, &next);
            if (command == NULL)
                more = 0;
            else if (start(&p, command) != 0)
                return 2;
        }
        if (p.running == 0)
            continue;
        const int n = epoll_wait(p.loop, ready, (int)(sizeof ready / sizeof ready[0]), -1);
        if (n < 0 && errno != EINTR) {
            perror("job_pool: epoll_wait");
            return 2;
        }
        for (int i = 0; i < n; ++i)
            if (serve(&p, ready[i].data.ptr) != 0)
                return 2;
    }
    (void)close(p.loop);
    free(p.slots);
    return p.all_ok ? 0 : 1;
}
