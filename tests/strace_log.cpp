// SPDX-License-Identifier: MIT
#include "strace_log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace {

// strace pads before " = result".
void set_result(call *c)
{
    // Searches from the right, so an " = " inside an argument is not taken for the result: in
    // `read(3, "a = b", 5) = 5` the last match gives 5.
    const auto eq = c->text.rfind(" = ");
    if (eq == std::string::npos)
        return;
    // atol stops at the first character that is not part of a decimal number, so "-1 ENOENT (...)"
    // gives -1, while "?" and a hexadecimal address both give 0.
    c->result = std::atol(c->text.c_str() + eq + 3);
    c->failed = c->result == -1;
}

} // namespace

std::map<int, task_calls> parse_log(const std::string &log)
{
    std::map<int, task_calls> tasks;
    // Holds an index rather than a pointer, because push_back on the task's calls may move them.
    std::map<int, long> open_call; // tid -> index of an unfinished call
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const int tid = std::atoi(line.c_str());
        std::string rest = line.substr(line.find_first_not_of(' ', space));
        auto &task = tasks[tid];
        if (rest.rfind("<... ", 0) == 0) {
            const auto it = open_call.find(tid);
            if (it != open_call.end()) {
                // The call keeps the place where it started, not where it resumed. The joined text
                // still contains "<unfinished ...>", which shape() cuts off.
                call &c = task.calls[static_cast<size_t>(it->second)];
                c.text += rest.substr(rest.find('>') + 1);
                open_call.erase(it);
                set_result(&c);
            }
            continue;
        }
        if (rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0)
            continue;
        const auto paren = rest.find('(');
        if (paren == std::string::npos)
            continue;
        call c;
        c.name = rest.substr(0, paren);
        c.text = rest;
        if (c.name == "write" && rest.starts_with("write(-1, \"")) {
            // `write(-1, "` is 11 characters long, so the marker's text starts at index 11 and
            // runs to the next quote.
            const auto end = rest.find('"', 11);
            task.markers.push_back(rest.substr(11, end - 11));
            // Taken before the write itself is pushed, so the position is the index of the
            // marker's own call.
            task.marker_at.push_back(task.calls.size());
        }
        if (rest.find("<unfinished ...>") != std::string::npos) {
            // This is the index the push_back below will give the call. If it never resumes, its
            // result stays 0 and failed stays false.
            open_call[tid] = static_cast<long>(task.calls.size());
        } else {
            set_result(&c);
        }
        task.calls.push_back(c);
    }
    return tasks;
}

std::optional<size_t> marker_index(const task_calls &t, const std::string &text)
{
    std::optional<size_t> at;
    for (size_t i = 0; i < t.markers.size(); ++i)
        if (t.markers[i] == text)
            at = t.marker_at[i];
    return at;
}

std::optional<call_map> locate(const std::map<int, task_calls> &tasks, std::string *why)
{
    call_map m;
    // A task with both markers is preferred. With the begin marker at index 4 and the end marker
    // at 9, the range covers calls 5 to 8.
    for (const auto &[tid, t] : tasks) {
        const auto b = marker_index(t, "sweep-begin");
        const auto e = marker_index(t, "sweep-end");
        if (b && e) {
            m.caller = tid;
            m.begin = *b + 1; // past the marker itself
            m.end = *e;
        }
    }
    for (const auto &[tid, t] : tasks) {
        const auto b = marker_index(t, "sweep-begin");
        if (b && m.caller == 0) { // cancelled: the call ends with the thread
            m.caller = tid;
            m.begin = *b + 1;
            m.end = t.calls.size();
        }
    }
    if (m.caller == 0) {
        *why = "no markers in the trace";
        return std::nullopt;
    }
    const auto &caller = tasks.at(m.caller);
    // Keeps the last successful clone in the range; failed calls (-1) and unfinished ones (0) do
    // not pass the test on result.
    for (size_t i = m.begin; i < m.end; ++i) {
        const call &c = caller.calls[i];
        if ((c.name == "clone3" || c.name == "clone") && c.result > 0)
            m.child = static_cast<int>(c.result);
    }
    // child_end stays 0 when the child has no logged calls or none of them is an execve.
    if (m.child != 0 && tasks.count(m.child) != 0) {
        const auto &child = tasks.at(m.child);
        for (size_t i = 0; i < child.calls.size(); ++i)
            if (child.calls[i].name == "execve") {
                m.child_end = i + 1;
                break;
            }
    }
    return m;
}

std::optional<size_t> nth_call(const task_calls &t, const std::string &name, int n)
{
    int seen = 0;
    // The count goes up only on a matching name, since && evaluates ++seen last. An n below 1
    // therefore finds nothing.
    for (size_t i = 0; i < t.calls.size(); ++i)
        if (t.calls[i].name == name && ++seen == n)
            return i;
    return std::nullopt;
}

int count_calls(const task_calls &t, const std::string &name, size_t upto)
{
    int seen = 0;
    for (size_t i = 0; i < upto && i < t.calls.size(); ++i)
        seen += t.calls[i].name == name ? 1 : 0;
    return seen;
}

// A call's name and first two arguments, without what changes from run to
// run (addresses, ids); later arguments may be results, shown differently
// when the call fails.
std::string shape(const std::string &whole)
{
    std::string text = whole.substr(0, whole.find(" <unfinished"));
    const auto comma = text.find(", ");
    // The cut falls at the second ", ": `openat(AT_FDCWD, "/x", O_RDONLY) = 3` becomes
    // `openat(AT_FDCWD, "/x"`.
    const auto second = comma == std::string::npos ? comma : text.find(", ", comma + 2);
    // npos is the largest size_t, so a separator that was not found loses to text.size() in the
    // minimum.
    text.resize(std::min({second, text.find(')'), text.size()}));
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // Must come before the digit test, which would otherwise take the 0 of "0x" as a number
        // and leave the address in place.
        if (text.compare(i, 2, "0x") == 0) {
            out += "0x";
            i += 2;
            while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])))
                ++i;
        } else if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            size_t j = i;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
                ++j;
            // Runs of three or more digits become N: `kill(12345, 0` turns into `kill(N, 0`, while
            // a short descriptor such as 3 is kept.
            out += j - i >= 3 ? std::string("N") : text.substr(i, j - i); // ids wrap round
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}
