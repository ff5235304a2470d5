// Boot counting on the simulated boards: the A/B control block kept through
// every record write on both media and every NAND page size, the library's
// edits and questions, the opt-in, and the otanote-ab tool over them.
#include "tests/sim/harness.h"

#include <cstring>
#include <functional>
#include <optional>

// boot/ab/otanote_ab.c, compiled with main renamed (tests/CMakeLists.txt).
extern "C" int otanote_ab_main(int argc, char **argv);

namespace otanote::test {
namespace {

// The boards: eMMC, and NAND with 2 KiB pages (the block in the page after
// the record's), 4 KiB pages (the block in the record's own page), and a
// first block gone bad.
enum class board_kind { emmc, nand_2k, nand_4k, nand_bad };
// Every test that loops over this array runs its whole body once per board, so a case added to a
// table below is checked on eMMC and on each NAND layout.
const board_kind every_board[] = {board_kind::emmc, board_kind::nand_2k, board_kind::nand_4k, board_kind::nand_bad};

// Only the trace labels use these names, so a failure shows which board it came from.
const char *name_of(board_kind k)
{
    switch (k) {
    case board_kind::emmc:
        return "eMMC";
    case board_kind::nand_2k:
        return "NAND, 2 KiB pages";
    case board_kind::nand_4k:
        return "NAND, 4 KiB pages";
    case board_kind::nand_bad:
        return "NAND, first block bad";
    }
    return "?";
}

// Each test calls fresh() and then lay() once per case, so a case starts from a new simulated
// device rather than from what the previous case left on misc.
class ab : public device {
protected:
    // lay() sets this, but none of the helpers shown here read it back; they tell eMMC from NAND
    // by whether /dev/misc exists.
    board_kind kind_ = board_kind::emmc;

    // misc holding rec and, if given, ctl at 2048; the table loaded.
    void lay(board_kind k, const bootloader_message &rec, const bootloader_control *ctl)
    {
        kind_ = k;
        if (k == board_kind::emmc) {
            emmc(emmc_misc_image(rec, ctl));
        } else {
            // The nand_bad board marks block 0 bad, so place() and the library have to skip ahead
            // to the first good block; stored_record reads from that block too.
            sim::nand &n = nand_paged(k == board_kind::nand_4k ? 4 * kib : 2 * kib,
                                      k == board_kind::nand_bad ? std::set<uint32_t>{0} : std::set<uint32_t>{});
            place(n, rec);
            if (ctl != nullptr)
                place_control(n, *ctl);
        }
        (void)load_mtd_table();
        // Drops what load_mtd_table printed, so a test's out() holds only the lines of the call it
        // checks.
        sim::take_output();
    }

    // Shorthand for a laid block, so a case table can pass a bootloader_control value where the
    // pointer overload would need nullptr or an address.
    void lay(board_kind k, const bootloader_message &rec, const bootloader_control &ctl) { lay(k, rec, &ctl); }

    // Decodes the record at the start of misc, for tests that check one field rather than every
    // byte.
    static bootloader_message record() { return from_bytes(stored_record()); }

    static sim::bytes stored_record()
    {
        if (sim::exists("/dev/misc")) {
            const sim::bytes &f = sim::file("/dev/misc");
            return sim::bytes(f.begin(), f.begin() + OTANOTE_RECORD_SIZE);
        }
        const sim::nand &n = sim::flash(misc_dev);
        // The record sits at the start of the first good block, so on the nand_bad board it is
        // read from block 1, not from offset 0.
        const auto at = n.data.begin() + static_cast<std::ptrdiff_t>(size_t{first_good_block(n.bad)} * block);
        return sim::bytes(at, at + OTANOTE_RECORD_SIZE);
    }

    // Changes made to misc: eMMC writes and flushes, NAND erases and programs.
    static int writes()
    {
        // The eMMC count includes flushes, so a write followed by a flush counts as two; tests
        // only compare counts with each other or with zero.
        if (sim::exists("/dev/misc"))
            return sim::calls(sim::op::write) + sim::calls(sim::op::flush);
        // Erases and programs are summed, so a single erase with nothing programmed after it still
        // counts as a change.
        return sim::flash(misc_dev).erases + sim::flash(misc_dev).programs;
    }

    static lines out() { return split(sim::take_output()); }

