// SPDX-License-Identifier: MIT
// zolt_run: shell_cmd's child for a caller who needs the result. It tells
// the caller everything through its result and errno, and warns of
// nothing. The job lives on this stack: the call allocates nothing.
#include "zolt.h"

#include "job.h"
#include "options.h"

#include <errno.h>

extern "C" int zolt_run(const char *command, const zolt_run_options *options)
{
    const int caller_errno = errno;
    zolt::internal::clear_outputs(options);
    zolt_run_options known;
    if (!zolt::internal::read_options(options, &known))
        return -1;
    zolt::internal::job run(command, known);
    if (!run.start(known))
        return -1; // errno: why no child could be made
    const int status = run.finish();
    if (status != -1)
        errno = caller_errno;
    return status;
}
