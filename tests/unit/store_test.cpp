// The record store called directly, as the boot-control helpers and library
// users do.
#include "tests/sim/harness.h"

namespace otanote::test {
namespace {

using store = device;

// Each case builds a device on which get_bootloader_message fails: an eMMC image shorter than a
// record, a NAND with no /proc/mtd, or a NAND whose second simulated read fails with EIO.
TEST_F(store, failed_get_leaves_callers_record)
{
    struct {
        const char *name;
        void (*setup)();
    } cases[] = {
        {"short eMMC image", [] { sim::add_file("/proc/inand"), sim::add_file("/dev/misc", sim::bytes(100, 1)); }},
        {"NAND without table", [] { sim::add_nand(misc_dev, 8 * block, block, page); }},
        {"NAND read error",
         [] {
             sim::add_file("/proc/mtd", proc_mtd_text);
             sim::add_nand(misc_dev, 8 * block, block, page);
             sim::fail(sim::op::read, 2, EIO);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        c.setup();
        (void)load_mtd_table();
        bootloader_message mine = patterned_record();
        // The call must return -1 and leave mine byte for byte as patterned_record made it, so a
        // failed read never hands back a partly filled record.
        EXPECT_EQ(get_bootloader_message(&mine), -1);
        EXPECT_EQ(to_bytes(mine), to_bytes(patterned_record()));
        // Drops what the failed attempt printed, so it is not carried into the next case.
        sim::take_output();
    }
}

// Writes a patterned record and reads it back, once on eMMC and once on NAND, comparing both the
// bytes and the library's printed lines.
TEST_F(store, record_round_trips_on_both_media)
{
    const bootloader_message rec = patterned_record();
    for (bool on_emmc : {true, false}) {
        SCOPED_TRACE(on_emmc ? "eMMC" : "NAND");
        fresh();
        if (on_emmc)
            emmc(sim::bytes(1088));
        else
            nand({2});
        (void)load_mtd_table();
        // Discards what setup and table loading printed, so only the set and get lines are
        // compared below.
        sim::take_output();
        ASSERT_EQ(set_bootloader_message(&rec), 0);
        bootloader_message back{};
        ASSERT_EQ(get_bootloader_message(&back), 0);
        EXPECT_EQ(to_bytes(back), to_bytes(rec));
        const lines out = split(sim::take_output());
        // On NAND the write reports that it does not erase a bad block, then both the write and
        // the read find a good block at offset 0.
        const lines want =
            on_emmc ? lines{"emmc device!", "emmc device!"} : lines{"nand device!",
                                                                    "buff:/dev/mtd3",
                                                                    "mtd: not erasing bad block at 0x00040000",
                                                                    "nand write find good block offset:0",
                                                                    "nand device!",
                                                                    "buff:/dev/mtd3",
                                                                    "nand read find good block offset:0"};
        EXPECT_EQ(out, want);
    }
}

} // namespace
} // namespace otanote::test
