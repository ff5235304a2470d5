// The A/B slot helpers and the boot-control record edits on the simulated
// device: every line, every result, and the record bytes on the medium
// compared with the bytes before the call.
#include "tests/sim/harness.h"

#include <cerrno>
#include <cstdarg>
#include <string_view>

#include "sys/sys.h"

// The example program's own printf, routed into the simulated standard
// output (see tests/unit/example_shim.h).
extern "C" int ab_update_printf(const char *format, ...)
{
    // The arguments are handed on as one va_list, so vprint expands the format exactly once; the
    // return is always 0, not a count of characters written.
    va_list args;
    va_start(args, format);
    otanote::sys::vprint(format, args);
    va_end(args);
    return 0;
}

// examples/ab_update.c, compiled with main renamed.
extern "C" int ab_update_main(int argc, char **argv);

namespace otanote::test {
namespace {

// misc as mtd3, as in the harness, and two slots of system and boot.
constexpr const char *slot_mtd_text = "dev:    size   erasesize  name\n"
                                      "mtd0: 00100000 00020000 \"uboot\"\n"
                                      "mtd1: 00100000 00020000 \"env\"\n"
                                      "mtd2: 00400000 00020000 \"kernel\"\n"
                                      "mtd3: 00100000 00020000 \"misc\"\n"
                                      "mtd4: 01000000 00020000 \"system_a\"\n"
                                      "mtd5: 00400000 00020000 \"boot_a\"\n"
                                      "mtd6: 00400000 00020000 \"boot_b\"\n"
                                      "mtd7: 01000000 00020000 \"system_b\"\n";
// These are the lines load_mtd_table prints for slot_mtd_text, one per partition in table order;
// the example program loads its own table, so its expected output starts with them.
const lines slot_table_lines = {
    "mtd0  <------------>   uboot",  "mtd1  <------------>   env",      "mtd2  <------------>   kernel",
    "mtd3  <------------>   misc",   "mtd4  <------------>   system_a", "mtd5  <------------>   boot_a",
    "mtd6  <------------>   boot_b", "mtd7  <------------>   system_b",
};
// A single-slot NAND device: no "_a"/"_b" partitions at all.
constexpr const char *single_mtd_text = "dev:    size   erasesize  name\n"
                                        "mtd3: 00100000 00020000 \"misc\"\n"
                                        "mtd4: 01000000 00020000 \"system\"\n";
// boot_a without boot_b.
constexpr const char *half_mtd_text = "dev:    size   erasesize  name\n"
                                      "mtd3: 00100000 00020000 \"misc\"\n"
                                      "mtd4: 01000000 00020000 \"system_a\"\n"
                                      "mtd5: 00400000 00020000 \"boot_a\"\n";

// The store's trace for one NAND access of misc: the medium probe, the resolved node of misc (mtd3
// in every table here) and the good block found, at offset 0 on the simulated flash. Read and
// write differ only in the verb.
const lines nand_read_lines = {"nand device!", "buff:/dev/mtd3", "nand read find good block offset:0"};
const lines nand_write_lines = {"nand device!", "buff:/dev/mtd3", "nand write find good block offset:0"};

// Each record test runs once per medium so both the file path on eMMC and the flash path on NAND
// are exercised with the same expectations.
enum class medium { emmc, nand };
const medium both_media[] = {medium::emmc, medium::nand};
const char *name_of(medium m) { return m == medium::emmc ? "emmc" : "nand"; }

// Fixture built on the harness device: each helper sets up the simulated files or flash before the
// call under test, and fresh() from the base resets everything between the cases inside a loop.
class bootctrl : public device {
protected:
    // Loads a partition table as main would, and drops what the load printed.
    static void table(const char *text)
    {
        // ASSERT_EQ inside a void helper returns only from the helper, not from the test, so a
        // failed load is reported and the test goes on.
        sim::add_file("/proc/mtd", text);
        ASSERT_EQ(load_mtd_table(), 0);
        // Discarding the table lines here means out() in a test starts with what the call under
        // test printed.
        sim::take_output();
    }

    // A later call replaces the file, so tests switch the running slot between lookups; readers
    // that reopen it see the new text.
    static void cmdline(std::string_view text) { sim::add_file("/proc/cmdline", text); }

    // A NAND board for the example program, which loads its own table:
    // misc holds a patterned record, which is returned.
    bootloader_message example_board(const char *mtd_text, std::string_view cmdline_text)
    {
        // The record goes onto the simulated misc flash but no table is loaded: the example loads
        // /proc/mtd itself and prints the table lines, which the example tests expect.
        const bootloader_message before = patterned_record();
        nand({}, &before);
        sim::add_file("/proc/mtd", mtd_text);
        cmdline(cmdline_text);
        return before;
    }

    // Takes and clears the captured output, so every check sees only what was printed since the
    // previous take.
    static lines out() { return split(sim::take_output()); }

    // The next k-th call of kind what (counted from now) fails with err.
    static void fail_next(sim::op what, int k, int err) { sim::fail(what, sim::calls(what) + k, err); }

    // A device of the given medium holding rec, with the two-slot table
    // loaded (eMMC: "/dev/misc" larger than the record, so the bytes after
    // it show whether they survive).
    void holding(medium m, const bootloader_message &rec)
    {
        // eMMC: the record bytes are padded to 4096 with 0xA5, so stored() can tell whether a
        // write cut the file, grew it or touched bytes past the record.
        if (m == medium::emmc) {
            sim::bytes image = to_bytes(rec);
            image.resize(4096, 0xA5);
            emmc(image);
        } else {
            // NAND: the record sits on the flash and the two-slot table is loaded, so misc
            // resolves to mtd3 before any edit.
            nand({}, &rec);
            table(slot_mtd_text);
        }
    }

