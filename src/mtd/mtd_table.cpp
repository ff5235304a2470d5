// "/proc/mtd" into the partition table. The kernel lists one partition a line:
//   mtd4: 00100000 00020000 "misc"
#include "mtd/mtd_table.h"

#include "otanote/otanote.h"
#include "common/handles.h"
#include "common/out.h"
#include "sys/sys.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

constexpr const char *proc_mtd = "/proc/mtd";
// Bounds both the sscanf field width (%63) and copy_name's strnlen, so a parsed name never exceeds
// 63 characters plus its NUL.
constexpr size_t name_max = 63;

// Heap copy of at most name_max characters, always NUL-terminated; nullptr when sys::alloc fails.
// mtd_table_clear frees it with sys::release.
char *copy_name(const char *name)
{
    size_t n = strnlen(name, name_max);
    auto *copy = static_cast<char *>(otanote::sys::alloc(n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, name, n);
        copy[n] = '\0';
    }
    return copy;
}

} // namespace

namespace otanote {

// Reached from outside src/mtd/ only through the functions of mtd_table.h.
mtd_partition mtd_table[MTD_TABLE_MAX];
int32_t mtd_count = 0;
bool mtd_table_loaded = false;

// Clearing mtd_table_loaded makes the next load_mtd_table read "/proc/mtd" again instead of
// returning at once.
void mtd_table_clear()
{
    for (int32_t i = 0; i < mtd_count; i++) {
        sys::release(mtd_table[i].name);
        mtd_table[i] = {};
    }
    mtd_count = 0;
    mtd_table_loaded = false;
}

mtd_table_view mtd_table_inspect()
{
    return {std::span<const mtd_partition>(mtd_table, static_cast<size_t>(mtd_count)), mtd_table_loaded};
}

} // namespace otanote

using namespace otanote;

// Lines that do not match the pattern, such as the kernel's header line, are skipped; at most
// MTD_TABLE_MAX partitions are kept.
int load_mtd_table(void)
{
    if (mtd_table_loaded)
        return 0;

    std::array<char, 2048> buf; // zeroed only once there is a table: eMMC devices have none
    ssize_t got;
    {
        unique_fd fd(sys::open(proc_mtd, O_RDONLY));
        if (!fd.ok()) {
            print_fmt("open %s failed!\n", proc_mtd);
            return -1;
        }
        // One read: the table must fit the buffer; the last byte stays NUL.
        buf.fill('\0');
        got = sys::read(fd.get(), buf.data(), buf.size() - 1);
    }
    if (got < 0) {
        print_fmt("read %s failed!\n", proc_mtd);
        return -1;
    }

    const char *end = buf.data() + got;
    for (const char *pos = buf.data(); pos < end && mtd_count < MTD_TABLE_MAX;) {
        int num;
        unsigned long long size, erasesize;
        char name[name_max + 1] = {};
        // For the line mtd4: 00100000 00020000 "misc" this yields num 4, size 0x100000, erasesize
        // 0x20000 and name "misc".
        if (std::sscanf(pos, "mtd%d: %llx %llx \"%63[^\"]", &num, &size, &erasesize, name) == 4) {
            mtd_partition &p = mtd_table[mtd_count];
            p.num = num;
            p.size = size;
            p.erasesize = erasesize;
            p.name = copy_name(name);
            // Entries already counted stay in the table, and mtd_table_loaded stays false.
            if (p.name == nullptr) {
                print_fmt("mtd%d name is NULL\n", num);
                return -1;
            }
            mtd_count++;
        }
        // The search stops at end, so a last line without a newline ends the loop.
        const char *nl = static_cast<const char *>(std::memchr(pos, '\n', static_cast<size_t>(end - pos)));
        pos = nl != nullptr ? nl + 1 : end;
    }

    mtd_table_loaded = true;
    for (int32_t i = 0; i < mtd_count; i++)
        print_fmt("mtd%d  <------------>   %s\n", mtd_table[i].num, mtd_table[i].name);
    return 0;
}

// Searches only what a load already kept: with an empty table every name gives -1. The first
// matching entry wins.
int get_mtd_num(const char *name)
{
    for (int32_t i = 0; i < mtd_count; i++) {
        if (std::strcmp(mtd_table[i].name, name) == 0)
            return mtd_table[i].num;
    }
    return -1;
}
