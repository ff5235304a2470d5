// Failure chains: each injected fault gives its cause line, then the line of
// every caller up to the command's own, exit status 255, nothing left open.
#include "tests/sim/harness.h"

#include <csignal>

namespace otanote::test {
namespace {

struct fault_case {
    const char *name;
    sim::op what;
    int nth;
    int err;
    lines tail;            // after the lines every run prints before the fault
    bool untouched = true; // the record on the medium is still the old one
    size_t short_to = 0;   // with err 0: the nth read returns only this many bytes
};

// The caller's mask, which every run, failed or not, must give back.
sigset_t callers_mask()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGHUP);
    return set;
}

void expect_callers_mask()
{
    const sigset_t now = sim::signal_mask(), want = callers_mask();
    for (int sig = 1; sig < NSIG; sig++)
        EXPECT_EQ(sigismember(&now, sig), sigismember(&want, sig)) << "the caller's mask was not restored: " << sig;
}

void inject(const fault_case &c)
{
    if (c.err != 0)
        sim::fail(c.what, c.nth, c.err);
    else
        sim::short_read(c.nth, c.short_to);
    sim::set_signal_mask(callers_mask());
}

using faults = device;

const lines nand_read_ok = {"nand device!", "buff:/dev/mtd3", "nand read find good block offset:0"};

