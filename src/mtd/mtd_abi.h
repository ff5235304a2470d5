// The MTD requests otanote sends, checked at compile time against what the
// kernel expects on the target.
//
// The request codes come from the target's kernel headers, but Linux packs an
// ioctl request into 32 bits in two different ways: most architectures put
// two direction bits at the top (write 1, read 2) over a 14-bit argument size;
// MIPS, PowerPC, SPARC and Alpha put three there (none 1, read 2, write 4)
// over 13 bits. So MEMGETINFO is 0x80204d01 on ARM and x86 and 0x40204d01 on
// MIPS. A build that picks up another architecture's headers would send codes
// the kernel rejects (or worse, reads as a different request); every code is
// therefore rebuilt here from its fields, with the packing chosen from the
// compiler's own target and not from the headers, and compared.
#pragma once

#include <cstdint>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

namespace otanote::mtd_abi {

// How one family of architectures packs a request: number in bits 0-7, type
// in bits 8-15, argument size from bit 16 on, the direction above it.
struct ioc_packing {
    unsigned size_bits;
    uint32_t dir_read;  // the kernel fills the argument
    uint32_t dir_write; // the kernel reads the argument
};

inline constexpr ioc_packing two_dir_bits{14, 2, 1};
inline constexpr ioc_packing three_dir_bits{13, 2, 4};

#if defined(__mips__) || defined(__powerpc__) || defined(__sparc__) || defined(__alpha__)
inline constexpr ioc_packing target = three_dir_bits;
#else
inline constexpr ioc_packing target = two_dir_bits;
#endif

// The request with these fields; 0 when the size does not fit its field, which
// no real request is.
constexpr uint32_t request(ioc_packing p, uint32_t dir, uint32_t type, uint32_t nr, uint32_t size)
{
    if (size >= (1U << p.size_bits) || type > 0xff || nr > 0xff)
        return 0;
    return dir << (16 + p.size_bits) | size << 16 | type << 8 | nr;
}

constexpr uint32_t type_of(unsigned long code) { return static_cast<uint32_t>(code >> 8 & 0xff); }
constexpr uint32_t nr_of(unsigned long code) { return static_cast<uint32_t>(code & 0xff); }
constexpr uint32_t size_of(ioc_packing p, unsigned long code)
{
    return static_cast<uint32_t>(code >> 16 & ((1UL << p.size_bits) - 1));
}

// The packing itself, against the codes each family's kernels are known to use.
static_assert(request(two_dir_bits, two_dir_bits.dir_read, 'M', 1, 32) == 0x80204d01);
static_assert(request(two_dir_bits, two_dir_bits.dir_write, 'M', 11, 8) == 0x40084d0b);
static_assert(request(three_dir_bits, three_dir_bits.dir_read, 'M', 1, 32) == 0x40204d01);
static_assert(request(three_dir_bits, three_dir_bits.dir_write, 'M', 11, 8) == 0x80084d0b);

// The arguments: their layout is the same on every architecture, 32-bit or
// 64-bit, little- or big-endian.
static_assert(sizeof(mtd_info_user) == 32, "mtd_info_user layout");
static_assert(sizeof(erase_info_user) == 8, "erase_info_user layout");
static_assert(sizeof(__kernel_loff_t) == 8 && sizeof(long long) == 8, "the bad-block query takes a 64-bit offset");

// Each request: type 'M', its number, its argument size, and the whole code
// as this target's kernel decodes it.
static_assert(type_of(MEMGETINFO) == 'M' && nr_of(MEMGETINFO) == 1, "MEMGETINFO type and number");
static_assert(size_of(target, MEMGETINFO) == sizeof(mtd_info_user), "MEMGETINFO argument size");
static_assert(MEMGETINFO == request(target, target.dir_read, 'M', 1, sizeof(mtd_info_user)), "MEMGETINFO request code");

static_assert(type_of(MEMERASE) == 'M' && nr_of(MEMERASE) == 2, "MEMERASE type and number");
static_assert(size_of(target, MEMERASE) == sizeof(erase_info_user), "MEMERASE argument size");
static_assert(MEMERASE == request(target, target.dir_write, 'M', 2, sizeof(erase_info_user)), "MEMERASE request code");

static_assert(type_of(MEMGETBADBLOCK) == 'M' && nr_of(MEMGETBADBLOCK) == 11, "MEMGETBADBLOCK type and number");
static_assert(size_of(target, MEMGETBADBLOCK) == sizeof(long long), "MEMGETBADBLOCK argument size");
static_assert(MEMGETBADBLOCK == request(target, target.dir_write, 'M', 11, sizeof(long long)),
              "MEMGETBADBLOCK request code");

} // namespace otanote::mtd_abi
