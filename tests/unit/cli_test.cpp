// The otanote command end to end on the simulated device: every line, its
// order, the exit status, and the record bytes on the medium afterwards.
#include "tests/sim/harness.h"

namespace otanote::test {
namespace {

// The usage text that every rejected command line ends with; the cases below check whether the
// table-load lines come before it.
const lines usage = {
    "eg:otanote write http://192.168.1.100:8080/otaupdate/swupdate/software.swu",
    "     otanote read",
    "     otanote clean",
};
// Lines a NAND read of the record prints when the first block is good: the medium, the device node
// chosen for misc in the default table, and the byte offset of the first good block.
const lines nand_read_lines = {"nand device!", "buff:/dev/mtd3", "nand read find good block offset:0"};
const lines nand_write_lines = {"nand device!", "buff:/dev/mtd3", "nand write find good block offset:0"};
// This line comes first on every eMMC run, because the table load runs before the medium is chosen
// and the eMMC setups add no /proc/mtd.
const lines no_proc_mtd = {"open /proc/mtd failed!"};

using cli = device;

struct usage_case {
    const char *name;
    // Arguments after the program name.
    std::vector<std::string> args;
    bool table_loaded; // the load runs (and prints) before the word is looked at
};

TEST_F(cli, wrong_arguments_print_usage_and_fail)
{
    // The argument count is checked before the table load, so no arguments or three arguments fail
    // without touching /proc/mtd. Any single word, or "write" without a URL, fails only after the
    // load.
    const usage_case cases[] = {
        {"none", {}, false},
        {"three after name", {"write", "http://a", "b"}, false},
        {"read with extra", {"read", "x"}, true},
        {"clean with extra", {"clean", "x"}, true},
        {"write without url", {"write"}, true},
        {"capitals", {"READ"}, true},
        {"other word", {"erase"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // fresh() resets the simulated system, so /proc/mtd has to be added again for each case.
        fresh();
        sim::add_file("/proc/mtd", proc_mtd_text);
        const result r = run(c.args);
        // 255 is the failure status of every rejected command line.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.table_loaded ? concat({table_lines, usage}) : usage);
        // Nothing but the table load may touch the system.
        EXPECT_EQ(sim::calls(sim::op::access), 0);
        // The one open allowed is the /proc/mtd read by the table load.
        EXPECT_EQ(sim::calls(sim::op::open), c.table_loaded ? 1 : 0);
    }
}

// The setup has no /proc/mtd, so the load fails and prints its line. The unknown word "status" is
// still rejected afterwards with the usage text.
TEST_F(cli, usage_follows_failed_table_load)
{
    emmc(to_bytes(patterned_record()));
    EXPECT_EQ(run({"status"}).out, concat({no_proc_mtd, usage}));
}

TEST_F(cli, nand_write_read_clean_cycle)
{
    const bootloader_message before = patterned_record();
    // No bad blocks, and the patterned record is placed at the start of the partition.
    sim::nand &n = nand({}, &before);

    result r = run({"write", "http://10.0.0.1:8080/ota/software.swu"});
    EXPECT_EQ(r.status, 0);
    // A write reads the record first and then writes it back, so both the read and the write lines
    // appear.
    EXPECT_EQ(r.out, concat({table_lines, nand_read_lines, nand_write_lines}));

    // The record, zero-padded to one page, at the start of the partition;
    // every other byte of the partition erased.
    bootloader_message want = before;
    change_write(want, "http://10.0.0.1:8080/ota/software.swu");
    // The record is 1088 bytes: 32 of command, 768 of recovery and 256 of stage and reserved, with
    // the other 32 bytes making up the rest.
    EXPECT_EQ(sim::bytes(n.data.begin(), n.data.begin() + 1088), to_bytes(want));
    EXPECT_EQ(std::count(n.data.begin() + 1088, n.data.begin() + page, 0), page - 1088);
    // The partition is 8 blocks; everything after the first page must read as erased.
    EXPECT_EQ(std::count(n.data.begin() + page, n.data.end(), 0xFF), 8 * block - page);
    // One erase per block and no reprogramming: the whole partition is erased before the page is
    // written.
    EXPECT_EQ(n.erases, 8);
    EXPECT_EQ(n.reprograms, 0);

    mtd_table_clear(); // each run is a new process
    r = run({"read"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              concat({table_lines, nand_read_lines, {"get otapath :http://10.0.0.1:8080/ota/software.swu(37)"}}));

    mtd_table_clear();
    r = run({"clean"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, concat({table_lines, nand_read_lines, nand_write_lines}));
    change_clean(want);
    EXPECT_EQ(sim::bytes(n.data.begin(), n.data.begin() + 1088), to_bytes(want));

    mtd_table_clear();
    // After clean the stored URL is empty, and read refuses a zero length; the empty case in
    // read_checks_stored_url gives the same result.
    r = run({"read"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(
        r.out,
        concat({table_lines, nand_read_lines, {"get_bootloader_message url length is error!", "get otapath failed!"}}));
}

TEST_F(cli, emmc_write_read_clean_cycle)
{
    const bootloader_message before = patterned_record();
    sim::bytes image = to_bytes(before);
    // Filling the tail with 0xA5 shows any write beyond the 1088-byte record, and any change in
    // the file's size.
    image.resize(4096, 0xA5); // the rest of the misc partition
    emmc(image);
    const lines head = concat({no_proc_mtd, {"emmc device!"}});

    result r = run({"write", "https://ota.example/a.swu"});
    EXPECT_EQ(r.status, 0);
    // The two "emmc device!" lines come from the read of the record and then the write of it.
    EXPECT_EQ(r.out, concat({head, {"emmc device!"}}));
    bootloader_message want = before;
    change_write(want, "https://ota.example/a.swu");
    const sim::bytes &misc = sim::file("/dev/misc");
    ASSERT_EQ(misc.size(), 4096u) << "the partition image was cut or grown";
    EXPECT_EQ(sim::bytes(misc.begin(), misc.begin() + 1088), to_bytes(want));
    EXPECT_EQ(std::count(misc.begin() + 1088, misc.end(), 0xA5), 4096 - 1088);

    r = run({"read"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, concat({head, {"get otapath :https://ota.example/a.swu(25)"}}));

    r = run({"clean"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, concat({head, {"emmc device!"}}));
    change_clean(want);
    EXPECT_EQ(from_bytes(sim::file("/dev/misc")).recovery[0], 0);
    EXPECT_EQ(sim::bytes(misc.begin(), misc.begin() + 1088), to_bytes(want));
}

// Many boards put misc first: mtd0 is a partition like any other, for the
// store and for the lock.
TEST_F(cli, misc_as_mtd0)
{
    // The table names misc as mtd0, so index 0 must count as found rather than as a missing
    // partition.
    sim::add_file("/proc/mtd", "dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"misc\"\n");
    sim::nand &n = sim::add_nand("/dev/mtd0", nand_blocks * block, block, page);
    const lines table = {"mtd0  <------------>   misc"};
    const lines read_lines = {"nand device!", "buff:/dev/mtd0", "nand read find good block offset:0"};
    const lines write_lines = {"nand device!", "buff:/dev/mtd0", "nand write find good block offset:0"};
    result r = run({"write", "http://h/z"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, concat({table, read_lines, write_lines}));
    // Exactly one lock call per run.
    EXPECT_EQ(sim::calls(sim::op::lock), 1) << "the write ran unlocked";
    EXPECT_EQ(from_bytes(n.data).command, std::string("boot-recovery"));
    // The flash contents are copied before fresh() wipes them and are restored into the new
    // device, so the read runs in a clean state against the written bytes.
    const sim::nand written = n;
    fresh();
    sim::add_file("/proc/mtd", "dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"misc\"\n");
    sim::add_nand("/dev/mtd0", nand_blocks * block, block, page) = written;
    r = run({"read"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, concat({table, read_lines, {"get otapath :http://h/z(10)"}}));
    EXPECT_EQ(sim::calls(sim::op::lock), 1) << "the read ran unlocked";
}

// What read makes of the URL that write stored.
struct url_case {
    const char *name;
    std::string url;
    std::vector<std::string> tail; // lines after "emmc device!"
    // Expected exit status of the read.
    int status;
};

TEST_F(cli, read_checks_stored_url)
{
    // u255 is 7 + 248 = 255 bytes, u256 is one more, and u768 is 7 + 761 = 768, which fills the
    // recovery field. Write stores all of them, but read accepts at most 255 bytes.
    const std::string u255 = "http://" + std::string(248, 'a');
    const std::string u256 = u255 + "b";
    const std::string u768 = "http://" + std::string(761, 'c');
    // The format check compares only the first four bytes with lowercase "http": "httpfoo" passes,
    // while "ftp", "HTTP" and "httx" fail. The last case is printed back verbatim, 9 + 8 = 17
    // bytes.
    const url_case cases[] = {
        {"plain", "http://h/x", {"get otapath :http://h/x(10)"}, 0},
        {"255 bytes", u255, {"get otapath :" + u255 + "(255)"}, 0},
        {"256 bytes", u256, {"get_bootloader_message url length is error!", "get otapath failed!"}, 255},
        {"768 bytes", u768, {"get_bootloader_message url length is error!", "get otapath failed!"}, 255},
        {"empty", "", {"get_bootloader_message url length is error!", "get otapath failed!"}, 255},
        {"ftp", "ftp://h/x", {"get_bootloader_message url format is error!", "get otapath failed!"}, 255},
        {"capitals", "HTTP://h/x", {"get_bootloader_message url format is error!", "get otapath failed!"}, 255},
        {"fourth byte wrong",
         "httx://h/x",
         {"get_bootloader_message url format is error!", "get otapath failed!"},
         255},
        {"only the prefix counts", "httpfoo", {"get otapath :httpfoo(7)"}, 0},
        {"printf conversions", "http://h/%s%n%x%%", {"get otapath :http://h/%s%n%x%%(17)"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        emmc(to_bytes(patterned_record()));
        result w = run({"write", c.url});
        ASSERT_EQ(w.status, 0);
        const bootloader_message stored = from_bytes(sim::file("/dev/misc"));
        // strnlen is bounded by 768 because a URL that fills the field has no terminator.
        EXPECT_EQ(std::string(stored.recovery, strnlen(stored.recovery, 768)), c.url);
        EXPECT_STREQ(stored.command, "boot-recovery");

        const result r = run({"read"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, concat({no_proc_mtd, {"emmc device!"}, c.tail}));
    }
}

TEST_F(cli, read_hands_the_url_to_the_caller)
{
    emmc(to_bytes(patterned_record()));
    ASSERT_EQ(run({"write", "http://h/y"}).status, 0);
    // get_otapath fills the caller's buffer with the stored URL and returns 0 on success.
    char buf[OTANOTE_OTAPATH_BUF] = {};
    EXPECT_EQ(get_otapath(buf), 0);
    EXPECT_STREQ(buf, "http://h/y");
    // Discards the lines get_otapath printed.
    sim::take_output();
}

TEST_F(cli, shorter_url_leaves_nothing_of_the_longer)
{
    sim::nand &n = nand();
    // A 320-byte URL: 20 bytes of prefix plus 300 'z'.
    ASSERT_EQ(run({"write", "http://long.example/" + std::string(300, 'z')}).status, 0);
    mtd_table_clear();
    ASSERT_EQ(run({"write", "http://s/"}).status, 0);
    const bootloader_message m = from_bytes(n.data);
    EXPECT_STREQ(m.recovery, "http://s/");
    EXPECT_EQ(std::count(m.recovery, m.recovery + 768, 0), 768 - 9);
}

TEST_F(cli, url_filling_the_field_has_no_terminator)
{
    emmc(to_bytes(patterned_record()));
    // 7 + 761 = 768 bytes, the exact field size.
    const std::string url = "http://" + std::string(761, 'q');
    ASSERT_EQ(run({"write", url}).status, 0);
    const bootloader_message m = from_bytes(sim::file("/dev/misc"));
    EXPECT_EQ(std::string(m.recovery, 768), url);
    // stage directly follows recovery, so an added terminator would overwrite stage[0].
    EXPECT_EQ(m.stage[0], patterned_record().stage[0]) << "wrote past recovery";
}

TEST_F(cli, url_longer_than_the_field_is_refused_untouched)
{
    const bootloader_message before = patterned_record();
    emmc(to_bytes(before));
    // 769 bytes, one over the field size.
    const result r = run({"write", "http://" + std::string(762, 'q')});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, concat({no_proc_mtd, {"otapath is longer than 768 bytes!", "set otapath : write failed!"}}));
    // The length check runs before any medium probe, and the record bytes are left exactly as they
    // were.
    EXPECT_EQ(sim::calls(sim::op::access), 0) << "the medium was probed";
    EXPECT_EQ(sim::file("/dev/misc"), to_bytes(before));
}

TEST_F(cli, nand_without_misc_partition)
{
    // The partition name must match exactly: "MISC" and "misc2" are both listed but neither counts
    // as misc.
    sim::add_file("/proc/mtd", "dev:    size   erasesize  name\n"
                               "mtd0: 00100000 00020000 \"MISC\"\n"
                               "mtd1: 00100000 00020000 \"misc2\"\n");
    const lines head = {"mtd0  <------------>   MISC", "mtd1  <------------>   misc2", "nand device!",
                        "get misc mtd num failed!"};
    struct {
        std::vector<std::string> args;
        lines tail;
    } cases[] = {
        {{"read"}, {"get_bootloader_message failed!", "get otapath failed!"}},
        {{"write", "http://h/"}, {"get_bootloader_message failed!", "set otapath : write failed!"}},
        {{"clean"}, {"get_bootloader_message failed!", "clean otapath failed!"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Each run reloads the table, so its lines come first every time.
        mtd_table_clear();
        const result r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, concat({head, c.tail}));
    }
}

TEST_F(cli, nand_bad_first_blocks_are_skipped)
{
    const bootloader_message before = patterned_record();
    // Blocks 0, 1 and 5 are bad. The block size is 0x20000, so block 5 sits at 0xa0000 and the
    // first good block at 2 * 131072 = 262144.
    sim::nand &n = nand({0, 1, 5}, &before);
    const result r = run({"write", "http://h/z"});
    EXPECT_EQ(r.status, 0);
    // The write path first erases while skipping the three bad blocks, then searches again for the
    // first good block and writes there.
    EXPECT_EQ(r.out, concat({table_lines,
                             {"nand device!", "buff:/dev/mtd3", "Skipping bad block at 0x00000000",
                              "Skipping bad block at 0x00020000", "nand read find good block offset:262144",
                              "nand device!", "buff:/dev/mtd3", "mtd: not erasing bad block at 0x00000000",
                              "mtd: not erasing bad block at 0x00020000", "mtd: not erasing bad block at 0x000a0000",
                              "Skipping bad block at 0x00000000", "Skipping bad block at 0x00020000",
                              "nand write find good block offset:262144"}}));
    // The record is read from the first good block, not from offset 0.
    const bootloader_message m = from_bytes(n.data, 2 * block);
    EXPECT_STREQ(m.recovery, "http://h/z");
    // stage and reserved (32 + 224 bytes) are read from the good block and written back unchanged.
    EXPECT_EQ(std::memcmp(m.stage, before.stage, 32 + 224), 0) << "stage/reserved not carried through";
    // Eight blocks less the three bad ones gives 5 erases.
    EXPECT_EQ(n.erases, 5);
}

TEST_F(cli, emmc_taken_even_when_table_lists_misc)
{
    sim::add_file("/proc/mtd", proc_mtd_text);
    emmc(to_bytes(patterned_record()));
    ASSERT_EQ(run({"write", "http://e/"}).status, 0);
    EXPECT_STREQ(from_bytes(sim::file("/dev/misc")).recovery, "http://e/");
    // No ioctl means no MTD operation ran: the eMMC marker takes priority over a table that lists
    // misc.
    EXPECT_EQ(sim::calls(sim::op::ioctl), 0);
}

// A build for kernels without "/proc/inand" names another eMMC marker; the
// marker alone decides the medium, on a board of each kind, with the
// default and with "/dev/misc" (the node the store then opens).
TEST_F(cli, emmc_marker_of_the_build_decides_the_medium)
{
    const struct {
        const char *name;
        const char *marker;
        bool inand;     // "/proc/inand" present
        bool emmc_misc; // "/dev/misc" present
        bool nand_misc; // the NAND board's table and mtd3
        const char *device_line;
        int status;
    } cases[] = {
        {"default, vendor eMMC kernel", "/proc/inand", true, true, false, "emmc device!", 0},
        {"default, mainline eMMC kernel", "/proc/inand", false, true, false, "nand device!", 255},
        {"default, NAND", "/proc/inand", false, false, true, "nand device!", 0},
        {"/dev/misc, mainline eMMC kernel", "/dev/misc", false, true, false, "emmc device!", 0},
        {"/dev/misc, vendor eMMC kernel", "/dev/misc", true, true, false, "emmc device!", 0},
        {"/dev/misc, NAND", "/dev/misc", false, false, true, "nand device!", 0},
        {"/dev/misc, NAND with /proc/inand", "/dev/misc", true, false, true, "nand device!", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Sets the path whose presence marks an eMMC board for this run.
        sim::build_emmc_marker(c.marker);
        if (c.inand)
            sim::add_file("/proc/inand");
        if (c.emmc_misc)
            sim::add_file("/dev/misc", to_bytes(patterned_record()));
        if (c.nand_misc)
            place(board::nand(), patterned_record());
        const result r = run({"write", "http://m/"});
        EXPECT_EQ(r.status, c.status);
        ASSERT_GE(r.out.size(), 2u);
        // On NAND the device line follows the table lines; on eMMC it follows the single
        // no-/proc/mtd line.
        EXPECT_EQ(r.out[c.nand_misc ? 4 : 1], c.device_line);
        if (c.status != 0)
            continue;
        // Checks the record on whichever medium the case set up.
        const sim::bytes &medium = c.nand_misc ? sim::flash(misc_dev).data : sim::file("/dev/misc");
        EXPECT_STREQ(from_bytes(medium).recovery, "http://m/");
        EXPECT_EQ(run({"read"}).out.back(), "get otapath :http://m/(9)");
    }
}

TEST_F(cli, empty_url_arms_recovery_with_nothing)
{
    emmc(to_bytes(patterned_record()));
    EXPECT_EQ(run({"write", ""}).status, 0);
    const bootloader_message m = from_bytes(sim::file("/dev/misc"));
    EXPECT_STREQ(m.command, "boot-recovery");
    // The empty URL leaves all 768 bytes of recovery zero, while command is still set.
    EXPECT_EQ(std::count(m.recovery, m.recovery + 768, 0), 768);
    // Bytes 14..31 of command keep what they held.
    EXPECT_EQ(std::memcmp(m.command + 14, patterned_record().command + 14, 18), 0);
}

} // namespace
} // namespace otanote::test
