// SPDX-License-Identifier: MIT
// Boost.Process's bp::system with every standard stream on bp::null, and
// bp::child with its output on a bp::ipstream read to the end, by default
// (fork) and with bp::posix::use_vfork, whose executor Boost 1.74 compiles
// only with BOOST_POSIX_HAS_VFORK (see bench/CMakeLists.txt).
#include "peers.h"

#include <boost/process.hpp>
#include <boost/process/posix.hpp>

#include <array>

#include <string>
#include <system_error>
#include <vector>

namespace bp = boost::process;

namespace {

template <typename... Extra>
int run(char *command, Extra &&...extra)
{
    std::error_code error;
    const int status =
        bp::system(bp::exe = "/bin/sh", bp::args = std::vector<std::string>{"-c", command},
                   bp::std_in<bp::null, bp::std_out> bp::null, bp::std_err > bp::null, error,
                   std::forward<Extra>(extra)...);
    return error ? -1 : status;
}

template <typename... Extra>
int capture(char *command, size_t *bytes, Extra &&...extra)
{
    std::error_code error;
    bp::ipstream output;
    bp::child child(bp::exe = "/bin/sh", bp::args = std::vector<std::string>{"-c", command},
                    bp::std_in<bp::null, bp::std_out> output, bp::std_err > bp::null, error,
                    std::forward<Extra>(extra)...);
    if (error)
        return -1;
    std::string text;
    std::array<char, 4096> chunk{};
    while (output.read(chunk.data(), chunk.size()) || output.gcount() > 0)
        text.append(chunk.data(), static_cast<size_t>(output.gcount()));
    child.wait(error);
    *bytes = text.size();
    return error ? -1 : child.exit_code();
}

} // namespace

extern "C" int boost_system(char *command)
{
    return run(command);
}

extern "C" int boost_system_vfork(char *command)
{
    return run(command, bp::posix::use_vfork);
}

extern "C" int boost_child_capture(char *command, size_t *bytes)
{
    return capture(command, bytes);
}

extern "C" int boost_child_capture_vfork(char *command, size_t *bytes)
{
    return capture(command, bytes, bp::posix::use_vfork);
}
