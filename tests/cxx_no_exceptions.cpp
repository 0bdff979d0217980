// SPDX-License-Identifier: MIT
// <zolt.hpp> in a program built without exceptions and RTTI, as C++17:
// it compiles, and a call's result, error and captured bytes read back,
// the environment's array and the shared buffers included. Exits 0 when
// they do.
#include "zolt.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

int main()
{
    zolt::run_options limited;
    limited.timeout = std::chrono::seconds(30);
    const zolt::run_result seven = zolt::run(std::string_view("exit 7"), limited);
    if (!seven.exited() || seven.exit_code() != 7) {
        std::printf("exit 7 gave status %d, error %d\n", seven.status(), seven.error().value());
        return 1;
    }
    // The error of a call without a status, in the documented category.
    const zolt::run_result too_long = zolt::run(std::string(200000, ':'));
    if (too_long.error() != std::error_code(E2BIG, std::generic_category())) {
        std::printf("a line over the limit gave %s error %d\n", too_long.error().category().name(),
                    too_long.error().value());
        return 1;
    }
    // Input through the shell's environment and back, into a result that
    // outlives its copy.
    zolt::run_options streams;
    streams.input = "in";
    streams.environment = std::vector<std::string>{"V=env"};
    streams.merge_error = true;
    std::optional<zolt::run_result> first = zolt::run("cat; echo \" $V\" >&2", streams);
    const zolt::run_result copy = *first;
    first.reset();
    if (copy.output() != "in env\n") {
        std::printf("the streams gave \"%.*s\"\n", static_cast<int>(copy.output().size()),
                    copy.output().data());
        return 1;
    }
    zolt::shell_cmd(std::string("true"));
    return 0;
}
