// The partition table and the raw NAND primitives, called directly.
#include "tests/sim/harness.h"

#include <cstdio>
#include <fcntl.h>
#include <numeric>
#include <sys/file.h>

#include "sys/sys.h"

namespace otanote::test {
namespace {

using mtd = device;

// Header line of /proc/mtd. It takes no entry, so a table holding only this line prints nothing
// and finds no partition.
const char *heading = "dev:    size   erasesize  name\n";

// The fixture's kernel text gives four partitions. Lookup by name is exact and case-sensitive, so
// "Misc" and the prefix "mis" both return -1 while "misc" returns 3.
TEST_F(mtd, table_parses_kernel_lines)
{
    sim::add_file("/proc/mtd", proc_mtd_text);
    ASSERT_EQ(load_mtd_table(), 0);
    EXPECT_EQ(split(sim::take_output()), table_lines);
    const auto table = mtd_table_inspect().partitions;
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[2].size, 0x400000u);
    EXPECT_EQ(table[2].erasesize, 0x20000u);
    EXPECT_EQ(get_mtd_num("misc"), 3);
    EXPECT_EQ(get_mtd_num("Misc"), -1);
    EXPECT_EQ(get_mtd_num("mis"), -1);
}

// One /proc/mtd text, the per-entry lines that loading it must print, and name-to-number lookups;
// -1 means no entry answers to that name.
struct table_case {
    const char *name;
    std::string text;
    lines printed;
    std::vector<std::pair<const char *, int>> lookups;
};

TEST_F(mtd, table_edge_cases)
{
    // A 63-character name: the longest an entry keeps, per the "name cut to 63" case.
    const std::string name63(63, 'n');
    std::string long_text = heading;
    // The 31-byte heading repeated 65 times makes 2015 bytes. That is enough that the mtd7 line
    // added next crosses the 2047-byte read limit.
    while (long_text.size() < 2000)
        long_text += heading; // lines that take no entry
    const size_t before_cut = long_text.size();
    long_text += "mtd7: 00100000 00020000 \"cutname_beyond_the_limit\"\n";
    // The name begins 25 bytes into the mtd7 line, after the number, two 8-digit hex fields,
    // spaces and the opening quote. With before_cut 2015 it starts at byte 2040, and only 7
    // characters ("cutname") fall before byte 2047.
    const std::string cut_name = long_text.substr(before_cut + 25, 2047 - before_cut - 25);

    std::string many = heading;
    lines many_printed;
    // 34 entries are written but only mtd0 to mtd31 are expected in the output. The 33rd and later
    // lines are dropped, so p32 is not found.
    for (int i = 0; i < 34; i++) {
        many += "mtd" + std::to_string(i) + ": 00020000 00020000 \"p" + std::to_string(i) + "\"\n";
        if (i < 32)
            many_printed.push_back("mtd" + std::to_string(i) + "  <------------>   p" + std::to_string(i));
    }

    const table_case cases[] = {
        {"heading only", heading, {}, {{"misc", -1}}},
        {"duplicate names: first wins",
         std::string(heading) + "mtd1: 1000 1000 \"misc\"\nmtd2: 1000 1000 \"misc\"\n",
         {"mtd1  <------------>   misc", "mtd2  <------------>   misc"},
         {{"misc", 1}}},
        {"name cut to 63",
         std::string(heading) + "mtd5: 1000 1000 \"" + name63 + "xyz\"\n",
         {"mtd5  <------------>   " + name63},
         {{name63.c_str(), 5}}},
        {"empty name skipped",
         std::string(heading) + "mtd0: 1000 1000 \"\"\nmtd1: 1000 1000 \"b\"\n",
         {"mtd1  <------------>   b"},
         {{"b", 1}}},
        {"closing quote not needed", "mtd4: 1000 1000 \"misc", {"mtd4  <------------>   misc"}, {{"misc", 4}}},
        {"opening quote needed",
         "mtd4: 1000 1000 misc\"\nmtd5: 1000 1000 \"ok\"\n",
         {"mtd5  <------------>   ok"},
         {{"misc", -1}, {"misc\"", -1}, {"ok", 5}}},
        {"garbage lines skipped",
         "junk\nmtdX: 1 1 \"a\"\nmtd3: zz 1000 \"a\"\nmtd6: 1000 1000 \"ok\"\n",
         {"mtd6  <------------>   ok"},
         {{"ok", 6}, {"a", -1}}},
        {"more than 32: the rest ignored", many, many_printed, {{"p31", 31}, {"p32", -1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // fresh() resets the simulated files and the loaded table. Without it, the load-once rule
        // would keep the first case's table for every later case.
        fresh();
        sim::add_file("/proc/mtd", c.text);
        ASSERT_EQ(load_mtd_table(), 0);
        EXPECT_EQ(split(sim::take_output()), c.printed);
        for (const auto &[name, num] : c.lookups)
            EXPECT_EQ(get_mtd_num(name), num) << name;
    }

    // Only the first 2047 bytes count; a name cut by that limit is kept cut.
    fresh();
    sim::add_file("/proc/mtd", long_text);
    ASSERT_EQ(load_mtd_table(), 0);
    EXPECT_EQ(split(sim::take_output()).back(), "mtd7  <------------>   " + cut_name);
    EXPECT_EQ(get_mtd_num(cut_name.c_str()), 7);
}

// Once loaded, the table is not read again. Replacing /proc/mtd with one byte changes neither the
// result nor the lookups, and the second load prints nothing.
TEST_F(mtd, table_loads_once)
{
    sim::add_file("/proc/mtd", proc_mtd_text);
    ASSERT_EQ(load_mtd_table(), 0);
    sim::take_output();
    sim::file("/proc/mtd") = sim::bytes{'x'};
    EXPECT_EQ(load_mtd_table(), 0);
    EXPECT_EQ(sim::take_output(), "");
    EXPECT_EQ(get_mtd_num("misc"), 3);
}

TEST_F(mtd, table_load_failures)
{
    // The fixture starts with no /proc/mtd, so the open fails and the table stays unloaded.
    EXPECT_EQ(load_mtd_table(), -1);
    EXPECT_EQ(sim::take_output(), "open /proc/mtd failed!\n");
    EXPECT_FALSE(mtd_table_inspect().loaded);

    sim::add_file("/proc/mtd", proc_mtd_text);
    sim::fail(sim::op::read, 1, EIO);
    EXPECT_EQ(load_mtd_table(), -1);
    EXPECT_EQ(sim::take_output(), "read /proc/mtd failed!\n");

    // The copy of the third name fails: two entries stay, the flag stays
    // clear, and a later load parses again.
    sim::fail(sim::op::alloc, 3, ENOMEM);
    EXPECT_EQ(load_mtd_table(), -1);
    EXPECT_EQ(sim::take_output(), "mtd2 name is NULL\n");
    EXPECT_EQ(mtd_table_inspect().partitions.size(), 2u);
    EXPECT_FALSE(mtd_table_inspect().loaded);
    // Entries parsed before the failed copy remain searchable even though the table is not marked
    // loaded.
    EXPECT_EQ(get_mtd_num("env"), 1);
}

// A bare MTD device: 4 blocks of 16 KiB with 2 KiB pages.
class nand_dev : public device {
protected:
    static constexpr uint32_t eb = 16 * kib;
    // Adds /dev/mtd0 with four 16 KiB erase blocks and 2 KiB pages. The bad set holds block
    // indices, so {1, 3} are the blocks at 0x4000 and 0xc000.
    sim::nand &dev(std::set<uint32_t> bad = {}) { return sim::add_nand("/dev/mtd0", 4 * eb, eb, page, std::move(bad)); }
};

TEST_F(nand_dev, erase_skips_bad_blocks)
{
    sim::nand &n = dev({1, 3});
    // Zeroing the whole device first shows which blocks were erased (now 0xFF) and which bad ones
    // were left alone (still 0x00).
    std::fill(n.data.begin(), n.data.end(), 0x00);
    ASSERT_EQ(nand_erase("/dev/mtd0", 0, 4 * eb), 0);
    EXPECT_EQ(split(sim::take_output()),
              (lines{"mtd: not erasing bad block at 0x00004000", "mtd: not erasing bad block at 0x0000c000"}));
    EXPECT_EQ(n.erases, 2);
    EXPECT_EQ(std::count(n.data.begin(), n.data.begin() + eb, 0xFF), eb);
    EXPECT_EQ(std::count(n.data.begin() + eb, n.data.begin() + 2 * eb, 0x00), eb);
}

TEST_F(nand_dev, erase_edges)
{
    sim::nand &n = dev({0, 1, 2, 3});
    EXPECT_EQ(nand_erase("/dev/mtd0", 0, 4 * eb), 0);
    EXPECT_EQ(split(sim::take_output()).size(), 4u);
    EXPECT_EQ(n.erases, 0);

    // Length 0 still opens, checks and asks for the geometry.
    EXPECT_EQ(nand_erase("/dev/mtd0", 0, 0), 0);
    EXPECT_EQ(sim::take_output(), "");
    EXPECT_EQ(sim::calls(sim::op::fstat), 2);
    // Six ioctls in total: the first call's MEMGETINFO plus four bad-block queries, then a single
    // MEMGETINFO from the zero-length call, which queries no block.
    EXPECT_EQ(sim::calls(sim::op::ioctl), 4 + 1 + 1);

    sim::add_file("/dev/mtd9", sim::bytes(64));
    EXPECT_EQ(nand_erase("/dev/mtd9", 0, eb), -1);
    // A regular file fails the character-device check after fstat. That line is printed without a
    // newline.
    EXPECT_EQ(sim::take_output(), "/dev/mtd9: not a char device");

    // A range whose end does not fit 32 bits is refused before the device
    // is opened; its end would wrap below its start and nothing be erased.
    const std::pair<uint32_t, uint32_t> past_4g[] = {{0xFFFFC000, 2 * eb}, {0xFFFFC000, eb}, {eb, UINT32_MAX}};
    for (const auto &[start, length] : past_4g) {
        SCOPED_TRACE(start);
        const int opens = sim::calls(sim::op::open);
        EXPECT_EQ(nand_erase("/dev/mtd0", start, length), -1);
        char line[80];
        std::snprintf(line, sizeof line, "erase of 0x%08x bytes at 0x%08x passes 4 GiB!\n", length, start);
        EXPECT_EQ(sim::take_output(), line);
        // The open count must not change, showing the range check comes before the device is
        // touched.
        EXPECT_EQ(sim::calls(sim::op::open), opens);
    }
}

struct erase_fault {
    const char *name;
    sim::op what;
    int nth;
    std::string out;
    int erased; // blocks erased before the failure
};

TEST_F(nand_dev, erase_failures)
{
    // On a good device the ioctls run MEMGETINFO, then a query and an erase per block. The 4th is
    // block 1's query and the 5th is block 1's erase at 0x4000, so both leave exactly block 0
    // erased.
    const erase_fault cases[] = {
        {"open", sim::op::open, 1, "open /dev/mtd0 failed!\n", 0},
        {"fstat", sim::op::fstat, 1, "fstat /dev/mtd0 failed!\n", 0},
        {"MEMGETINFO", sim::op::ioctl, 1, "get MEMGETINFO failed!\n", 0},
        {"bad block query", sim::op::ioctl, 4, "MEMGETBADBLOCK error", 1},
        {"erase", sim::op::ioctl, 5, "mtd: erase failure at 0x00004000\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        sim::nand &n = dev();
        sim::fail(c.what, c.nth, EIO);
        EXPECT_EQ(nand_erase("/dev/mtd0", 0, 4 * eb), -1);
        EXPECT_EQ(sim::take_output(), c.out);
        EXPECT_EQ(n.erases, c.erased);
        EXPECT_EQ(sim::open_fds(), 0);
    }
}

TEST_F(nand_dev, read_finds_first_good_block)
{
    sim::nand &n = dev({0, 1});
    // Blocks 0 and 1 are bad, so the first good block starts at 2*eb = 32768. Its first page is
    // filled with 0, 1, 2, ... to show which page the read returned.
    std::iota(n.data.begin() + 2 * eb, n.data.begin() + 2 * eb + page, 0);
    std::array<uint8_t, 16> got{};
    ASSERT_EQ(nand_read("/dev/mtd0", 0, got.data(), got.size()), 0);
    EXPECT_EQ(split(sim::take_output()), (lines{"Skipping bad block at 0x00000000", "Skipping bad block at 0x00004000",
                                                "nand read find good block offset:32768"}));
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[15], 15);

    // A page-aligned offset inside a block still reads the block's first page.
    ASSERT_EQ(nand_read("/dev/mtd0", 2 * eb + 3 * page, got.data(), got.size()), 0);
    EXPECT_EQ(sim::take_output(), "nand read find good block offset:32768\n");
    EXPECT_EQ(got[15], 15);
}

struct page_refusal {
    const char *name;
    uint32_t offset;
    uint32_t len;
    std::set<uint32_t> bad;
    lines out;
};

TEST_F(nand_dev, page_access_refusals)
{
    const page_refusal cases[] = {
        {"unaligned", 100, 16, {}, {"start address is not page aligned"}},
        {"longer than a page", 0, page + 1, {}, {"read of 2049 bytes does not fit a 2048-byte page!"}},
        {"no good block left",
         0,
         16,
         {0, 1, 2, 3},
         {"Skipping bad block at 0x00000000", "Skipping bad block at 0x00004000", "Skipping bad block at 0x00008000",
          "Skipping bad block at 0x0000c000", "not enough space in MTD devicenand read find good block offset:65536",
          "offset(65536) over limit(65536)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        dev(c.bad);
        std::vector<uint8_t> buf(c.len, 0x5A);
        EXPECT_EQ(nand_read("/dev/mtd0", c.offset, buf.data(), c.len), -1);
        EXPECT_EQ(split(sim::take_output()), c.out);
        // A refused read must leave the 0x5A fill intact and must not leave any allocation behind.
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x5A), c.len) << "destination touched";
        EXPECT_EQ(sim::live_allocs(), 0);
    }
    // Refusals come before any block is queried or any buffer is taken.
    fresh();
    dev();
    std::array<uint8_t, 4> small{};
    EXPECT_EQ(nand_read("/dev/mtd0", 100, small.data(), small.size()), -1);
    // One ioctl means only MEMGETINFO ran: the alignment check precedes every bad-block query and
    // the page-buffer allocation.
    EXPECT_EQ(sim::calls(sim::op::ioctl), 1);
    EXPECT_EQ(sim::calls(sim::op::alloc), 0);
}

TEST_F(nand_dev, write_pads_record_with_zeros)
{
    sim::nand &n = dev({0});
    // Erasing first sets every page to 0xFF, so the zero padding written after the record can be
    // told apart from untouched flash.
    ASSERT_EQ(nand_erase("/dev/mtd0", 0, 4 * eb), 0);
    sim::take_output();
    const bootloader_message rec = patterned_record();
    ASSERT_EQ(nand_write("/dev/mtd0", 0, &rec, sizeof rec), 0);
    EXPECT_EQ(split(sim::take_output()),
              (lines{"Skipping bad block at 0x00000000", "nand write find good block offset:16384"}));
    // Block 0 is bad, so the 1088-byte record lands at 16384. The rest of that 2048-byte page, 960
    // bytes, is zero. Everything after that page, 3*eb - page bytes, stays erased.
    EXPECT_EQ(sim::bytes(n.data.begin() + eb, n.data.begin() + eb + 1088), to_bytes(rec));
    EXPECT_EQ(std::count(n.data.begin() + eb + 1088, n.data.begin() + eb + page, 0x00), 960);
    EXPECT_EQ(std::count(n.data.begin() + eb + page, n.data.end(), 0xFF), 3 * eb - page);
    EXPECT_EQ(n.programs, 1);
}

TEST_F(nand_dev, record_refused_on_small_pages)
{
    // 512-byte pages cannot hold the 1088-byte record, so the write is refused before any program.
    sim::nand &n = sim::add_nand("/dev/mtd0", 4 * 16 * kib, 16 * kib, 512);
    const bootloader_message rec = patterned_record();
    EXPECT_EQ(nand_write("/dev/mtd0", 0, &rec, sizeof rec), -1);
    EXPECT_EQ(sim::take_output(), "write of 1088 bytes does not fit a 512-byte page!\n");
    EXPECT_EQ(n.programs, 0);
}

TEST_F(nand_dev, size_of_device)
{
    dev();
    EXPECT_EQ(get_mtd_size("/dev/mtd0"), static_cast<int>(4 * eb));
    EXPECT_EQ(get_mtd_size("/dev/mtd7"), -1);
    EXPECT_EQ(sim::take_output(), "open /dev/mtd7 failed!\n");
    // The first get_mtd_size call used ioctl number 1, so failing the 2nd hits the MEMGETINFO of
    // the next call.
    sim::fail(sim::op::ioctl, 2, EIO);
    EXPECT_EQ(get_mtd_size("/dev/mtd0"), -1);
    EXPECT_EQ(sim::take_output(), "get MEMGETINFO failed!\n");
}

// The primitives take no lock: a program that moves the record with them
// locks misc's node itself, exclusive for a write, shared for a read, and
// its own lock must not hold them off. With the table loaded, as a program
// has it.
TEST_F(mtd, primitives_work_under_the_callers_own_lock)
{
    sim::nand &n = nand();
    ASSERT_EQ(load_mtd_table(), 0);
    const bootloader_message rec = patterned_record();
    const long long start = sim::now_ms();
    for (const int mode : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(mode == LOCK_EX ? "exclusive" : "shared");
        sim::take_output();
        const int own = sys::open(misc_dev, O_RDONLY);
        ASSERT_GE(own, 0);
        // LOCK_NB makes the test's own lock fail at once rather than wait if it were contended.
        ASSERT_EQ(sys::flock(own, mode | LOCK_NB), 0);
        const int size = get_mtd_size(misc_dev);
        EXPECT_EQ(size, static_cast<int>(n.size));
        if (mode == LOCK_EX) {
            // The exclusive pass erases the whole partition and writes the record. The shared pass
            // then reads the record left by that write.
            EXPECT_EQ(nand_erase(misc_dev, 0, static_cast<uint32_t>(size)), 0);
            EXPECT_EQ(nand_write(misc_dev, 0, &rec, sizeof rec), 0);
        }
        bootloader_message back{};
        EXPECT_EQ(nand_read(misc_dev, 0, &back, sizeof back), 0);
        EXPECT_EQ(to_bytes(back), to_bytes(rec));
        // The erase adds no line here, so only the write and read each report their good-block
        // offset.
        const lines want = mode == LOCK_EX
                               ? lines{"nand write find good block offset:0", "nand read find good block offset:0"}
                               : lines{"nand read find good block offset:0"};
        EXPECT_EQ(split(sim::take_output()), want);
        sys::close(own);
    }
    // The simulated clock must not advance. Any primitive that blocked on the caller's lock would
    // show up as elapsed time.
    EXPECT_EQ(sim::now_ms(), start) << "a primitive waited";
}

} // namespace
} // namespace otanote::test