TEST_F(faults, nand_write_chain)
{
    const lines get_failed = {"nand_read failed!", "get_bootloader_message failed!", "set otapath : write failed!"};
    const lines set_failed = {"set_bootloader_message failed!", "set otapath : write failed!"};
    const lines erase_failed = {"nand_erase failed!", "set_bootloader_message failed!", "set otapath : write failed!"};
    const lines size_failed = {"get /dev/mtd3 size failed!", "set_bootloader_message failed!",
                               "set otapath : write failed!"};
    const lines to_write = concat({nand_read_ok, {"nand device!", "buff:/dev/mtd3"}});
    // Calls in order: open /proc/mtd, mtd3 for the lock, for the read, for
    // the size, for the erase, for the write; ioctls: read MEMGETINFO, bad-block query, size
    // MEMGETINFO, erase MEMGETINFO, then query and erase for each block.
    const fault_case cases[] = {
        {"table read",
         sim::op::read,
         1,
         EIO,
         {"read /proc/mtd failed!", "nand device!", "get misc mtd num failed!", "get_bootloader_message failed!",
          "set otapath : write failed!"}},
        {"read open", sim::op::open, 3, ENOENT,
         concat({{"nand device!", "buff:/dev/mtd3", "open /dev/mtd3 failed!"}, get_failed})},
        {"read MEMGETINFO", sim::op::ioctl, 1, EIO,
         concat({{"nand device!", "buff:/dev/mtd3", "get MEMGETINFO failed!"}, get_failed})},
        // A block whose state is unknown is neither used nor skipped.
        {"read bad-block query", sim::op::ioctl, 2, EIO,
         concat({{"nand device!", "buff:/dev/mtd3", "MEMGETBADBLOCK error at 0x00000000"}, get_failed})},
        {"read page buffer", sim::op::alloc, 5, ENOMEM,
         concat({{"nand device!", "buff:/dev/mtd3", "malloc 2048 size buffer failed!"}, get_failed})},
        {"read seek", sim::op::seek, 1, EIO,
         concat({{"nand device!", "buff:/dev/mtd3", "nand read find good block offset:0", "lseek(0) failed"},
                 get_failed})},
        {"read page", sim::op::read, 2, EIO,
         concat(
             {{"nand device!", "buff:/dev/mtd3", "nand read find good block offset:0", "need read(2048), but real(-1)"},
              get_failed})},
        // The rest of the page buffer would reach the caller's record.
        {"read page cut short", sim::op::read, 2, 0,
         concat({{"nand device!", "buff:/dev/mtd3", "nand read find good block offset:0",
                  "need read(2048), but real(1024)"},
                 get_failed}),
         true, 1024},
        {"size open", sim::op::open, 4, EACCES, concat({to_write, {"open /dev/mtd3 failed!"}, size_failed})},
        {"size MEMGETINFO", sim::op::ioctl, 3, EIO, concat({to_write, {"get MEMGETINFO failed!"}, size_failed})},
        {"erase open", sim::op::open, 5, EIO, concat({to_write, {"open /dev/mtd3 failed!"}, erase_failed})},
        {"erase fstat", sim::op::fstat, 1, EIO, concat({to_write, {"fstat /dev/mtd3 failed!"}, erase_failed})},
        {"erase MEMGETINFO", sim::op::ioctl, 4, EIO, concat({to_write, {"get MEMGETINFO failed!"}, erase_failed})},
        {"erase bad-block query", sim::op::ioctl, 5, EIO,
         concat(
             {to_write, {"MEMGETBADBLOCK errornand_erase failed!"}, {erase_failed.begin() + 1, erase_failed.end()}})},
        {"erase of block 0", sim::op::ioctl, 6, EIO,
         concat({to_write, {"mtd: erase failure at 0x00000000"}, erase_failed})},
        {"erase of block 3", sim::op::ioctl, 12, EIO,
         concat({to_write, {"mtd: erase failure at 0x00060000"}, erase_failed}), false},
        {"write open", sim::op::open, 6, EIO, concat({to_write, {"open /dev/mtd3 failed!"}, set_failed}), false},
        {"write MEMGETINFO", sim::op::ioctl, 21, EIO, concat({to_write, {"get MEMGETINFO failed!"}, set_failed}),
         false},
        {"write bad-block query", sim::op::ioctl, 22, EIO,
         concat({to_write, {"MEMGETBADBLOCK error at 0x00000000"}, set_failed}), false},
        {"write page buffer", sim::op::alloc, 6, ENOMEM,
         concat({to_write, {"malloc 2048 size buffer failed!"}, set_failed}), false},
        {"write seek", sim::op::seek, 2, EIO,
         concat({to_write, {"nand write find good block offset:0", "lseek(0) failed"}, set_failed}), false},
        {"write page", sim::op::write, 1, EIO,
         concat({to_write, {"nand write find good block offset:0", "write err, need :2048, real :-1"}, set_failed}),
         false},
    };
    const bootloader_message old = patterned_record();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        sim::nand &n = nand({}, &old);
        inject(c);
        const result r = run({"write", "http://new/"});
        EXPECT_EQ(r.status, 255);
        expect_callers_mask();
        const lines head = c.what == sim::op::read && c.nth == 1 ? lines{} : table_lines;
        EXPECT_EQ(r.out, concat({head, c.tail}));
        if (c.untouched) {
            EXPECT_EQ(from_bytes(n.data).recovery[0], old.recovery[0]);
            EXPECT_EQ(sim::bytes(n.data.begin(), n.data.begin() + 1088), to_bytes(old));
        } else {
            // Once the erase has begun the old record is gone: the first block
            // reads erased, never half old and half new.
            EXPECT_EQ(std::count(n.data.begin(), n.data.begin() + block, 0xFF), block);
        }
        EXPECT_EQ(sim::open_fds(), 0);
        EXPECT_EQ(sim::live_allocs(), static_cast<int>(mtd_table_inspect().partitions.size()))
            << "only the table's names may stay";
    }
}

