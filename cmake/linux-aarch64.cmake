# Cross build for 64-bit ARM Linux (Debian's arm64: AArch64), run under qemu-aarch64.
# Usage: cmake --preset linux-arm64, or cmake -B DIR --toolchain cmake/linux-aarch64.cmake
set(TONESWEEP_CROSS_TRIPLET aarch64-linux-gnu)
set(TONESWEEP_CROSS_PROCESSOR aarch64)
set(TONESWEEP_CROSS_QEMU qemu-aarch64)
set(TONESWEEP_CROSS_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