    // The first 1088 bytes of the record on the medium.
    static sim::bytes stored(medium m)
    {
        if (m == medium::emmc) {
            const sim::bytes &f = sim::file("/dev/misc");
            // Both checks run on every read of the eMMC record, so any test comparing stored bytes
            // also proves the padding after the record is untouched.
            EXPECT_EQ(f.size(), 4096u) << "the partition image was cut or grown";
            EXPECT_EQ(std::count(f.begin() + OTANOTE_RECORD_SIZE, f.end(), 0xA5), 4096 - OTANOTE_RECORD_SIZE);
            return sim::bytes(f.begin(), f.begin() + OTANOTE_RECORD_SIZE);
        }
        // NAND has no file image; the raw data of the misc flash is read from offset 0, where the
        // stores report finding the good block.
        const sim::nand &n = sim::flash(misc_dev);
        return sim::bytes(n.data.begin(), n.data.begin() + OTANOTE_RECORD_SIZE);
    }

    // eMMC prints one line per record access; NAND prints the three lines of its probe, node and
    // block search.
    static lines read_lines(medium m) { return m == medium::emmc ? lines{"emmc device!"} : nand_read_lines; }
    static lines write_lines(medium m) { return m == medium::emmc ? lines{"emmc device!"} : nand_write_lines; }

    // Makes the next record read fail; returns what the store prints for it.
    static lines break_read(medium m)
    {
        // Open number 2 from now is the record file's, so the lock still succeeds and only the
        // record open is refused; EACCES shows up as the standard "(Permission denied)" text.
        if (m == medium::emmc) {
            fail_next(sim::op::open, 2, EACCES); // the first open is the lock's
            return {"emmc device!", "Can't open /dev/misc", "(Permission denied)"};
        }
        // On NAND the first read from now is the record read; the store reports asking for 2048
        // bytes and getting -1.
        fail_next(sim::op::read, 1, EIO);
        return concat({nand_read_lines, {"need read(2048), but real(-1)", "nand_read failed!"}});
    }

