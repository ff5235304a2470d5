# Cross-build for 64-bit ARM Linux boards with Debian's g++-aarch64-linux-gnu.
# Unit tests run under qemu-aarch64-static through CTest.
set(OTANOTE_TRIPLET aarch64-linux-gnu)
set(OTANOTE_QEMU qemu-aarch64-static)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
