# Cross build for 32-bit ARM Linux, Debian's armhf (ARMv7, hard-float ABI), run under qemu-arm.
# Here long and size_t have 32 bits, and time_t too unless the C library is told otherwise.
# Usage: cmake --preset linux-armhf, or cmake -B DIR --toolchain cmake/linux-armhf.cmake
set(TONESWEEP_CROSS_TRIPLET arm-linux-gnueabihf)
set(TONESWEEP_CROSS_PROCESSOR armv7l)
set(TONESWEEP_CROSS_QEMU qemu-arm)
set(TONESWEEP_CROSS_DEB_ARCH armhf)
# GCC notes, on every use of std::sort over doubles, that the ABI for passing such arguments
# changed in GCC 7.1; nothing here is linked with code that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
