// A driver whose MEMGETINFO gives block and page sizes the primitives cannot
// step through is refused with one line before anything is erased or
// programmed, on every path that asks for the geometry. Misc's first block
// is bad, so a zero block size would otherwise never leave it.
#include "tests/sim/harness.h"

#include "sys/sys.h"

#include <fcntl.h>
#include <functional>

namespace otanote::test {
namespace {

using geometry = device;

struct geometry_case {
    uint32_t erasesize;
    uint32_t writesize;
};

const geometry_case refused[] = {
    {0, page},        // the search for a good block would never move on
    {block, 0},       // every offset would be "aligned" and no page fits
    {0, 0},           //
    {96 * kib, page}, // not a power of two: the block masks would be wrong
    {block, 1536},    // not a power of two: the page masks would be wrong
    {kib, page},      // a block smaller than its page
};

TEST_F(geometry, refused_before_any_erase_or_program)
{
    const bootloader_message old = patterned_record();
    for (const auto &g : refused) {
        const std::string line = "MTD geometry refused: erasesize " + std::to_string(g.erasesize) + ", writesize " +
                                 std::to_string(g.writesize) + "!";
        SCOPED_TRACE(line);
        struct {
            const char *name;
            std::function<result()> call;
            lines tail;
        } paths[] = {
            {"read",
             [] { return run({"read"}); },
             {"nand device!", "buff:/dev/mtd3", line, "nand_read failed!", "get_bootloader_message failed!",
              "get otapath failed!"}},
            {"write",
             [] {
                 return run({"write", "http://new/"});
             },
             {"nand device!", "buff:/dev/mtd3", line, "nand_read failed!", "get_bootloader_message failed!",
              "set otapath : write failed!"}},
            {"set_bootloader_message",
             [&old] {
                 (void)load_mtd_table();
                 const int rc = set_bootloader_message(&old);
                 return result{rc & 0xFF, split(sim::take_output())};
             },
             {"nand device!", "buff:/dev/mtd3", line, "get /dev/mtd3 size failed!"}},
            {"nand_erase",
             [] {
                 (void)load_mtd_table();
                 const int rc = nand_erase(misc_dev, 0, 8 * block);
                 return result{rc & 0xFF, split(sim::take_output())};
             },
             {line}},
            {"nand_write",
             [&old] {
                 (void)load_mtd_table();
                 const int rc = nand_write(misc_dev, 0, &old, sizeof old);
                 return result{rc & 0xFF, split(sim::take_output())};
             },
             {line}},
            {"find_good_block",
             [&g] {
                 (void)load_mtd_table();
                 mtd_info_user info{};
                 info.size = 8 * block;
                 info.erasesize = g.erasesize;
                 info.writesize = g.writesize;
                 const int fd = sys::open(misc_dev, O_RDONLY);
                 const uint32_t at = find_good_block(fd, &info, 0);
                 sys::close(fd);
                 return result{at >= info.size ? 255 : 0, split(sim::take_output())};
             },
             {line}},
        };
        for (const auto &p : paths) {
            SCOPED_TRACE(p.name);
            fresh();
            sim::nand &n = nand({0}, &old);
            n.claimed_erasesize = g.erasesize;
            n.claimed_writesize = g.writesize;
            const sim::bytes before = n.data;
            const result r = p.call();
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, concat({table_lines, p.tail}));
            EXPECT_EQ(n.erases + n.programs, 0);
            EXPECT_TRUE(n.data == before);
            EXPECT_EQ(sim::open_fds(), 0);
        }
    }
}

} // namespace
} // namespace otanote::test
