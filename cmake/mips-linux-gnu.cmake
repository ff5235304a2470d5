# Cross-build for big-endian 32-bit MIPS Linux boards with Debian's g++-mips-linux-gnu.
# Unit tests run under qemu-mips-static through CTest.
set(OTANOTE_TRIPLET mips-linux-gnu)
set(OTANOTE_QEMU qemu-mips-static)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
