// SPDX-License-Identifier: MIT
// Boost.Process's bp::system with every standard stream on bp::null, by
// default (fork) and with bp::posix::use_vfork, whose executor Boost 1.74
// compiles only with BOOST_POSIX_HAS_VFORK (see bench/CMakeLists.txt).
#include "peers.h"

#include <boost/process.hpp>
#include <boost/process/posix.hpp>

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

} // namespace

extern "C" int boost_system(char *command)
{
    return run(command);
}

extern "C" int boost_system_vfork(char *command)
{
    return run(command, bp::posix::use_vfork);
}
