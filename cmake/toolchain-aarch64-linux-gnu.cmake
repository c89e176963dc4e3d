# Cross build for 64-bit Arm Linux (aarch64) on a Debian x86-64 machine, the way
# scripts/build-arm64.sh uses it:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# Needs what `scripts/setup.sh --arm64` installs: Debian's cross compiler
# (crossbuild-essential-arm64) and the :arm64 development packages (multiarch). No
# sysroot: the arm64 libraries live in /usr/lib/aarch64-linux-gnu and their
# architecture-dependent headers in /usr/include/aarch64-linux-gnu, where the cross
# compiler and CMake's library search look for the multiarch tuple below.
#
# The programs the build runs are the host's: protoc comes from find_program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# pkgconf's cross wrapper reads only the arm64 .pc files.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for aarch64")

# Code generators and other build-time programs run here; libraries and headers are
# the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
