# The body of every cross toolchain file here: Debian's cross compiler for
# OTANOTE_TRIPLET, its C library under /usr/<triplet>, and the unit tests run
# through CTest under the qemu-user emulator OTANOTE_QEMU. Each toolchain
# file sets those two and CMAKE_SYSTEM_PROCESSOR, then includes this one.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${OTANOTE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OTANOTE_TRIPLET}-g++)
set(CMAKE_STRIP ${OTANOTE_TRIPLET}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${OTANOTE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${OTANOTE_QEMU} -L /usr/${OTANOTE_TRIPLET})
