// A write cut short by a power loss at each change it makes to the medium,
// and the read of the next boot: it shows the old URL, the new one, or
// fails with the length line, and nothing else. Along the write, the old
// record may only give way to none, and none only to the new one.
#include "tests/sim/sweep_media.h"

#include <cstdio>
#include <span>

namespace otanote::test {
namespace {

enum class seen { old_url, nothing, new_url };

const char *name_of(seen s)
{
    switch (s) {
    case seen::old_url:
        return "old";
    case seen::nothing:
        return "gone";
    case seen::new_url:
        return "new";
    }
    return "?";
}

// How much of the interrupted change still lands. NAND: the start of the
// block erased, or of the page programmed; 14 bytes end inside command, 70
// inside the URL, 1024 end past the URL but before the record's end, and
// half a block covers any page whole. eMMC: whole 512-byte sectors of the
// flushed data, in order; the device writes a sector or not at all.
const uint32_t nand_tears[] = {0, 14, 70, 1024, block / 2};
const uint32_t emmc_tears[] = {0, 512, 1024};

class power_cut : public device {
protected:
    // The next boot: a new process on what the cut left. An erase cut part
    // way may leave the start of the URL erased and its end as it was, which
    // read refuses by its prefix rather than its length.
    seen read_after(medium m, sim::bytes left, bool erase_torn = false)
    {
        fresh();
        lay(m, left);
        const result r = run({"read"});
        EXPECT_EQ(sim::open_fds() + sim::open_streams(), 0);
        if (r.status == 0 && r.out.back() == "get otapath :" + old_url + "(28)")
            return seen::old_url;
        if (r.status == 0 && r.out.back() == "get otapath :" + new_url + "(28)")
            return seen::new_url;
        EXPECT_EQ(r.status, 255);
        EXPECT_GE(r.out.size(), 2u);
        if (r.out.size() >= 2) {
            const lines tail(r.out.end() - 2, r.out.end());
            const lines by_length = {"get_bootloader_message url length is error!", "get otapath failed!"};
            const lines by_prefix = {"get_bootloader_message url format is error!", "get otapath failed!"};
            EXPECT_TRUE(tail == by_length || (erase_torn && tail == by_prefix)) << tail[0];
        }
        return seen::nothing;
    }
};

TEST_F(power_cut, write_cut_at_every_change)
{
    for (const medium m : {medium::emmc, medium::nand, medium::nand_bad}) {
        SCOPED_TRACE(name_of(m));
        const sim::bytes &old = old_image(m);

        // The uncut write: how many changes it makes.
        fresh();
        lay(m, old);
        ASSERT_EQ(run({"write", new_url}).status, 0);
        const int changes = sim::changes(path_of(m));
        ASSERT_EQ(read_after(m, old), seen::old_url);

        std::string story;
        seen last = seen::old_url;
        int cuts = 0;
        int gone = 0;
        for (int whole = 0; whole < changes; whole++) {
            for (const uint32_t torn :
                 m == medium::emmc ? std::span<const uint32_t>(emmc_tears) : std::span<const uint32_t>(nand_tears)) {
                SCOPED_TRACE("cut after " + std::to_string(whole) + " changes, " + std::to_string(torn) +
                             " bytes of the next landing");
                fresh();
                lay(m, old);
                sim::cut_power(path_of(m), whole, torn);
                const result w = run({"write", new_url});
                EXPECT_EQ(w.status, 255) << "a cut write reported success";
                EXPECT_EQ(sim::open_fds() + sim::open_streams(), 0);
                mtd_table_clear();
                EXPECT_EQ(sim::live_allocs(), 0);

                // On NAND every change but the last is a block erase.
                const bool erase_torn = m != medium::emmc && whole < changes - 1 && torn != 0;
                const seen s = read_after(m, image(m), erase_torn);
                EXPECT_GE(s, last) << name_of(s) << " after " << name_of(last);
                // Nothing has landed: the old record stands. The record's
                // own page cut before it lands: on NAND the erase has taken
                // the old one, which is the window the format forces.
                if (whole == 0 && torn == 0) {
                    EXPECT_EQ(s, seen::old_url);
                }
                if (whole == changes - 1 && torn == 0) {
                    EXPECT_EQ(s, m == medium::emmc ? seen::old_url : seen::nothing);
                }
                last = std::max(last, s);
                cuts++;
                gone += s == seen::nothing ? 1 : 0;
                story += std::string(" ") + name_of(s)[0];
            }
            story += " |";
        }
        EXPECT_EQ(last, seen::new_url) << "the last change, landed whole, gives the new record";
        std::printf("%-22s %2d changes, %2d of %2d cuts leave no record:%s\n", name_of(m), changes, gone, cuts,
                    story.c_str());
    }
}

// The same write on NAND whose misc holds a control block (2 KiB pages: the
// block's page follows the record's). The block goes with the record: the
// old one until the erase begins, none while the erase runs and until its
// page lands after the record's, then the new one, with the recovery tries
// given back. A cut between the two pages leaves the new record without a
// block, which is what doc/durability.md says a cut can lose.
TEST_F(power_cut, write_with_a_block_cut_at_every_change)
{
    enum class block_seen { old_block, none, new_block };
    const medium m = medium::nand_block;
    const sim::bytes &old = old_image(m);
    const sim::bytes old_block = control_bytes(old_control());
    const sim::bytes new_block = control_bytes(laid_control({15, 7, true}, {14, 0}, "a", 2, 3));
    const auto block_of = [&](const sim::bytes &image) {
        const sim::bytes b(image.begin() + OTANOTE_CONTROL_OFFSET, image.begin() + OTANOTE_CONTROL_OFFSET + 32);
        if (b == old_block)
            return block_seen::old_block;
        bootloader_control c;
        std::memcpy(&c, b.data(), sizeof c);
        EXPECT_TRUE(b == new_block || boot_control_valid(&c) == 0) << "a valid block that is neither";
        return b == new_block ? block_seen::new_block : block_seen::none;
    };

    fresh();
    lay(m, old);
    ASSERT_EQ(run({"write", new_url}).status, 0);
    const int changes = sim::changes(path_of(m));
    EXPECT_EQ(block_of(image(m)), block_seen::new_block);
    EXPECT_EQ(changes, static_cast<int>(nand_blocks) + 2) << "every block erased, then two pages";

    std::string story;
    for (int whole = 0; whole < changes; whole++) {
        for (const uint32_t torn : nand_tears) {
            SCOPED_TRACE("cut after " + std::to_string(whole) + " changes, " + std::to_string(torn) +
                         " bytes of the next landing");
            fresh();
            lay(m, old);
            sim::cut_power(path_of(m), whole, torn);
            EXPECT_EQ(run({"write", new_url}).status, 255);
            mtd_table_clear();
            const sim::bytes left = image(m);
            const block_seen b = block_of(left);
            const bool erase_torn = whole < changes - 2 && torn != 0;
            const seen s = read_after(m, left, erase_torn);
            // The old block stays beside the old record, or one that an
            // erase cut at its start left torn.
            if (b == block_seen::old_block) {
                EXPECT_NE(s, seen::new_url) << "the old block beside the new record";
            }
            if (b == block_seen::new_block) {
                EXPECT_EQ(s, seen::new_url) << "the new block before its record";
            }
            // Only a cut in the last two programs leaves the new record alone.
            if (s == seen::new_url && b == block_seen::none) {
                EXPECT_GE(whole, changes - 2);
            }
            story += std::string(" ") + name_of(s)[0] +
                     (b == block_seen::old_block   ? "o"
                      : b == block_seen::new_block ? "n"
                                                   : "-");
        }
        story += " |";
    }
    EXPECT_EQ(story.substr(story.size() - 11), " nn nn nn |") << "the block's page, landed, gives both";
    std::printf("%-22s %2d changes, URL and block after each cut:%s\n", name_of(m), changes, story.c_str());
}

} // namespace
} // namespace otanote::test
