# Cross-build for 32-bit ARM Linux boards with Debian's g++-arm-linux-gnueabihf.
# Unit tests run under qemu-arm-static through CTest.
set(OTANOTE_TRIPLET arm-linux-gnueabihf)
set(OTANOTE_QEMU qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
