# Cross build for 64-bit ARM Linux (Debian's arm64: AArch64) with Debian's cross compiler
# (package g++-aarch64-linux-gnu) against the target's own libraries from the multiarch archive
# (dpkg --add-architecture arm64; libasound2-dev:arm64, libgtest-dev:arm64), which live in
# /usr/lib/aarch64-linux-gnu beside the machine's own. Programs built here run under
# qemu-aarch64 (package qemu-user), which CTest and GoogleTest's test discovery go through; with
# libc6:arm64 installed qemu finds the target's loader and libraries by itself.
# Usage: cmake --preset linux-arm64, or cmake -B DIR --toolchain cmake/linux-aarch64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Where the target's libraries, headers and CMake packages are found.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Without qemu the programs build all the same; GoogleTest's tests are then listed only when
# the tests are run (where they fail), not after the build.
find_program(TONESWEEP_QEMU qemu-aarch64)
if(TONESWEEP_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TONESWEEP_QEMU})
else()
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# The Debian architecture of the packages made from this build.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
