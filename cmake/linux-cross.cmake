# The body of the ARM Linux toolchain files (linux-aarch64.cmake, linux-armhf.cmake), which set
# before including it:
#   TONESWEEP_CROSS_TRIPLET     GNU triplet of Debian's cross compiler (aarch64-linux-gnu)
#   TONESWEEP_CROSS_PROCESSOR   CMAKE_SYSTEM_PROCESSOR of the target (aarch64)
#   TONESWEEP_CROSS_QEMU        the qemu-user program that runs the target's code (qemu-aarch64)
#   TONESWEEP_CROSS_DEB_ARCH    the Debian architecture, of the libraries and packages (arm64)
#
# The build uses Debian's cross compiler (package g++-TRIPLET) against the target's own libraries
# from the multiarch archive (dpkg --add-architecture ARCH; libasound2-dev:ARCH,
# libgtest-dev:ARCH), which live in /usr/lib/TRIPLET beside the machine's own. Programs built
# here run under qemu-user, which CTest and GoogleTest's test discovery go through; with
# libc6:ARCH installed qemu finds the target's loader and libraries by itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TONESWEEP_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${TONESWEEP_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TONESWEEP_CROSS_TRIPLET}-g++)
# Where the target's libraries, headers and CMake packages are found.
set(CMAKE_LIBRARY_ARCHITECTURE ${TONESWEEP_CROSS_TRIPLET})

# Without qemu the programs build all the same; GoogleTest's tests are then listed only when
# the tests are run (where they fail), not after the build.
find_program(TONESWEEP_QEMU ${TONESWEEP_CROSS_QEMU})
if(TONESWEEP_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TONESWEEP_QEMU})
else()
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# The Debian architecture of the packages made from this build.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TONESWEEP_CROSS_DEB_ARCH})