    // Makes the record write after one good read fail; returns what the store
    // prints for the read and the failed write.
    static lines break_write(medium m)
    {
        // The third open from now is the record reopened for writing, after the lock's and the
        // read's, so the read succeeds and only the write is refused.
        if (m == medium::emmc) {
            fail_next(sim::op::open, 3, EACCES); // after the lock's and the read's
            return {"emmc device!", "emmc device!", "Can't open /dev/misc", "(Permission denied)"};
        }
        // The first NAND write from now is the record program; the read lines and the write's
        // probe lines still come before the error.
        fail_next(sim::op::write, 1, EIO);
        return concat({nand_read_lines, nand_write_lines, {"write err, need :2048, real :-1"}});
    }
};

// ---- the running slot -------------------------------------------------------

enum class source { text, missing, unreadable, read_fault };

// One case of the command-line reader: kind chooses how /proc/cmdline is set up, rc and slot are
// the expected return and output, out the expected printed lines.
struct cmdline_case {
    const char *name;
    source kind;
    std::string text;
    int rc;
    int slot; // 42: left as it was
    lines out;
};

// Pads with 'x' so the result is exactly size bytes and ends with tail; tail must not be longer
// than size. Example: filled(1024, "slot_suffix=_a") is 1010 'x' and the 14-character tail, so
// "_a" sits in bytes 1022 and 1023.
std::string filled(size_t size, std::string_view tail)
{
    return std::string(size - tail.size(), 'x') + std::string(tail);
}

// The cases pin the reader down: the first "slot_suffix" in the first 1024 bytes counts, one
// character of any kind after it is skipped, and only the next two characters are compared with
// "_a". "_a" gives slot 0; anything else, including nothing, gives slot 1. Only a missing key is
// -1.
TEST_F(bootctrl, slot_from_cmdline)
{
    const lines none = {"can not get slot from cmdline!"};
    const std::string root = "console=ttyS0,115200 root=/dev/mmcblk0p5 rootwait ";
    const cmdline_case cases[] = {
        {"_a", source::text, root + "bootargs.slot_suffix=_a quiet\n", 0, 0, {}},
        {"_b", source::text, root + "bootargs.slot_suffix=_b quiet\n", 0, 1, {}},
        {"only two characters count (_ab)", source::text, root + "slot_suffix=_ab\n", 0, 0, {}},
        {"case-sensitive (_A)", source::text, root + "slot_suffix=_A\n", 0, 1, {}},
        {"colon instead of equals", source::text, root + "slot_suffix:_a", 0, 0, {}},
        {"any separator", source::text, "slot_suffix _a", 0, 0, {}},
        {"other value", source::text, "slot_suffix=a", 0, 1, {}},
        {"first of two decides (b, a)", source::text, "slot_suffix=_b slot_suffix=_a", 0, 1, {}},
        {"first of two decides (a, b)", source::text, "slot_suffix=_a slot_suffix=_b", 0, 0, {}},
        {"key at the very end", source::text, root + "slot_suffix", 0, 1, {}},
        {"separator at the very end", source::text, root + "slot_suffix=", 0, 1, {}},
        {"one character left", source::text, root + "slot_suffix=_", 0, 1, {}},
        {"newline right after the key", source::text, "slot_suffix\n_a", 0, 0, {}},
        {"no key", source::text, root + "quiet\n", -1, 42, none},
        {"key cut short", source::text, "slot_suffi=_a", -1, 42, none},
        {"empty", source::text, "", -1, 42, none},
        {"text ends at a NUL", source::text, std::string("quiet\0slot_suffix=_a", 20), -1, 42, none},
        {"1024 bytes, value in the last two", source::text, filled(1024, "slot_suffix=_a"), 0, 0, {}},
        {"1024 bytes, key in the last eleven", source::text, filled(1024, " slot_suffix") + "=_a", 0, 1, {}},
        {"key cut by the 1024-byte limit", source::text, filled(1024, " slot_suf") + "fix=_a", -1, 42, none},
        {"value cut by the 1024-byte limit", source::text, filled(1024, "slot_suffix=_") + "a", 0, 1, {}},
        {"beyond 1024 bytes", source::text, filled(1024, " ") + "slot_suffix=_a", -1, 42, none},
        {"missing", source::missing, "", -1, 42, {"open cmdline failed!"}},
        {"unreadable", source::unreadable, "", -1, 42, {"open cmdline failed!"}},
        {"read fails", source::read_fault, "slot_suffix=_a", -1, 42, {"read cmdline failed!"}},
    };
    // Every case runs through both entry points, which must agree on return, slot and printed
    // lines.
    for (const auto &c : cases) {
        for (const bool active : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (active ? " (get_active_slot)" : " (get_slot_from_cmdline)"));
            // Each run starts from an empty system, so the file, output, counters and planned
            // failures of one case never reach the next.
            fresh();
            // The read failure still needs the file in place, so the open succeeds and the first
            // read is the call that fails.
            if (c.kind == source::text || c.kind == source::read_fault)
                cmdline(c.text);
            if (c.kind == source::unreadable)
                sim::add_unreadable("/proc/cmdline");
            if (c.kind == source::read_fault)
                sim::fail(sim::op::read, 1, EIO);
            // 42 is neither 0 nor 1, so any failed case that wrote the caller's integer shows up.
            int slot = 42;
            EXPECT_EQ(active ? get_active_slot(&slot) : get_slot_from_cmdline(&slot), c.rc);
            EXPECT_EQ(slot, c.slot);
            EXPECT_EQ(out(), c.out);
            // The file is read once whenever it opens, and not at all when the open fails.
            EXPECT_EQ(sim::calls(sim::op::read), c.kind == source::text || c.kind == source::read_fault ? 1 : 0)
                << "the command line is read once";
            // No descriptor stays open on any path, including the failed read after a good open.
            EXPECT_EQ(sim::open_fds(), 0);
        }
    }
}

// ---- one slot or two --------------------------------------------------------

TEST_F(bootctrl, dual_system_on_emmc)
{
    // eMMC with no "/dev/system_a": the single-slot answer is -1, not a slot number.
    emmc({});
    EXPECT_EQ(check_dual_system(), -1);
    EXPECT_EQ(out(), (lines{"emmc device!", "single system!"}));

    // Only the existence of the node decides on eMMC; the zero open count shows it is never
    // opened.
    sim::add_file("/dev/system_a");
    EXPECT_EQ(check_dual_system(), 0);
    EXPECT_EQ(out(), (lines{"emmc device!", "double system!"}));
    EXPECT_EQ(sim::calls(sim::op::open), 0) << "an existence test only";
}

TEST_F(bootctrl, dual_system_on_nand)
{
    // On NAND the loaded partition table decides: single_mtd_text has no "_a" partitions.
    table(single_mtd_text);
    EXPECT_EQ(check_dual_system(), -1);
    EXPECT_EQ(out(), (lines{"nand device!", "single system!"}));

    // fresh() also drops the loaded table, so each part of this test sees only the table it loads.
    fresh();
    table(slot_mtd_text);
    EXPECT_EQ(check_dual_system(), 0);
    EXPECT_EQ(out(), (lines{"nand device!", "double system!"}));

    // A "/dev/system_a" node means nothing on NAND: only the table counts.
    fresh();
    sim::add_file("/dev/system_a");
    EXPECT_EQ(check_dual_system(), -1);
    EXPECT_EQ(out(), (lines{"nand device!", "single system!"}));
}

// dual_system_on_slot_a returns 1 only for two slots with slot a running; a missing key or command
// line gives 0, yet the reader's error line is still printed.
TEST_F(bootctrl, dual_system_on_slot_a)
{
    struct {
        const char *name;
        bool dual;
        const char *cmdline; // nullptr: no /proc/cmdline
        int want;
        lines tail;
    } cases[] = {
        {"two slots, running a", true, "slot_suffix=_a", 1, {}},
        {"two slots, running b", true, "slot_suffix=_b", 0, {}},
        {"two slots, no key", true, "quiet", 0, {"can not get slot from cmdline!"}},
        {"two slots, no command line", true, nullptr, 0, {"open cmdline failed!"}},
        {"one slot", false, "slot_suffix=_a", 0, {}},
    };
    for (const auto &c : cases) {
        for (const medium m : both_media) {
            SCOPED_TRACE(std::string(c.name) + " on " + name_of(m));
            fresh();
            if (m == medium::emmc) {
                emmc({});
                if (c.dual)
                    sim::add_file("/dev/system_a");
            } else {
                table(c.dual ? slot_mtd_text : single_mtd_text);
            }
            if (c.cmdline != nullptr)
                cmdline(c.cmdline);
            // Counted after the setup, so the check below sees only opens made by
            // dual_system_on_slot_a itself.
            const int opens = sim::calls(sim::op::open);
            EXPECT_EQ(dual_system_on_slot_a(), c.want);
            EXPECT_EQ(out(), concat({{m == medium::emmc ? "emmc device!" : "nand device!",
                                      c.dual ? "double system!" : "single system!"},
                                     c.tail}));
            if (!c.dual) {
                EXPECT_EQ(sim::calls(sim::op::open), opens) << "single slot: the command line is not read";
            }
        }
    }
}

// ---- the other slot's partitions --------------------------------------------

TEST_F(bootctrl, slot_device_name_on_emmc)
{
    // The names show the rule: slot 0 yields the "_b" path and every other value, 2 and -1
    // included, the "_a" path.
    emmc({}); // no system_a/system_b nodes: the path is formed, not checked
    for (const int slot : {0, 1, 2, -1}) {
        SCOPED_TRACE(slot);
        // Filling with '#' shows how many bytes the call writes: "/dev/system_b" with its NUL is
        // 14, leaving 18 '#'.
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        const char *want = slot == 0 ? "/dev/system_b" : "/dev/system_a";
        EXPECT_EQ(get_slot_device_name("system", slot, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, want);
        EXPECT_EQ(std::count(buf, buf + sizeof buf, '#'), 32 - 14) << "the buffer is not cleared first";
        EXPECT_EQ(out(), (lines{"emmc device!", std::string("device name : ") + want}));
    }
    EXPECT_EQ(sim::calls(sim::op::open), 0);
}

TEST_F(bootctrl, slot_device_name_on_nand)
{
    // Each name goes through the table to the other slot: boot with slot 0 is boot_b, mtd6; with
    // slot 1, boot_a, mtd5; system with slot 0, system_b, mtd7.
    table(slot_mtd_text);
    char buf[16];
    EXPECT_EQ(get_slot_device_name("boot", 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/dev/mtd6");
    EXPECT_EQ(out(), (lines{"nand device!", "device name : /dev/mtd6"}));
    EXPECT_EQ(get_slot_device_name("boot", 1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/dev/mtd5");
    EXPECT_EQ(out(), (lines{"nand device!", "device name : /dev/mtd5"}));
    EXPECT_EQ(get_slot_device_name("system", 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/dev/mtd7");
    EXPECT_EQ(out(), (lines{"nand device!", "device name : /dev/mtd7"}));
}

TEST_F(bootctrl, slot_device_name_partition_missing)
{
    // half_mtd_text has boot_a but no boot_b, so asking from slot 0 fails and must leave the
    // buffer as it was.
    table(half_mtd_text);
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(get_slot_device_name("boot", 0, buf, sizeof buf), -1);
    EXPECT_EQ(out(), (lines{"nand device!", "get boot_b mtd num failed!"}));
    EXPECT_EQ(std::count(buf, buf + sizeof buf, '#'), 16) << "the buffer was written";
    // The other direction exists.
    EXPECT_EQ(get_slot_device_name("boot", 1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/dev/mtd5");
    sim::take_output();

    // No table at all: every lookup fails the same way.
    fresh();
    // After fresh() no table is loaded, so even a name present in other tables is not found.
    EXPECT_EQ(get_slot_device_name("system", 1, buf, sizeof buf), -1);
    EXPECT_EQ(out(), (lines{"nand device!", "get system_a mtd num failed!"}));
}

TEST_F(bootctrl, slot_device_name_buffer_too_small)
{
    // The needed size is the path length plus its NUL; a buffer one byte short is refused before
    // anything is written.
    char buf[16];
    // eMMC: "/dev/system_b" needs 14 bytes with its NUL.
    emmc({});
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(get_slot_device_name("system", 0, buf, 13), -1);
    EXPECT_EQ(out(), (lines{"emmc device!", "device name needs 14 bytes, buffer has 13!"}));
    EXPECT_EQ(std::count(buf, buf + sizeof buf, '#'), 16) << "a refused path wrote the buffer";
    EXPECT_EQ(get_slot_device_name("system", 0, buf, 14), 0);
    EXPECT_STREQ(buf, "/dev/system_b");
    // Byte 14 is still '#': the write stops at the NUL and does not fill the rest of the buffer.
    EXPECT_EQ(buf[14], '#');
    sim::take_output();
    // A null buffer with size 0 is refused by the same size check, so it is never written through.
    EXPECT_EQ(get_slot_device_name("system", 0, nullptr, 0), -1);
    EXPECT_EQ(out(), (lines{"emmc device!", "device name needs 14 bytes, buffer has 0!"}));

    // NAND: "/dev/mtd6" needs 10.
    fresh();
    table(slot_mtd_text);
    std::memset(buf, '#', sizeof buf);
    // "/dev/mtd6" is 9 characters, so 9 bytes are refused and 10 are enough.
    EXPECT_EQ(get_slot_device_name("boot", 0, buf, 9), -1);
    EXPECT_EQ(out(), (lines{"nand device!", "device name needs 10 bytes, buffer has 9!"}));
    EXPECT_EQ(std::count(buf, buf + sizeof buf, '#'), 16) << "a refused path wrote the buffer";
    EXPECT_EQ(get_slot_device_name("boot", 0, buf, 10), 0);
    EXPECT_STREQ(buf, "/dev/mtd6");
    sim::take_output();
}

// Running slot a, so each lookup asks for the "_b" name. With 125 characters, "_b" and the NUL
// take exactly 128 bytes, so the name is formed and simply not found; 126 and 4000 are refused the
// same way, with the full name still printed.
TEST_F(bootctrl, long_base_names)
{
    // 125 characters and a suffix fill the 128-byte name buffer exactly; one
    // more cannot be formed there and is refused (no table name is that long).
    table(slot_mtd_text);
    cmdline("slot_suffix=_a");
    char buf[16];
    for (const size_t len : {size_t{125}, size_t{126}, size_t{4000}}) {
        SCOPED_TRACE(len);
        const std::string name(len, 'n');
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(get_slot_device_name(name.c_str(), 0, buf, sizeof buf), -1);
        EXPECT_EQ(out(), (lines{"nand device!", "get " + name + "_b mtd num failed!"}));
        EXPECT_EQ(std::count(buf, buf + sizeof buf, '#'), 16);
        // get_slot_mtd_num forms the same name and fails with the same line, but without the
        // device line.
        EXPECT_EQ(get_slot_mtd_num(name.c_str()), -1);
        EXPECT_EQ(out(), (lines{"get " + name + "_b mtd num failed!"}));
    }

    // eMMC forms the path straight into the caller's buffer: only its size
    // limits the name.
    fresh();
    // "/dev/", 200 characters, "_a" and a NUL make 208 bytes, which fits the 256-byte buffer, so
    // the long name is accepted.
    emmc({});
    const std::string name(200, 'e');
    char big[256];
    EXPECT_EQ(get_slot_device_name(name.c_str(), 1, big, sizeof big), 0);
    EXPECT_EQ(std::string(big), "/dev/" + name + "_a");
    sim::take_output();
}

TEST_F(bootctrl, slot_mtd_num)
{
    // get_slot_mtd_num answers for the slot not running: with slot a running, boot is boot_b
    // (mtd6) and system is system_b (mtd7).
    table(slot_mtd_text);
    cmdline("slot_suffix=_a");
    EXPECT_EQ(get_slot_mtd_num("boot"), 6);
    EXPECT_EQ(get_slot_mtd_num("system"), 7);
    EXPECT_EQ(out(), lines{}) << "no device line";
    // No access call shows the medium is not probed: the function goes straight to the table.
    EXPECT_EQ(sim::calls(sim::op::access), 0) << "the medium is not probed";

    // The command line is read again on every call, so replacing the file switches the answers to
    // the a partitions, mtd5 and mtd4.
    cmdline("slot_suffix=_b");
    EXPECT_EQ(get_slot_mtd_num("boot"), 5);
    EXPECT_EQ(get_slot_mtd_num("system"), 4);
    EXPECT_EQ(out(), lines{});

    // recovery has no partitions in this table; the failed name is the other slot's, recovery_a.
    EXPECT_EQ(get_slot_mtd_num("recovery"), -1);
    EXPECT_EQ(out(), (lines{"get recovery_a mtd num failed!"}));

    // Without a slot the lookup stops first: the reader's own line comes before the caller's.
    cmdline("quiet");
    EXPECT_EQ(get_slot_mtd_num("boot"), -1);
    EXPECT_EQ(out(), (lines{"can not get slot from cmdline!", "get active slot failed!"}));
    sim::remove("/proc/cmdline");
    EXPECT_EQ(get_slot_mtd_num("boot"), -1);
    EXPECT_EQ(out(), (lines{"open cmdline failed!", "get active slot failed!"}));
}

TEST_F(bootctrl, slot_mtd_num_ignores_the_medium)
{
    // An eMMC device: still looked up in the partition table.
    emmc({});
    cmdline("slot_suffix=_a");
    EXPECT_EQ(get_slot_mtd_num("boot"), -1);
    EXPECT_EQ(out(), (lines{"get boot_b mtd num failed!"}));
    // Once a table is loaded the lookup works on the eMMC device just as on NAND, still without a
    // probe.
    table(half_mtd_text);
    cmdline("slot_suffix=_b");
    EXPECT_EQ(get_slot_mtd_num("boot"), 5);
    EXPECT_EQ(out(), lines{});
    EXPECT_EQ(sim::calls(sim::op::access), 0);
}

// ---- record edits, byte by byte ---------------------------------------------

TEST_F(bootctrl, edits_change_only_their_bytes)
{
    // record_edits() lists each edit with a call and a change that applies the same edit to a
    // struct copy; the stored bytes must equal the patterned record with only that change.
    for (const record_edit &e : record_edits()) {
        for (const medium m : both_media) {
            SCOPED_TRACE(std::string(e.name) + " on " + name_of(m));
            fresh();
            const bootloader_message before = patterned_record();
            holding(m, before);
            EXPECT_EQ(e.call(), 0);
            // One read and one write per edit, in that order, on either medium.
            EXPECT_EQ(out(), concat({read_lines(m), write_lines(m)}));
            bootloader_message want = before;
            e.change(want);
            const sim::bytes got = stored(m);
            const sim::bytes expect = to_bytes(want);
            // ASSERT stops at the first differing byte, so a wrong edit reports one offset instead
            // of up to 1088 failures.
            for (size_t i = 0; i < expect.size(); i++)
                ASSERT_EQ(got[i], expect[i]) << "record byte " << i;
        }
    }
}

TEST_F(bootctrl, edit_bytes_by_position)
{
    // The same edits stated by record offset, not through the header's
    // struct, so a layout slip in the header cannot hide itself.
    emmc(to_bytes(patterned_record()));
    // The image here is the record alone, without padding, so the loop compares every stored byte.
    sim::bytes before = sim::file("/dev/misc");
    ASSERT_EQ(set_active_slot(1), 0);
    sim::bytes after = sim::file("/dev/misc");
    for (size_t i = 0; i < before.size(); i++) {
        // Switching to slot 1 changes exactly three bytes: the suffix "_b" at 864 and 865 and the
        // slot number 1 at 872.
        if (i == 864)
            EXPECT_EQ(after[i], '_');
        else if (i == 865)
            EXPECT_EQ(after[i], 'b');
        else if (i == 872)
            EXPECT_EQ(after[i], 1);
        else
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
    before = after;
    ASSERT_EQ(set_recovery_command(), 0);
    after = sim::file("/dev/misc");
    for (size_t i = 0; i < before.size(); i++) {
        // "boot-recovery" is 13 characters, so indexes 0 to 13 include its NUL; everything from
        // byte 14 on is unchanged.
        if (i < 14)
            EXPECT_EQ(after[i], static_cast<uint8_t>("boot-recovery"[i])) << "byte " << i;
        else
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
    before = after;
    ASSERT_EQ(clear_recovery_command(), 0);
    after = sim::file("/dev/misc");
    // Clearing zeroes the whole 32-byte command field and nothing else.
    for (size_t i = 0; i < before.size(); i++)
        ASSERT_EQ(after[i], i < 32 ? 0 : before[i]) << "byte " << i;
    sim::take_output();
}

TEST_F(bootctrl, set_active_slot_writes_two_suffix_characters)
{
    bootloader_message rec = patterned_record();
    // The suffix starts as "_a" followed by NULs, the state of a record left by slot a.
    std::memcpy(rec.bootinfo.bootctrl_suffix, "_a\0\0\0\0\0", 8);
    rec.bootinfo.active_slot = 0;
    emmc(to_bytes(rec));
    ASSERT_EQ(set_active_slot(1), 0);
    bootloader_message got = from_bytes(sim::file("/dev/misc"));
    EXPECT_EQ(std::string(got.bootinfo.bootctrl_suffix, 8), std::string("_b\0\0\0\0\0\0", 8));
    EXPECT_EQ(got.bootinfo.active_slot, 1);

    // A longer text keeps all but its first two characters.
    std::memcpy(rec.bootinfo.bootctrl_suffix, "_bslotb!", 8);
    // sim::file gives the image itself, so assigning to it replaces the record in place between
    // calls.
    sim::file("/dev/misc") = to_bytes(rec);
    ASSERT_EQ(set_active_slot(0), 0);
    got = from_bytes(sim::file("/dev/misc"));
    // Only the first two suffix bytes are written: "_bslotb!" becomes "_aslotb!", and no NUL is
    // added after them.
    EXPECT_EQ(std::string(got.bootinfo.bootctrl_suffix, 8), "_aslotb!");
    EXPECT_EQ(got.bootinfo.active_slot, 0);
    sim::take_output();
}

// A slot the record cannot name: stored, "_b" with byte 2 (or 0, or 255)
// would send the boot script to slot a and the suffix readers to b.
TEST_F(bootctrl, set_active_slot_refuses_other_slots)
{
    for (const int slot : {2, 256, -1}) {
        for (const medium m : both_media) {
            SCOPED_TRACE(std::to_string(slot) + " on " + name_of(m));
            fresh();
            const bootloader_message before = patterned_record();
            holding(m, before);
            // The journal size before the call: the refusal must happen before any file or flash
            // call is made.
            const size_t calls = sim::journal().size();
            EXPECT_EQ(set_active_slot(slot), -1);
            EXPECT_EQ(out(), lines{"slot " + std::to_string(slot) + " refused: 0 (a) or 1 (b) only!"});
            EXPECT_EQ(stored(m), to_bytes(before));
            EXPECT_EQ(sim::journal().size(), calls) << "a device was touched";
        }
    }
}

TEST_F(bootctrl, get_bootinfo_active_slot_only_reads)
{
    for (const medium m : both_media) {
        SCOPED_TRACE(name_of(m));
        fresh();
        bootloader_message rec = patterned_record();
        holding(m, rec);
        int slot = 42;
        EXPECT_EQ(get_bootinfo_active_slot(&slot), 0);
        // patterned_record puts 0x21 + i % 90 at record byte i; active_slot is byte 872, so 33 +
        // 62 = 95.
        EXPECT_EQ(slot, 0x21 + 872 % 90);
        EXPECT_EQ(out(), read_lines(m)) << "one read, no write";
        EXPECT_EQ(stored(m), to_bytes(rec));
        // Reading must not erase or program the flash, even though both counters are left at zero
        // by the NAND setup.
        if (m == medium::nand) {
            EXPECT_EQ(sim::flash(misc_dev).erases, 0);
            EXPECT_EQ(sim::flash(misc_dev).programs, 0);
        }

        // Unsigned: 0xFF is 255, not -1.
        fresh();
        // Changed on the local copy and then stored by holding(), so this run's device holds 0xFF
        // in the slot byte.
        rec.bootinfo.active_slot = 0xFF;
        holding(m, rec);
        EXPECT_EQ(get_bootinfo_active_slot(&slot), 0);
        EXPECT_EQ(slot, 255);

        // Round trip.
        EXPECT_EQ(set_active_slot(0), 0);
        slot = 42;
        EXPECT_EQ(get_bootinfo_active_slot(&slot), 0);
        EXPECT_EQ(slot, 0);
        EXPECT_EQ(set_active_slot(1), 0);
        EXPECT_EQ(get_bootinfo_active_slot(&slot), 0);
        EXPECT_EQ(slot, 1);
        sim::take_output();
    }
}

TEST_F(bootctrl, recovery_command_leaves_the_url)
{
    for (const medium m : both_media) {
        SCOPED_TRACE(name_of(m));
        fresh();
        holding(m, patterned_record());
        // After the clean command: an empty recovery field and an armed command.
        ASSERT_EQ(clean_otapath(), 0);
        ASSERT_EQ(set_recovery_command(), 0);
        bootloader_message got = from_bytes(stored(m));
        EXPECT_STREQ(got.command, "boot-recovery");
        EXPECT_EQ(std::count(got.recovery, got.recovery + 768, 0), 768);

        // After the write command: the URL survives the disarm.
        ASSERT_EQ(set_otapath("http://10.0.0.1/ota.swu"), 0);
        ASSERT_EQ(clear_recovery_command(), 0);
        got = from_bytes(stored(m));
        EXPECT_EQ(std::count(got.command, got.command + 32, 0), 32);
        EXPECT_STREQ(got.recovery, "http://10.0.0.1/ota.swu");
        sim::take_output();
    }
}

TEST_F(bootctrl, emmc_edit_prints_only_device_lines)
{
    emmc(to_bytes(patterned_record()));
    ASSERT_EQ(set_recovery_command(), 0);
    // An edit prints one device line for its read and one for its write; a read-only call prints
    // one.
    EXPECT_EQ(sim::take_output(), "emmc device!\nemmc device!\n");
    int slot;
    ASSERT_EQ(get_bootinfo_active_slot(&slot), 0);
    EXPECT_EQ(sim::take_output(), "emmc device!\n");
}

// ---- failure chains ---------------------------------------------------------

TEST_F(bootctrl, record_read_fails)
{
    // The three edits plus the getter; the getter has no change to apply, and its lambda also
    // checks the caller's integer is untouched.
    const record_edit reading[] = {
        record_edit_named("set_recovery_command"),
        record_edit_named("clear_recovery_command"),
        record_edit_named("set_active_slot(1)"),
        {"get_bootinfo_active_slot",
         [] {
             int slot = 42;
             const int rc = get_bootinfo_active_slot(&slot);
             EXPECT_EQ(slot, 42) << "the caller's integer was written";
             return rc;
         },
         nullptr},
    };
    for (const auto &e : reading) {
        for (const medium m : both_media) {
            SCOPED_TRACE(std::string(e.name) + " on " + name_of(m));
            fresh();
            const bootloader_message before = patterned_record();
            holding(m, before);
            // Planned after holding(), so the counts start from the call under test and not from
            // the setup's own opens and reads.
            const lines cause = break_read(m);
            EXPECT_EQ(e.call(), -1);
            // The store's line comes first, then the caller's summary line.
            EXPECT_EQ(out(), concat({cause, {"get_bootloader_message failed!"}}));
            // A failed read ends the edit before any write, so the medium keeps the old bytes and
            // NAND sees no erase.
            EXPECT_EQ(stored(m), to_bytes(before)) << "a failed read wrote the medium";
            if (m == medium::nand) {
                EXPECT_EQ(sim::flash(misc_dev).erases, 0);
            }
        }
    }
}

TEST_F(bootctrl, record_write_fails)
{
    for (const char *name : {"set_recovery_command", "clear_recovery_command", "set_active_slot(1)"}) {
        const record_edit &e = record_edit_named(name);
        for (const medium m : both_media) {
            SCOPED_TRACE(std::string(e.name) + " on " + name_of(m));
            fresh();
            const bootloader_message before = patterned_record();
            holding(m, before);
            // The read succeeds and the following write is the call that fails.
            const lines cause = break_write(m);
            EXPECT_EQ(e.call(), -1);
            EXPECT_EQ(out(), concat({cause, {"set_bootloader_message failed!"}}));
            // On eMMC the refused open comes before any byte is written, so the record is as it
            // was.
            if (m == medium::emmc) {
                EXPECT_EQ(stored(m), to_bytes(before));
            } else {
                // The partition was erased before the program failed.
                const sim::bytes now = stored(m);
                // On NAND the erase happens before programming, so a failed program leaves every
                // record byte at 0xFF.
                EXPECT_EQ(std::count(now.begin(), now.end(), 0xFF), OTANOTE_RECORD_SIZE);
            }
        }
    }
}

TEST_F(bootctrl, nand_without_misc)
{
    // A table without misc: the store cannot resolve the record's partition, and the error reaches
    // the caller through the read.
    table("dev:    size   erasesize  name\nmtd4: 01000000 00020000 \"system_a\"\n");
    EXPECT_EQ(set_active_slot(1), -1);
    EXPECT_EQ(out(), (lines{"nand device!", "get misc mtd num failed!", "get_bootloader_message failed!"}));
}

// ---- the print --------------------------------------------------------------

TEST_F(bootctrl, dump_all_zero)
{
    // An all-zero record prints empty texts and zero numbers for every field.
    const bootloader_message rec{};
    dump_bootinfo(&rec);
    EXPECT_EQ(out(), (lines{
                         "out->stage:",
                         "bootinfo.active_slot:0",
                         "bootinfo.bootctrl_suffix:",
                         "bootinfo.slot_info[0].bootable:0",
                         "bootinfo.slot_info[0].online:0",
                         "bootinfo.slot_info[1].bootable:0",
                         "bootinfo.slot_info[1].online:0",
                     }));
    // The print only formats the struct it is given; it neither probes nor opens anything.
    EXPECT_EQ(sim::calls(sim::op::access) + sim::calls(sim::op::open), 0) << "the print touched the system";
}

TEST_F(bootctrl, dump_full_fields)
{
    bootloader_message rec;
    // All bytes are 0xFF, then the texts are filled to their full length with no NUL, so the print
    // must stop at each field's size.
    std::memset(&rec, 0xFF, sizeof rec);
    std::memset(rec.stage, 'S', sizeof rec.stage);            // 32 bytes, no NUL
    std::memcpy(rec.bootinfo.bootctrl_suffix, "_b-full!", 8); // 8 bytes, no NUL
    // One byte set back to 0 shows that each number is taken from its own byte.
    rec.bootinfo.slot_info[0].online = 0;
    dump_bootinfo(&rec);
    EXPECT_EQ(out(), (lines{
                         "out->stage:" + std::string(32, 'S'),
                         "bootinfo.active_slot:255",
                         "bootinfo.bootctrl_suffix:_b-full!",
                         "bootinfo.slot_info[0].bootable:255",
                         "bootinfo.slot_info[0].online:0",
                         "bootinfo.slot_info[1].bootable:255",
                         "bootinfo.slot_info[1].online:255",
                     }));
}

TEST_F(bootctrl, dump_prints_the_named_bytes)
{
    // Every byte differs from its neighbours: a field read from the wrong
    // offset shows. bootinfo starts at record byte 864.
    const bootloader_message rec = patterned_record();
    // The decimal value patterned_record puts at record byte i, the same rule as in the earlier
    // getter test.
    const auto at = [](size_t i) { return std::to_string(0x21 + i % 90); };
    dump_bootinfo(&rec);
    // The offsets used show the layout: active_slot at 8 into bootinfo, slot_info[0] at 9 and 10,
    // slot_info[1] at 13 and 14, so the entries are 4 bytes apart.
    EXPECT_EQ(out(), (lines{
                         "out->stage:" + std::string(rec.stage, 32),
                         "bootinfo.active_slot:" + at(864 + 8),
                         "bootinfo.bootctrl_suffix:" + std::string(rec.bootinfo.bootctrl_suffix, 8),
                         "bootinfo.slot_info[0].bootable:" + at(864 + 9),
                         "bootinfo.slot_info[0].online:" + at(864 + 10),
                         "bootinfo.slot_info[1].bootable:" + at(864 + 13),
                         "bootinfo.slot_info[1].online:" + at(864 + 14),
                     }));
}

// ---- The example program ----------------------------------------------------

// Runs the example as "ab_update ARG...".
int run_example(std::vector<std::string> args)
{
    // The program name becomes argv[0], so an empty list runs the example with no arguments.
    args.insert(args.begin(), "ab_update");
    // The pointers point into the strings of args, which is held by value and lives until main
    // returns.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    // The null entry is argv[argc], as C requires; the count passed excludes it.
    argv.push_back(nullptr);
    return ab_update_main(static_cast<int>(args.size()), argv.data());
}

TEST_F(bootctrl, example_on_two_slot_nand_running_a)
{
    // The example runs on NAND with slot a running, so its target is slot b.
    const bootloader_message before = example_board(slot_mtd_text, "console=ttyS0 slot_suffix=_a\n");
    EXPECT_EQ(run_example({}), 0);
    bootloader_message want = before;
    record_edit_named("set_active_slot(1)").change(want);
    const auto at = [](size_t i) { return std::to_string(0x21 + i % 90); };
    // The order: table lines, the dual check, the lookup of system_b (mtd7), one read and one
    // write for the switch, then one read for the printed record, whose suffix is "_b" followed by
    // the six untouched pattern bytes.
    EXPECT_EQ(out(), concat({slot_table_lines,
                             {"nand device!", "double system!", "ab_update: running slot a, updating slot b",
                              "nand device!", "device name : /dev/mtd7", "ab_update: new system on /dev/mtd7"},
                             nand_read_lines,
                             nand_write_lines, // set_active_slot
                             nand_read_lines,
                             {"out->stage:" + std::string(want.stage, 32), "bootinfo.active_slot:1",
                              "bootinfo.bootctrl_suffix:_b" + std::string(want.bootinfo.bootctrl_suffix + 2, 6),
                              "bootinfo.slot_info[0].bootable:" + at(873), "bootinfo.slot_info[0].online:" + at(874),
                              "bootinfo.slot_info[1].bootable:" + at(877), "bootinfo.slot_info[1].online:" + at(878),
                              "ab_update: slot b active, reboot to apply"}}));
    // The stored record equals the patterned one with exactly the slot switch applied.
    EXPECT_EQ(stored(medium::nand), to_bytes(want));
}

// On a board that counts boots the example puts the new slot on trial and
// keeps the running one behind it; the lines are those of a board that
// does not.
TEST_F(bootctrl, example_puts_the_new_slot_on_trial)
{
    const bootloader_message before = example_board(slot_mtd_text, "console=ttyS0 slot_suffix=_a\n");
    // A control block is also placed on the misc flash; after the run it must match the second
    // laid block, while the record gets only the slot switch.
    place_control(sim::flash(misc_dev), laid_control({15, 7, true}, {14, 0}, "a", 2, 3));
    EXPECT_EQ(run_example({}), 0);
    const lines with_block = out();
    bootloader_message want = before;
    record_edit_named("set_active_slot(1)").change(want);
    EXPECT_EQ(stored(medium::nand), to_bytes(want));
    EXPECT_EQ(stored_control(), control_bytes(laid_control({14, 7, true}, {15, 7}, "a", 2, 3)));

    // The same run without a control block must print the same lines, so the block changes what is
    // stored but not the output.
    fresh();
    (void)example_board(slot_mtd_text, "console=ttyS0 slot_suffix=_a\n");
    EXPECT_EQ(run_example({}), 0);
    EXPECT_EQ(with_block, out());
}

TEST_F(bootctrl, example_on_two_slot_emmc_running_b)
{
    // A zeroed record with some fields set, as a board running slot b would hold it, with a URL
    // and a stage text.
    bootloader_message before{};
    std::strcpy(before.recovery, "http://10.0.0.1/ota.swu");
    std::strcpy(before.stage, "2/3");
    std::memcpy(before.bootinfo.bootctrl_suffix, "_b", 2);
    before.bootinfo.active_slot = 1;
    before.bootinfo.slot_info[0].bootable = 1;
    before.bootinfo.slot_info[1].bootable = 1;
    before.bootinfo.slot_info[1].online = 1;
    holding(medium::emmc, before);
    sim::add_file("/dev/system_a");
    cmdline("root=/dev/system_b slot_suffix=_b\n");
    EXPECT_EQ(run_example({}), 0);
    // The board has no /proc/mtd, so the example prints that first and goes on; three eMMC lines
    // follow the path line, one read and one write for the switch, then one read for the print.
    EXPECT_EQ(out(), (lines{"open /proc/mtd failed!", "emmc device!", "double system!",
                            "ab_update: running slot b, updating slot a", "emmc device!", "device name : /dev/system_a",
                            "ab_update: new system on /dev/system_a", "emmc device!", "emmc device!", "emmc device!",
                            "out->stage:2/3", "bootinfo.active_slot:0", "bootinfo.bootctrl_suffix:_a",
                            "bootinfo.slot_info[0].bootable:1", "bootinfo.slot_info[0].online:0",
                            "bootinfo.slot_info[1].bootable:1", "bootinfo.slot_info[1].online:1",
                            "ab_update: slot a active, reboot to apply"}));
    // Switching to slot 0 changes only the suffix and the slot number; the URL, the stage and the
    // slot flags stay as they were.
    bootloader_message want = before;
    record_edit_named("set_active_slot(0)").change(want);
    EXPECT_EQ(stored(medium::emmc), to_bytes(want));
}

TEST_F(bootctrl, example_refuses_a_single_slot_device)
{
    const bootloader_message before = example_board(single_mtd_text, "slot_suffix=_a");
    // A single-slot table ends the run with status 1 before any record access, so the flash is
    // never erased.
    EXPECT_EQ(run_example({}), 1);
    EXPECT_EQ(out(), (lines{"mtd3  <------------>   misc", "mtd4  <------------>   system", "nand device!",
                            "single system!", "ab_update: single-slot device, nothing to switch"}));
    EXPECT_EQ(sim::flash(misc_dev).erases, 0);
    EXPECT_EQ(stored(medium::nand), to_bytes(before));
}

TEST_F(bootctrl, example_stops_when_the_other_slot_has_no_system)
{
    (void)example_board(half_mtd_text, "slot_suffix=_a");
    // Slot b has no system partition in half_mtd_text, so the run stops at the lookup with status
    // 1 and the flash is not erased.
    EXPECT_EQ(run_example({}), 1);
    EXPECT_EQ(out(),
              (lines{"mtd3  <------------>   misc", "mtd4  <------------>   system_a", "mtd5  <------------>   boot_a",
                     "nand device!", "double system!", "ab_update: running slot a, updating slot b", "nand device!",
                     "get system_b mtd num failed!", "ab_update: no system partition in slot b"}));
    EXPECT_EQ(sim::flash(misc_dev).erases, 0);
}

// "--running" only reads the command line: the record is neither read nor
// written.
TEST_F(bootctrl, example_names_the_running_slot)
{
    const bootloader_message before = example_board(slot_mtd_text, "console=ttyS0 slot_suffix=_b\n");
    // With "--running", only the running slot is printed; the record is never read, so there is no
    // erase and the bytes are unchanged.
    EXPECT_EQ(run_example({"--running"}), 0);
    EXPECT_EQ(out(), concat({slot_table_lines, {"nand device!", "double system!", "ab_update: running slot b"}}));
    EXPECT_EQ(sim::flash(misc_dev).erases, 0);
    EXPECT_EQ(stored(medium::nand), to_bytes(before));
}

// A partition named on the command line: the other slot's boot partition.
TEST_F(bootctrl, example_switches_to_the_named_partition)
{
    const bootloader_message before = example_board(slot_mtd_text, "slot_suffix=_b");
    // The argument names the partition to switch: running b, the target is boot_a, mtd5.
    EXPECT_EQ(run_example({"boot"}), 0);
    const lines head = {"nand device!", "double system!",          "ab_update: running slot b, updating slot a",
                        "nand device!", "device name : /dev/mtd5", "ab_update: new boot on /dev/mtd5"};
    const lines got = out();
    // Only the lines after the table are compared, up to the target line; the lines that follow
    // are left to the other example tests.
    ASSERT_GE(got.size(), slot_table_lines.size() + head.size());
    const auto from = got.begin() + static_cast<std::ptrdiff_t>(slot_table_lines.size());
    EXPECT_EQ(lines(from, from + static_cast<std::ptrdiff_t>(head.size())), head);
    bootloader_message want = before;
    // The switch is the same as without the argument: slot a becomes active in the record.
    record_edit_named("set_active_slot(0)").change(want);
    EXPECT_EQ(stored(medium::nand), to_bytes(want));
}

} // namespace
} // namespace otanote::test
