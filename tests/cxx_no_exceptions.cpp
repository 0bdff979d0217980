// SPDX-License-Identifier: MIT
// <zolt.hpp> in a program built without exceptions and RTTI, as C++17:
// it compiles, and a call's result reads back. Exits 0 when it does.
#include "zolt.hpp"

#include <cstdio>

int main()
{
    zolt::run_options limited;
    limited.timeout = std::chrono::seconds(30);
    const zolt::run_result seven = zolt::run(std::string_view("exit 7"), limited);
    if (!seven.exited() || seven.exit_code() != 7) {
        std::printf("exit 7 gave status %d, error %d\n", seven.status(), seven.error().value());
        return 1;
    }
    zolt::shell_cmd(std::string("true"));
    return 0;
}
