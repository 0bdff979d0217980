/* SPDX-License-Identifier: MIT */
// The faults that keep the shell from starting, each put in place by a
// real mechanism, with what each call makes of it side by side: the
// warning shell_cmd reports and the errno zolt_run returns. And the steps
// in which a child can be killed, with the warning that names the step.
#ifndef ZOLT_TESTS_FAULTS_H
#define ZOLT_TESTS_FAULTS_H

#include <ostream>
#include <string>
#include <vector>

namespace zt {

struct fault {
    const char *name;
    // Puts the fault in place inside the isolated process, before the
    // creation path is taken; may ZT_SKIP.
    void (*inject)();
    // zolt_run's working directory, in the scratch directory; null: none.
    const char *directory;
    // The command line ends in a comment over the kernel's limit for a
    // single argument.
    bool long_line;
    // What shell_cmd reports, once; "": nothing, the command runs. Null:
    // not a fault shell_cmd can meet (it takes no directory).
    const char *warning;
    // The errno zolt_run returns with -1; 0: the command runs.
    int error;
};

void PrintTo(const fault &f, std::ostream *os);
const std::vector<fault> &faults();
// Those with a warning.
std::vector<fault> faults_of_shell_cmd();

// The tail the long_line faults append to the command line.
extern const std::string too_long;

// A seccomp filter kills the child (SIGSYS) at its first call of the
// step's system call, one the caller does not make meanwhile.
struct killed_step {
    const char *name;
    long syscall;
    long arg0; // -1: any
    // The zolt_run flags and directory without which the child never
    // takes the step; shell_cmd takes only the steps that need neither.
    unsigned flags;
    bool with_directory;
    // The step as shell_cmd's warning names it; null: not reported, as
    // a child that dies inside execve is the command's business.
    const char *step;
};

void PrintTo(const killed_step &k, std::ostream *os);
const std::vector<killed_step> &killed_steps();
std::vector<killed_step> killed_steps_of_shell_cmd();

} // namespace zt

#endif
