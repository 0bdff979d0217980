# SPDX-License-Identifier: MIT
# musl on x86-64 with Debian's musl-tools: C through musl-gcc, the library's
# C++ sources through g++ with musl's specs file (they include C headers
# only, so no C++ library built for musl is needed). Static library only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_FLAGS_INIT "-specs /usr/lib/x86_64-linux-musl/musl-gcc.specs")
# There is no C++ runtime for musl to link a test program with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "musl: static library only")
# Installed beside Debian's own musl, in its multiarch directory.
set(CMAKE_INSTALL_LIBDIR lib/x86_64-linux-musl CACHE PATH
    "Object code libraries (lib/x86_64-linux-musl for this build)")