TEST_F(faults, emmc_chains)
{
    const lines head = {"open /proc/mtd failed!", "emmc device!"};
    struct emmc_case {
        fault_case f;
        std::vector<std::string> args;
    };
    // Calls in order: open /proc/mtd (absent), /dev/misc for the lock, then
    // the stream for reading, then the stream for writing.
    const emmc_case cases[] = {
        {{"read: open",
          sim::op::open,
          3,
          EACCES,
          {"Can't open /dev/misc", "(Permission denied)", "get_bootloader_message failed!", "get otapath failed!"}},
         {"read"}},
        {{"read: read",
          sim::op::read,
          1,
          EIO,
          {"Failed reading /dev/misc", "(Input/output error)", "get_bootloader_message failed!",
           "get otapath failed!"}},
         {"read"}},
        {{"read: close",
          sim::op::close,
          1,
          EIO,
          {"Failed closing /dev/misc", "(Input/output error)", "get_bootloader_message failed!",
           "get otapath failed!"}},
         {"read"}},
        {{"clean: read",
          sim::op::read,
          1,
          EIO,
          {"Failed reading /dev/misc", "(Input/output error)", "get_bootloader_message failed!",
           "clean otapath failed!"}},
         {"clean"}},
        {{"write: open for update",
          sim::op::open,
          4,
          EROFS,
          {"emmc device!", "Can't open /dev/misc", "(Read-only file system)", "set_bootloader_message failed!",
           "set otapath : write failed!"}},
         {"write", "http://new/"}},
        {{"write: write",
          sim::op::write,
          1,
          ENOSPC,
          {"emmc device!", "Failed writing /dev/misc", "(No space left on device)", "set_bootloader_message failed!",
           "set otapath : write failed!"}},
         {"write", "http://new/"}},
        // The record must be on the device before success is reported.
        {{"write: flush",
          sim::op::flush,
          1,
          EIO,
          {"emmc device!", "Failed writing /dev/misc", "(Input/output error)", "set_bootloader_message failed!",
           "set otapath : write failed!"},
          false},
         {"write", "http://new/"}},
        {{"clean: close after write",
          sim::op::close,
          2,
          EIO,
          {"emmc device!", "Failed closing /dev/misc", "(Input/output error)", "set_bootloader_message failed!",
           "clean otapath failed!"},
          false},
         {"clean"}},
    };
    sim::bytes image = to_bytes(patterned_record());
    image.resize(2048, 0xA5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.f.name);
        fresh();
        emmc(image);
        inject(c.f);
        const result r = run(c.args);
        EXPECT_EQ(r.status, 255);
        expect_callers_mask();
        EXPECT_EQ(r.out, concat({head, c.f.tail}));
        const sim::bytes &misc = sim::file("/dev/misc");
        if (c.f.untouched) {
            EXPECT_EQ(misc, image);
        } else {
            // A late failure may or may not have reached the device; either
            // way the record is whole, old or new.
            const bootloader_message m = from_bytes(misc);
            const bool old_url = std::memcmp(m.recovery, patterned_record().recovery, 768) == 0;
            EXPECT_TRUE(old_url || std::string(m.recovery) == "http://new/" || std::string(m.recovery).empty());
            EXPECT_EQ(std::memcmp(m.status, patterned_record().status, 32), 0);
            EXPECT_EQ(std::memcmp(m.stage, patterned_record().stage, 32 + 224), 0);
        }
        EXPECT_EQ(misc.size(), image.size());
        EXPECT_EQ(std::count(misc.begin() + 1088, misc.end(), 0xA5), 2048 - 1088);
        EXPECT_EQ(sim::open_streams(), 0);
    }
}

TEST_F(faults, emmc_missing_or_short_misc)
{
    sim::add_file("/proc/inand");
    result r = run({"write", "http://x/"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              (lines{"open /proc/mtd failed!", "emmc device!", "Can't open /dev/misc", "(No such file or directory)",
                     "get_bootloader_message failed!", "set otapath : write failed!"}));
    EXPECT_FALSE(sim::exists("/dev/misc")) << "write created the device file";

    // The write stopped at the read; the store's own write must not create
    // the file either.
    const bootloader_message rec = patterned_record();
    EXPECT_EQ(set_bootloader_message(&rec), -1);
    EXPECT_EQ(split(sim::take_output()),
              (lines{"emmc device!", "Can't open /dev/misc", "(No such file or directory)"}));
    EXPECT_FALSE(sim::exists("/dev/misc")) << "the store's write created the device file";

    // A short read sets no error of its own: the text is the last error seen,
    // here that of the missing /proc/mtd. An empty image is the shortest.
    for (const size_t size : {size_t{0}, size_t{1087}}) {
        SCOPED_TRACE(size);
        sim::add_file("/dev/misc", sim::bytes(size, 0x41));
        r = run({"read"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out,
                  (lines{"open /proc/mtd failed!", "emmc device!", "Failed reading /dev/misc",
                         "(No such file or directory)", "get_bootloader_message failed!", "get otapath failed!"}));
        EXPECT_EQ(sim::file("/dev/misc"), sim::bytes(size, 0x41));
    }
}

} // namespace
} // namespace otanote::test
