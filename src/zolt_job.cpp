// SPDX-License-Identifier: MIT
// zolt_job: zolt_run's job, for a caller whose event loop waits on it.
// The job is the only thing the library allocates, once, at its start.
#include "zolt.h"

#include "job.h"
#include "job_fd.h"
#include "options.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

struct zolt_job {
    zolt_job(const char *command, const zolt_run_options &known) noexcept
        : machine(command, known, true)
    {
    }
    zolt::internal::job machine;
    zolt::internal::job_fd fd;
};

namespace {

// Constructs in memory the library has from malloc: the library needs no
// C++ runtime, and no C++ library header, which <new>'s placement form
// would be (a build against musl has none).
struct in_place {};

} // namespace

void *operator new(size_t, void *memory, in_place) noexcept
{
    return memory;
}

namespace {

zolt_job *new_job(const char *command, const zolt_run_options &known)
{
    void *memory = malloc(sizeof(zolt_job));
    if (memory == nullptr)
        return nullptr; // ENOMEM
    return new (memory, in_place{}) zolt_job(command, known);
}

void delete_job(zolt_job *job)
{
    const int saved = errno;
    zolt::internal::close_job_fd(&job->fd, &job->machine);
    job->~zolt_job();
    free(job);
    errno = saved;
}

// A job whose child is made but cannot be watched ends as a failed
// round ends it.
void end_unwatched(zolt_job *job, int error)
{
    job->machine.fail(error);
    (void)job->machine.finish();
}

// Runs when the thread is cancelled in zolt_job_finish's wait, after the
// wait's own clean-up has killed and reaped the shell.
void delete_on_cancel(void *arg)
{
    delete_job(static_cast<zolt_job *>(arg));
}

} // namespace

extern "C" int zolt_job_start(zolt_job **job, const char *command, const zolt_run_options *options)
{
    const int caller_errno = errno;
    *job = nullptr;
    zolt::internal::clear_outputs(options);
    zolt_run_options known;
    if (!zolt::internal::read_options(options, &known))
        return -1;
    zolt_job *made = new_job(command, known);
    if (made == nullptr)
        return -1;
    if (!zolt::internal::open_job_fd(&made->fd, known) || !made->machine.start(known)) {
        delete_job(made);
        return -1;
    }
    if (!zolt::internal::watch_job(&made->fd, &made->machine)) {
        const int error = errno;
        end_unwatched(made, error);
        delete_job(made);
        errno = error;
        return -1;
    }
    *job = made;
    errno = caller_errno;
    return 0;
}

extern "C" int zolt_job_fd(const zolt_job *job)
{
    return zolt::internal::job_descriptor(job->fd, job->machine);
}

extern "C" int zolt_job_continue(zolt_job *job)
{
    const int caller_errno = errno;
    if (!job->machine.advance() && !zolt::internal::arm_job_timer(&job->fd, &job->machine))
        job->machine.fail(errno);
    errno = caller_errno;
    return job->machine.ended() ? 1 : 0;
}

extern "C" int zolt_job_signal(zolt_job *job, int sig)
{
    return job->machine.signal(sig) ? 0 : -1;
}

extern "C" pid_t zolt_job_pid(const zolt_job *job)
{
    return job->machine.pid();
}

extern "C" int zolt_job_finish(zolt_job *job)
{
    const int caller_errno = errno;
    int status = -1;
    pthread_cleanup_push(delete_on_cancel, job);
    status = job->machine.finish();
    pthread_cleanup_pop(0);
    const int error = errno;
    delete_job(job);
    errno = status == -1 ? error : caller_errno;
    return status;
}
