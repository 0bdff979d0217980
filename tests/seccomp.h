/* SPDX-License-Identifier: MIT */
/* seccomp filters for the tests, from C and C++: each call adds one filter
 * to this process and to the children it makes from then on, and returns
 * 1, or 0 with the reason in zt_seccomp_failure(). Filters stack: a call
 * refused by any of them is refused. Calls of other architectures (an
 * i386 binary on x86-64) pass every filter untouched. */
#ifndef ZOLT_TESTS_SECCOMP_H
#define ZOLT_TESTS_SECCOMP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Why the last filter could not be installed, for a skip message. */
const char *zt_seccomp_failure(void);

/* Which calls of a system call a refusal applies to, by one argument. */
enum zt_when_arg { zt_any_arg, zt_null_arg, zt_non_null_arg };

/* Refuses system call `nr` with `error`: every call of it, or only those
 * whose argument number `arg` is (or is not) a null pointer. */
int zt_refuse_call(long nr, int error, enum zt_when_arg when, unsigned arg);

/* Refuses system call `nr` with `error` where its first argument, a
 * descriptor, is in [lo, hi), and, unless `arg1` is -1, its second
 * argument's low 32 bits are `arg1` (an ioctl's request). */
int zt_refuse_call_on_fds(long nr, int error, unsigned lo, unsigned hi, long arg1);

/* Refuses every way of making a process (clone, clone3, fork, vfork). */
int zt_refuse_process_creation(int error);

/* Refuses clone3 with ENOSYS, as a kernel before 5.3 would. */
int zt_refuse_clone3(void);

/* Refuses clone3 with ENOSYS and a clone that shares memory until exec
 * (CLONE_VFORK) with `clone_error`, as a strict sandbox would, so that a
 * plain copy of the process is left; threads can still be made. */
int zt_refuse_shared_memory_clone(int clone_error);

/* Kills the process that makes system call `nr` (as by SIGSYS, and
 * without a core: dumps are turned off for this process), or only a call
 * whose first argument's low 32 bits are `arg0` when that is not -1. */
int zt_kill_on_call(long nr, long arg0);

/* Hands each of those calls to a supervisor instead, which reads them from
 * the returned descriptor (SECCOMP_IOCTL_NOTIF_RECV) and lets each go on
 * (SECCOMP_USER_NOTIF_FLAG_CONTINUE, Linux 5.5) or fails it; -1 if the
 * filter cannot be installed. */
int zt_notify_on_call(long nr, long arg0);

#ifdef __cplusplus
}
#endif

#endif