    // The tool runs as a separate main with its own argv; its status and every line it printed
    // come back together.
    static result tool(std::vector<std::string> words)
    {
        const run_output r = board::run(std::move(words), otanote_ab_main);
        return {r.status(), split(r.output)};
    }
};

// A board that counts boots: a good and first, b behind it with no tries.
const bootloader_control counted = laid_control({15, 7, true}, {14, 0}, "a", 2, 0);

// Both fields of bootinfo name the same slot, so edits that move the slot are checked against a
// record where suffix and byte agree.
bootloader_message record_naming(unsigned slot)
{
    bootloader_message m = patterned_record();
    std::memcpy(m.bootinfo.bootctrl_suffix, slot == 0 ? "_a" : "_b", 2);
    m.bootinfo.active_slot = static_cast<uint8_t>(slot);
    return m;
}

// ---- The block through the record's writes ---------------------------------

struct record_write {
    // The label shown by SCOPED_TRACE when this write fails.
    const char *name;
    // Returns 0 on success and -1 otherwise, with the command-line runs mapped from exit status to
    // that same pair.
    std::function<int()> call;
    // When true, the expected block after the write has 3 recovery tries in place of counted's 0,
    // and every other byte is kept.
    bool arms; // gives the recovery tries back
};

// Both command-line writes and direct library calls are listed, so the block has to survive the
// tool's record path as well as each call in the C API.
const record_write record_writes[] = {
    {"otanote write",
     [] {
         // The URL is only a value to write; no network is involved.
         return board::run({"write", "http://new.example/u.swu"}).status() == 0 ? 0 : -1;
     },
     true},
    {"otanote clean", [] { return board::run({"clean"}).status() == 0 ? 0 : -1; }, false},
    {"set_recovery_command", [] { return set_recovery_command(); }, true},
    {"clear_recovery_command", [] { return clear_recovery_command(); }, false},
    {"set_bootloader_message",
     [] {
         const bootloader_message m = patterned_record();
         return set_bootloader_message(&m);
     },
     false},
};

// For each write the test first runs it without a block as a baseline, then again with counted in
// place; output and record must match the baseline, so the block's presence changes nothing but
// the block itself.
TEST_F(ab, block_kept_through_every_record_write)
{
    for (const board_kind k : every_board) {
        for (const record_write &w : record_writes) {
            SCOPED_TRACE(std::string(w.name) + " on " + name_of(k));
            // The same write on the same record without a block: the record
            // and the lines it leaves.
            fresh();
            // nullptr lays no block, so stored_control reads whatever the layout leaves at the
            // block's place.
            lay(k, record_naming(0), nullptr);
            ASSERT_EQ(w.call(), 0);
            const lines legacy_out = out();
            const sim::bytes legacy_record = stored_record();
            const sim::bytes legacy_block = stored_control();

            fresh();
            lay(k, record_naming(0), counted);
            ASSERT_EQ(w.call(), 0);
            EXPECT_EQ(out(), legacy_out) << "a block changed what the write prints";
            EXPECT_EQ(stored_record(), legacy_record) << "a block changed the record";
            // A write that arms restores the recovery tries to 3; clean and the other writes leave
            // counted unchanged byte for byte.
            const bootloader_control want = w.arms ? laid_control({15, 7, true}, {14, 0}, "a", 2, 3) : counted;
            EXPECT_EQ(stored_control(), control_bytes(want));
            // Zero reprograms means no NAND page was programmed twice without an erase between;
            // carrying the block over must not cost a double program.
            if (k != board_kind::emmc) {
                EXPECT_EQ(sim::flash(misc_dev).reprograms, 0);
                // Without a block, nothing is programmed past the record's page.
                EXPECT_EQ(legacy_block, sim::bytes(32, k == board_kind::nand_4k ? 0x00 : 0xFF));
            } else {
                // On eMMC the block's bytes are still the pattern the image was laid with, 0xA5,
                // which shows the record write went no further than the record.
                EXPECT_EQ(legacy_block, sim::bytes(32, 0xA5));
            }
        }
    }
}

// A block in any state but valid is not the boot loader's: on NAND the
// erase takes it, on eMMC the record's write never reaches it.
TEST_F(ab, invalid_block_not_carried)
{
    // Flipping one bit of slot b's first byte after laid_control has set the CRC leaves the CRC no
    // longer matching, so the block is invalid.
    bootloader_control bad = counted;
    bad.slot_info[1][0] ^= 0x10;
    for (const board_kind k : every_board) {
        SCOPED_TRACE(name_of(k));
        fresh();
        lay(k, record_naming(0), bad);
        ASSERT_EQ(set_recovery_command(), 0);
        // On eMMC the record write ends before the block, so the invalid bytes stay; on NAND the
        // erase of the block wipes them and they are not programmed back.
        if (k == board_kind::emmc)
            EXPECT_EQ(stored_control(), control_bytes(bad));
        else
            EXPECT_NE(stored_control(), control_bytes(bad));
        EXPECT_EQ(std::string(record().command), "boot-recovery");
    }
}

// ---- The library's edits ---------------------------------------------------

struct edit_case {
    const char *name;
    std::function<int()> call;
    bootloader_control before;
    unsigned slot_before; // bootinfo's
    bootloader_control after;
    unsigned slot_after;
    const char *cmdline = "console=ttyS0 slot_suffix=_a";
};

// Each row gives the block and bootinfo slot before the call and the ones expected after. For
// example, set_active_boot_slot(1) on counted gives b priority 15 and a fresh 7 tries, unmarked,
// drops a to 14 with its good mark kept, and moves bootinfo to 1.
const edit_case edit_cases[] = {
    {"set_active_boot_slot(1)", [] { return set_active_boot_slot(1); }, counted, 0,
     laid_control({14, 7, true}, {15, 7}), 1},
    {"set_active_slot(1) on a block", [] { return set_active_slot(1); }, counted, 0,
     laid_control({14, 7, true}, {15, 7}), 1},
    {"set_active_boot_slot(0) over a corrupted a", [] { return set_active_boot_slot(0); },
     laid_control({15, 0, false, true}, {15, 3, true}, "b"), 1, laid_control({15, 7}, {14, 3, true}, "b"), 0},
    {"set_slot_as_unbootable(1): bootinfo back to a", [] { return set_slot_as_unbootable(1); },
     laid_control({14, 7, true}, {15, 6}, "b"), 1, laid_control({14, 7, true}, {0, 0}, "b"), 0},
    {"set_slot_as_unbootable(0) of the last bootable slot", [] { return set_slot_as_unbootable(0); },
     laid_control({15, 7, true}, {14, 0}), 0, laid_control({0, 0}, {14, 0}), 0},
    {"mark_boot_successful on b's trial", [] { return mark_boot_successful(); },
     laid_control({14, 7, true}, {15, 6}, "b"), 1, laid_control({14, 7, true}, {15, 6, true}, "b"), 1,
     "root=/dev/mmcblk0p5 slot_suffix=_b"},
    {"mark_boot_successful after the last try", [] { return mark_boot_successful(); },
     laid_control({14, 7, true}, {15, 0}, "b"), 1, laid_control({14, 7, true}, {15, 1, true}, "b"), 1,
     "slot_suffix=_b"},
    // U-Boot fell back to a; bootinfo still said b until this call.
    {"mark_boot_successful after a rollback", [] { return mark_boot_successful(); },
     laid_control({14, 7, true}, {15, 0}, "a"), 1, laid_control({14, 7, true}, {15, 0}, "a"), 0, "slot_suffix=_a"},
};

// The record is compared as whole bytes, so an edit that touches anything in the record except
// bootinfo's suffix and slot byte fails here.
TEST_F(ab, edits_change_the_block_and_bootinfo)
{
    for (const board_kind k : every_board) {
        for (const edit_case &c : edit_cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + name_of(k));
            fresh();
            // mark_boot_successful takes the running slot from slot_suffix in this file; the
            // rollback row gives _a while bootinfo says b, and bootinfo then follows the cmdline.
            sim::add_file("/proc/cmdline", c.cmdline);
            const bootloader_message before = record_naming(c.slot_before);
            lay(k, before, c.before);
            ASSERT_EQ(c.call(), 0);
            EXPECT_EQ(stored_control(), control_bytes(c.after));
            // The expected record is the old one with only bootinfo's two slot fields rewritten to
            // the slot the row names.
            bootloader_message want = before;
            std::memcpy(want.bootinfo.bootctrl_suffix, c.slot_after == 0 ? "_a" : "_b", 2);
            want.bootinfo.active_slot = static_cast<uint8_t>(c.slot_after);
            EXPECT_EQ(stored_record(), to_bytes(want)) << "bytes other than bootinfo's slot changed";
            int slot = -1;
            EXPECT_EQ(get_bootinfo_active_slot(&slot), 0);
            EXPECT_EQ(slot, static_cast<int>(c.slot_after));
            sim::take_output();
        }
    }
}

// A board whose slot is marked good sees no write when it says so again:
// the unit runs on every boot.
TEST_F(ab, marking_a_good_slot_again_writes_nothing)
{
    for (const board_kind k : every_board) {
        SCOPED_TRACE(name_of(k));
        fresh();
        sim::add_file("/proc/cmdline", "slot_suffix=_b");
        lay(k, record_naming(1), laid_control({14, 7, true}, {15, 3}, "b"));
        ASSERT_EQ(mark_boot_successful(), 0);
        // The first mark sets b's good bit and has to write; the second finds it already set, and
        // the write count staying the same proves it skipped the write.
        const int first = writes();
        EXPECT_GT(first, 0);
        ASSERT_EQ(mark_boot_successful(), 0);
        EXPECT_EQ(writes(), first) << "the second mark wrote";
        EXPECT_EQ(stored_control(), control_bytes(laid_control({14, 7, true}, {15, 3, true}, "b")));
    }
}

TEST_F(ab, edits_need_a_valid_block)
{
    // A single flipped CRC bit is enough for the library to treat the whole block as corrupt.
    bootloader_control corrupt = counted;
    corrupt.crc32_le[2] ^= 1;
    for (const board_kind k : {board_kind::emmc, board_kind::nand_2k}) {
        for (const bootloader_control *ctl :
             {static_cast<const bootloader_control *>(nullptr), static_cast<const bootloader_control *>(&corrupt)}) {
            SCOPED_TRACE(std::string(name_of(k)) + (ctl == nullptr ? ", no block" : ", corrupt block"));
            fresh();
            sim::add_file("/proc/cmdline", "slot_suffix=_a");
            lay(k, record_naming(0), ctl);
            const sim::bytes misc_before = stored_control();
            // Writers and readers alike must return -1 and end with the same line; the readers
            // must not treat a corrupt block as a slot being bootable or unbootable.
            for (const auto &call : std::vector<std::function<int()>>{
                     [] { return mark_boot_successful(); }, [] { return set_slot_as_unbootable(1); },
                     [] { return is_slot_bootable(0); }, [] { return is_slot_marked_successful(0); },
                     [] {
                         // 42 is a value the call would never produce, so finding it unchanged
                         // shows get_recovery_tries left the output alone on failure.
                         int tries = 42;
                         const int rc = get_recovery_tries(&tries);
                         EXPECT_EQ(tries, 42);
                         return rc;
                     }}) {
                EXPECT_EQ(call(), -1);
                const lines o = out();
                ASSERT_FALSE(o.empty());
                EXPECT_EQ(o.back(), "no valid A/B control block in misc!");
            }
            // Not one of the five calls may write, whether misc holds no block or a corrupt one.
            EXPECT_EQ(writes(), 0);
            EXPECT_EQ(stored_control(), misc_before) << "a corrupt block was rewritten";
            // The record alone: set_active_boot_slot is set_active_slot.
            ASSERT_EQ(set_active_boot_slot(1), 0);
            EXPECT_EQ(stored_record(), to_bytes(record_naming(1)));
            EXPECT_EQ(out(), k == board_kind::emmc
                                 ? (lines{"emmc device!", "emmc device!"})
                                 : (lines{"nand device!", "buff:/dev/mtd3", "nand read find good block offset:0",
                                          "nand device!", "buff:/dev/mtd3", "nand write find good block offset:0"}));
        }
    }
}

TEST_F(ab, slots_other_than_a_and_b_refused)
{
    // All four take a slot number and are checked alike; 256 would become 0 if it were cut to a
    // byte, so it has to be refused rather than wrapped.
    const std::function<int(int)> calls[] = {
        set_active_boot_slot,
        set_slot_as_unbootable,
        is_slot_bootable,
        is_slot_marked_successful,
    };
    for (const int slot : {2, 256, -1}) {
        for (const auto &call : calls) {
            SCOPED_TRACE(slot);
            fresh();
            lay(board_kind::emmc, record_naming(0), counted);
            // The journal size taken before the call shows the refusal came before any device
            // access.
            const size_t before = sim::journal().size();
            EXPECT_EQ(call(slot), -1);
            EXPECT_EQ(out(), lines{"slot " + std::to_string(slot) + " refused: 0 (a) or 1 (b) only!"});
            EXPECT_EQ(sim::journal().size(), before) << "a device was touched";
        }
    }
}

TEST_F(ab, questions_read_only)
{
    struct question {
        bootloader_control ctl;
        int bootable[2];
        int successful[2];
        int recovery_tries;
    };
    // Row two: a with priority 0 but 2 tries still counts as bootable, and b with full tries but
    // marked corrupted does not. Row three lays a block with one slot, so b reads not bootable
    // even though its bytes say 15/7 good, while its good bit still reads 1.
    const question cases[] = {
        {counted, {1, 0}, {1, 0}, 0},
        {laid_control({0, 2}, {15, 7, false, true}, "a", 2, 5), {1, 0}, {0, 0}, 5},
        {laid_control({15, 7, true}, {15, 7, true}, "a", 1, 7), {1, 0}, {1, 1}, 7}, // b not counted
    };
    for (const board_kind k : {board_kind::emmc, board_kind::nand_4k}) {
        for (const question &q : cases) {
            fresh();
            lay(k, record_naming(0), q.ctl);
            for (int slot = 0; slot < 2; slot++) {
                SCOPED_TRACE(std::string(name_of(k)) + ", slot " + std::to_string(slot));
                EXPECT_EQ(is_slot_bootable(slot), q.bootable[slot]);
                EXPECT_EQ(is_slot_marked_successful(slot), q.successful[slot]);
            }
            int tries = -1;
            EXPECT_EQ(get_recovery_tries(&tries), 0);
            EXPECT_EQ(tries, q.recovery_tries);
            bootloader_control got{};
            EXPECT_EQ(get_boot_control(&got), 1);
            // get_boot_control returns 1 for a valid block and hands back the exact bytes that
            // were laid.
            EXPECT_EQ(control_bytes(got), control_bytes(q.ctl));
            EXPECT_EQ(writes(), 0);
            sim::take_output();
        }
    }
}

// Without a valid block, get_bootinfo_active_slot reads bootinfo's byte;
// with one, the slot the block boots next, which U-Boot may have changed.
TEST_F(ab, active_slot_follows_the_block)
{
    struct row {
        const bootloader_control *ctl;
        unsigned byte;
        int slot;
    };
    const bootloader_control rolled_back = laid_control({14, 7, true}, {15, 0}, "a");
    const bootloader_control none_bootable = laid_control({15, 0}, {14, 0});
    // Each row is block, bootinfo byte, expected slot. rolled_back and counted both boot a next
    // despite the byte 1. With no block, or with neither slot bootable, the byte decides.
    const row rows[] = {{nullptr, 1, 1}, {&rolled_back, 1, 0}, {&counted, 1, 0}, {&none_bootable, 1, 1}};
    for (const board_kind k : every_board) {
        for (const row &r : rows) {
            SCOPED_TRACE(name_of(k));
            fresh();
            lay(k, record_naming(r.byte), r.ctl);
            int slot = -1;
            ASSERT_EQ(get_bootinfo_active_slot(&slot), 0);
            EXPECT_EQ(slot, r.slot);
            EXPECT_EQ(writes(), 0);
        }
    }
}

TEST_F(ab, create_opts_in)
{
    bootloader_control corrupt = counted;
    corrupt.slot_info[0][0] ^= 1;
    for (const board_kind k : every_board) {
        SCOPED_TRACE(name_of(k));
        // A record whose bootinfo says b: the block boots b, already good.
        fresh();
        // With no block, create builds one from bootinfo: the named slot gets priority 15, 7 tries
        // and the good mark, the other slot 14 and 7 tries, and recovery gets 3.
        lay(k, record_naming(1), nullptr);
        ASSERT_EQ(create_boot_control(), 0);
        EXPECT_EQ(stored_control(), control_bytes(laid_control({14, 7}, {15, 7, true}, "b", 2, 3)));
        EXPECT_EQ(stored_record(), to_bytes(record_naming(1)));
        // Once there, left alone.
        sim::take_output();
        const int w = writes();
        ASSERT_EQ(create_boot_control(), 0);
        EXPECT_EQ(writes(), w);
        EXPECT_EQ(out().back(), "A/B control block already in misc, left as it is");

        // A corrupt one is replaced, and said so; bootinfo's 7 is slot a.
        fresh();
        // A bootinfo byte of 7 names neither a nor b, and create treats it as slot a; the record
        // is then rewritten with byte 0, so the two agree.
        bootloader_message odd = record_naming(0);
        odd.bootinfo.active_slot = 7;
        lay(k, odd, corrupt);
        ASSERT_EQ(create_boot_control(), 0);
        EXPECT_EQ(stored_control(), control_bytes(laid_control({15, 7, true}, {14, 7}, "a", 2, 3)));
        EXPECT_EQ(record().bootinfo.active_slot, 0);
        const lines o = out();
        EXPECT_NE(std::find(o.begin(), o.end(), "corrupt A/B control block in misc replaced"), o.end());
    }
}

// ---- The tool --------------------------------------------------------------

TEST_F(ab, tool_status)
{
    struct status_case {
        const char *name;
        std::optional<bootloader_control> ctl;
        bool armed;
        int exit;
        lines tail; // after the device lines
    };
    // Starting from a valid layout and overwriting the four CRC bytes with ones that do not match
    // makes status report the block as corrupt and print the stored value.
    bootloader_control corrupt = laid_control({15, 7, true}, {14, 7}, "a", 2, 3);
    const uint8_t wrong_crc[4] = {0x78, 0x56, 0x34, 0x12};
    std::memcpy(corrupt.crc32_le, wrong_crc, 4);
    const status_case cases[] = {
        {"trial of b, armed",
         laid_control({14, 7, true}, {15, 6}, "b", 2, 2),
         true,
         0,
         {"control block: valid", "slot a: priority 14, tries 7, successful 1, bootable 1",
          "slot b: priority 15, tries 6, successful 0, bootable 1", "recovery: armed, 2 tries left", "next slot: b"}},
        {"nothing bootable",
         laid_control({0, 0}, {15, 0, false, true}),
         false,
         0,
         {"control block: valid", "slot a: priority 0, tries 0, successful 0, bootable 0",
          "slot b: priority 15, tries 0, successful 0, bootable 0", "recovery: not armed, 0 tries left",
          "next slot: none bootable, the recovery boots"}},
        {"no block", std::nullopt, false, 3, {"control block: none (\"otanote-ab create\" opts in)"}},
    };
    for (const status_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        bootloader_message rec = record_naming(0);
        // An armed record has "boot-recovery" with its NUL in the command; an unarmed one has a
        // single NUL byte at its start.
        std::memcpy(rec.command, c.armed ? "boot-recovery\0" : "\0", c.armed ? 14 : 1);
        lay(board_kind::emmc, rec, c.ctl ? &*c.ctl : nullptr);
        const result r = tool({"status"});
        EXPECT_EQ(r.status, c.exit);
        lines want = {"open /proc/mtd failed!", "emmc device!"};
        // Status prints the block's first three lines, then reads the record (one more device
        // line), then prints the recovery and next-slot lines. A one-line tail, as in "no block",
        // skips the record read entirely.
        want.insert(want.end(), c.tail.begin(), c.tail.begin() + std::min<ptrdiff_t>(3, c.tail.size()));
        if (c.tail.size() > 3) {
            want.push_back("emmc device!"); // the record's read
            want.insert(want.end(), c.tail.begin() + 3, c.tail.end());
        }
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(writes(), 0);
    }
    // Corrupt: shown as found, exit 3, never rewritten.
    fresh();
    lay(board_kind::nand_2k, record_naming(0), corrupt);
    const sim::bytes before = stored_control();
    const result r = tool({"status"});
    EXPECT_EQ(r.status, 3);
    ASSERT_GE(r.out.size(), 2u);
    // On NAND the first line is the read's device line; the eMMC cases instead start with the
    // failed /proc/mtd open.
    EXPECT_EQ(r.out[0], "nand device!");
    EXPECT_EQ(r.out[1].rfind("control block: corrupt (magic 0x42414342, version 1, CRC 0x12345678 stored", 0), 0u)
        << r.out[1];
    EXPECT_EQ(stored_control(), before);
    EXPECT_EQ(writes(), 0);
}

TEST_F(ab, tool_verbs)
{
    struct verb_case {
        std::vector<std::string> words;
        int exit;
        std::string last;
        bootloader_control after;
    };
    // b on trial: top priority, 6 tries left, not yet marked good. The cmdline and bootinfo both
    // say b, so verbs that need the running slot find b.
    const bootloader_control trial_b = laid_control({14, 7, true}, {15, 6}, "b", 2, 0);
    const verb_case cases[] = {
        {{"current"}, 0, "b", trial_b},
        {{"is-bootable", "b"}, 0, "yes", trial_b},
        {{"is-successful", "b"}, 1, "no", trial_b},
        {{"is-successful", "a"}, 0, "yes", trial_b},
        {{"mark-good"}, 0, "otanote-ab: this boot marked good", laid_control({14, 7, true}, {15, 6, true}, "b")},
        {{"set-unbootable", "b"}, 0, "otanote-ab: slot b unbootable", laid_control({14, 7, true}, {0, 0}, "b")},
        {{"set-active", "a"}, 0, "otanote-ab: slot a active, on trial", laid_control({15, 7}, {14, 6}, "b")},
        {{"create"}, 0, "otanote-ab: control block in place", trial_b},
        {{"is-bootable", "c"}, 2, "       otanote-ab set-active|set-unbootable|is-bootable|is-successful a|b", trial_b},
        {{"mark-good", "a"}, 2, "       otanote-ab set-active|set-unbootable|is-bootable|is-successful a|b", trial_b},
        {{"set-active"}, 2, "       otanote-ab set-active|set-unbootable|is-bootable|is-successful a|b", trial_b},
        {{"reboot"}, 2, "       otanote-ab set-active|set-unbootable|is-bootable|is-successful a|b", trial_b},
    };
    for (const verb_case &c : cases) {
        SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        fresh();
        // slot_suffix=_b is what lets "current" print b and "mark-good" choose b.
        sim::add_file("/proc/cmdline", "console=ttyS0 slot_suffix=_b");
        lay(board_kind::nand_2k, record_naming(1), trial_b);
        const result r = tool(c.words);
        EXPECT_EQ(r.status, c.exit);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), c.last);
        EXPECT_EQ(stored_control(), control_bytes(c.after));
        // Usage errors exit 2 and must not erase; exit 1 is only the "no" answer of a question.
        if (c.exit != 0 && c.exit != 1) {
            EXPECT_EQ(sim::flash(misc_dev).erases, 0);
        }
    }
}

