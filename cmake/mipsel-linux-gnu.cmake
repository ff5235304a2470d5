# Cross-build for little-endian 32-bit MIPS Linux boards with Debian's g++-mipsel-linux-gnu.
# Unit tests run under qemu-mipsel-static through CTest.
set(OTANOTE_TRIPLET mipsel-linux-gnu)
set(OTANOTE_QEMU qemu-mipsel-static)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
