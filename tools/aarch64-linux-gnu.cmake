# CMake toolchain file for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); the Python headers come from the arm64 multiarch
# libpython3.11-dev, found through Debian's pyconfig.h, which picks the target's copy.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
# Tools run on the build machine; libraries must be the target's. Eigen is headers only,
# the same for every architecture, so its package configuration is taken from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
