// SPDX-License-Identifier: MIT
// strace's log of the fault sweep's probe, read back: each task's calls in
// order with their results and the probe's markers, where the call under
// test ran, and the shape of a call that stays the same from run to run.
#ifndef ZOLT_TESTS_STRACE_LOG_H
#define ZOLT_TESTS_STRACE_LOG_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct call {
    std::string name;
    std::string text;    // the call as strace showed it, results included
    bool failed = false; // it returned -1
    long result = 0;
};

struct task_calls {
    std::vector<call> calls;
    std::vector<std::string> markers; // marker text in order
    std::vector<size_t> marker_at;    // calls.size() when the marker was made
};

// Parses "TID name(args) = result", "TID name(args <unfinished ...>" and
// "TID <... name resumed>rest"; signals and exits are skipped.
std::map<int, task_calls> parse_log(const std::string &log);

// Where the last marker `text` of a task was made.
std::optional<size_t> marker_index(const task_calls &t, const std::string &text);

// Where the call under test ran: the caller's calls between the markers,
// and the child's up to and including its execve.
struct call_map {
    int caller = 0;
    size_t begin = 0, end = 0;
    int child = 0;
    size_t child_end = 0; // one past the execve
};
std::optional<call_map> locate(const std::map<int, task_calls> &tasks, std::string *why);

// The nth (1-based) call of `name` in a task, counted as strace counts.
std::optional<size_t> nth_call(const task_calls &t, const std::string &name, int n);
// The calls of `name` among a task's first `upto`.
int count_calls(const task_calls &t, const std::string &name, size_t upto);

// A call's name and first two arguments, without what changes from run to
// run (addresses, ids).
std::string shape(const std::string &whole);

#endif
