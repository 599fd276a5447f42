# Cross build for 32-bit ARM Linux, Debian's armhf (ARMv7, hard-float ABI), with Debian's cross
# compiler (package g++-arm-linux-gnueabihf) against the target's own libraries from the
# multiarch archive (dpkg --add-architecture armhf; libasound2-dev:armhf, libgtest-dev:armhf),
# which live in /usr/lib/arm-linux-gnueabihf beside the machine's own. Programs built here run
# under qemu-arm (package qemu-user), which CTest and GoogleTest's test discovery go through;
# with libc6:armhf installed qemu finds the target's loader and libraries by itself.
# Here long and size_t have 32 bits, and time_t too unless the C library is told otherwise.
# Usage: cmake --preset linux-armhf, or cmake -B DIR --toolchain cmake/linux-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Where the target's libraries, headers and CMake packages are found.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# GCC notes, on every use of std::sort over doubles, that the ABI for passing such arguments
# changed in GCC 7.1; nothing here is linked with code that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Without qemu the programs build all the same; GoogleTest's tests are then listed only when
# the tests are run (where they fail), not after the build.
find_program(TONESWEEP_QEMU qemu-arm)
if(TONESWEEP_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TONESWEEP_QEMU})
else()
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# The Debian architecture of the packages made from this build.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
