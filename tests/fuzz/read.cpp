// A whole "otanote read" over arbitrary media: any record bytes, any
// partition table, eMMC or NAND of any sane geometry and bad blocks, with at
// most one failing system call. Whatever comes back, read writes nothing,
// leaves nothing open or allocated but the table's names, prints only the
// URL held where the boot loader looks, and ends every failure with the
// command's own line.
//
// Input: a 6-byte header, then the "/proc/mtd" text, then the medium.
//   [0] bit 0: NAND (else eMMC); bits 1-2: page of 512, 2048, 4096 or 8192
//       bytes; bits 3-4: 1, 2, 4 or 8 pages a block; bits 5-7: 1-8 blocks
//   [1] bad blocks, one bit each
//   [2] the failing call: high nibble a sim::op (10-15: none), low nibble
//       its number (1-16)
//   [3] bits 0-1: N of the NAND's /dev/mtdN; bit 2: no "/proc/mtd";
//       bit 3: no "/dev/misc" on eMMC
//   [4-5] length of the "/proc/mtd" text, little-endian
#include "check.h"
#include "mtd/mtd_table.h"
#include "otanote/otanote.h"
#include "tests/sim/board.h"
#include "tests/sim/sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

using namespace otanote;

namespace {

constexpr size_t header = 6;
constexpr uint32_t page_sizes[] = {512, 2048, 4096, 8192};
constexpr uint32_t block_pages[] = {1, 2, 4, 8};
constexpr size_t recovery_at = 64;

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The line a successful read prints for the record at offset at of the
// medium, or "" when no read may succeed on that record.
std::string url_line(const sim::bytes &medium, size_t at)
{
    if (at + OTANOTE_RECORD_SIZE > medium.size())
        return {};
    const char *field = reinterpret_cast<const char *>(medium.data() + at + recovery_at);
    const size_t len = strnlen(field, OTANOTE_URL_MAX);
    if (len == 0 || len > 255 || std::strncmp(field, "http", 4) != 0)
        return {};
    return "get otapath :" + std::string(field, len) + "(" + std::to_string(len) + ")\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < header)
        return 0;
    const bool is_nand = (data[0] & 1) != 0;
    const uint32_t writesize = page_sizes[(data[0] >> 1) & 3];
    const uint32_t erasesize = writesize * block_pages[(data[0] >> 3) & 3];
    const uint32_t blocks = 1 + (data[0] >> 5);
    const uint8_t bad_mask = data[1];
    const int fault_op = data[2] >> 4;
    const int fault_nth = 1 + (data[2] & 15);
    const int mtd_num = data[3] & 3;
    const bool no_proc_mtd = (data[3] & 4) != 0;
    const bool no_misc = (data[3] & 8) != 0;
    const size_t table_len = std::min<size_t>(data[4] | size_t{data[5]} << 8, size - header);
    const uint8_t *table = data + header;
    const uint8_t *medium = table + table_len;
    const size_t medium_len = size - header - table_len;

    board::fresh();
    if (!no_proc_mtd)
        sim::add_file("/proc/mtd", sim::bytes(table, table + table_len));

    sim::nand *flash = nullptr;
    if (is_nand) {
        std::set<uint32_t> bad;
        for (uint32_t b = 0; b < blocks && b < 8; b++) {
            if ((bad_mask >> b & 1) != 0)
                bad.insert(b);
        }
        const std::string dev = "/dev/mtd" + std::to_string(mtd_num);
        flash = &sim::add_nand(dev, blocks * erasesize, erasesize, writesize, bad);
        // The record bytes go to the first good block, where a store puts them.
        (void)board::place(*flash, {medium, medium_len});
    } else {
        sim::add_file("/proc/inand");
        if (!no_misc)
            sim::add_file("/dev/misc", sim::bytes(medium, medium + medium_len));
    }
    const sim::bytes before = is_nand ? flash->data : no_misc ? sim::bytes{} : sim::file("/dev/misc");
    if (fault_op < sim::op_count)
        sim::fail(static_cast<sim::op>(fault_op), fault_nth, EIO);

    const board::run_output run = board::run({"read"});
    const int rc = run.rc;
    const std::string &out = run.output;

    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(sim::open_fds() == 0);
    FUZZ_CHECK(sim::open_streams() == 0);
    FUZZ_CHECK(sim::live_allocs() == static_cast<int>(mtd_table_inspect().partitions.size()));
    if (is_nand) {
        FUZZ_CHECK(flash->data == before);
        FUZZ_CHECK(flash->erases == 0 && flash->programs == 0);
    } else if (!no_misc) {
        FUZZ_CHECK(sim::file("/dev/misc") == before);
    }

    if (rc == 0) {
        // The URL shown is the one the medium holds where the boot loader
        // looks: at the start of "/dev/misc", or of the first good block.
        size_t at = 0;
        while (is_nand && flash->bad.count(static_cast<uint32_t>(at / erasesize)) != 0)
            at += erasesize;
        const std::string expected = url_line(before, at);
        FUZZ_CHECK(!expected.empty() && ends_with(out, expected));
    } else {
        FUZZ_CHECK(ends_with(out, "get otapath failed!\n"));
    }

    mtd_table_clear();
    FUZZ_CHECK(sim::live_allocs() == 0);
    sim::reset();
    return 0;
}