TEST_F(ab, tool_exit_codes_without_a_block_or_a_device)
{
    // Only mark-good takes no slot argument; the other three get "a", so each verb reaches its
    // block check rather than stopping at a usage error.
    for (const char *verb : {"mark-good", "is-bootable", "is-successful", "set-unbootable"}) {
        SCOPED_TRACE(verb);
        std::vector<std::string> words = {verb};
        if (std::string(verb) != "mark-good")
            words.push_back("a");
        fresh();
        sim::add_file("/proc/cmdline", "slot_suffix=_a");
        lay(board_kind::emmc, record_naming(0), nullptr);
        result r = tool(words);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out.back(), "otanote-ab: misc holds no control block (\"otanote-ab create\" opts in)");
        EXPECT_EQ(writes(), 0);

        // No misc at all: a failure.
        fresh();
        // /proc/inand alone makes the tool pick eMMC, but /dev/misc does not exist, so the read
        // fails and the exit is 4, which the test keeps apart from exit 3 for "no block".
        sim::add_file("/proc/inand");
        r = tool(words);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out.back(), "otanote-ab: cannot read the control block");
    }
    // The running slot unknown.
    fresh();
    // The block is valid, but after fresh() this case adds no /proc/cmdline, so the running slot
    // cannot be found.
    lay(board_kind::emmc, record_naming(0), counted);
    const result r = tool({"current"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out.back(), "otanote-ab: the running slot is unknown");
}

} // namespace
} // namespace otanote::test
