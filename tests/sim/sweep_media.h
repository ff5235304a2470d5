// The media the sweeps run on, holding a known old record with stale data
// around it, and the test of what a run may leave on them.
#pragma once

#include "tests/sim/harness.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace otanote::test {

// nand_block: NAND whose misc also holds a valid A/B control block, in the
// page after the record's.
enum class medium { emmc, nand, nand_bad, nand_block };

inline const char *name_of(medium m)
{
    switch (m) {
    case medium::emmc:
        return "eMMC";
    case medium::nand:
        return "NAND";
    case medium::nand_bad:
        return "NAND with bad blocks";
    case medium::nand_block:
        return "NAND with A/B block";
    }
    return "?";
}

inline const std::string old_url = "http://old.example/ota/a.swu";
inline const std::string new_url = "http://new.example/ota/b.swu";

// Every field distinct from what any edit writes, with a URL that read accepts.
inline bootloader_message old_record()
{
    bootloader_message m = patterned_record();
    std::memset(m.recovery, 0, sizeof m.recovery);
    std::memcpy(m.recovery, old_url.data(), old_url.size());
    return m;
}

constexpr size_t emmc_image_size = 4096;
// Bad blocks of the NAND that has them: the first one, so the record lives
// in block 1, and one in the middle that the erase must step over.
inline const std::set<uint32_t> bad_blocks = {0, 3};

// The misc partition as another writer may have left it: the record where
// the boot loader looks, and stale data everywhere else, so that a block the
// store forgets to erase, or a byte written past the record, shows.
inline sim::bytes emmc_image(const bootloader_message &rec)
{
    sim::bytes image = to_bytes(rec);
    for (size_t i = image.size(); i < emmc_image_size; i++)
        image.push_back(static_cast<uint8_t>(0x80 + i % 61));
    return image;
}

// The record as a store writes it, zero-padded to one page, at the start of
// the first good block of a NAND image.
inline void put_record_page(sim::bytes &image, const std::set<uint32_t> &bad, const bootloader_message &rec)
{
    sim::bytes r = to_bytes(rec);
    r.resize(page, 0);
    std::copy(r.begin(), r.end(), image.begin() + size_t{first_good_block(bad)} * block);
}

inline std::set<uint32_t> bad_of(medium m) { return m == medium::nand_bad ? bad_blocks : std::set<uint32_t>{}; }
// The block of nand_block: slot a good and first, b behind it without tries,
// no recovery tries (a write gives them back).
inline bootloader_control old_control() { return laid_control({15, 7, true}, {14, 0}, "a", 2, 0); }

inline const char *path_of(medium m) { return m == medium::emmc ? "/dev/misc" : misc_dev; }

// The old record on m, and stale data everywhere else (built once a medium).
inline const sim::bytes &old_image(medium m)
{
    const auto nand_image = [](const std::set<uint32_t> &bad) {
        sim::bytes image(size_t{nand_blocks} * block);
        for (size_t i = 0; i < image.size(); i++)
            image[i] = static_cast<uint8_t>(0x40 + (i / page) % 37 + i % 3);
        put_record_page(image, bad, old_record());
        return image;
    };
    const auto with_block = [](sim::bytes image) {
        const sim::bytes b = control_bytes(old_control());
        std::copy(b.begin(), b.end(), image.begin() + OTANOTE_CONTROL_OFFSET);
        return image;
    };
    static const sim::bytes images[] = {emmc_image(old_record()), nand_image({}), nand_image(bad_blocks),
                                        with_block(nand_image({}))};
    return images[static_cast<size_t>(m)];
}

// A fresh board of medium m whose misc partition holds image, every NAND
// page of it counted as programmed.
inline void lay(medium m, const sim::bytes &image)
{
    if (m == medium::emmc) {
        emmc(image);
        return;
    }
    sim::nand &n = nand(bad_of(m));
    n.data = image;
    std::fill(n.dirty.begin(), n.dirty.end(), true);
}

// The misc partition of m as it stands.
inline const sim::bytes &image(medium m)
{
    return m == medium::emmc ? sim::file("/dev/misc") : sim::flash(misc_dev).data;
}

// What a successful NAND write leaves: every good block erased, the record
// zero-padded to one page at the start of the first good one, bad blocks as
// they were.
inline sim::bytes nand_after_write(const sim::bytes &before, const std::set<uint32_t> &bad,
                                   const bootloader_message &rec)
{
    sim::bytes after = before;
    for (uint32_t b = 0; b < nand_blocks; b++) {
        if (bad.count(b) == 0)
            std::fill_n(after.begin() + size_t{b} * block, block, 0xFF);
    }
    put_record_page(after, bad, rec);
    return after;
}

// The erase stopped part way: every good block as it was or erased, bad
// blocks as they were, and nothing programmed since.
inline bool nand_partly_erased(const sim::bytes &before, const sim::bytes &now, const std::set<uint32_t> &bad)
{
    for (uint32_t b = 0; b < nand_blocks; b++) {
        const auto was = before.begin() + size_t{b} * block;
        const auto is = now.begin() + size_t{b} * block;
        const bool same = std::equal(is, is + block, was);
        const bool erased = std::all_of(is, is + block, [](uint8_t x) { return x == 0xFF; });
        if (!same && (bad.count(b) != 0 || !erased))
            return false;
    }
    return true;
}

// A library call made as a program makes it, after loading the table, with
// its result as the exit status the shell would see.
inline result run_call(const std::function<int()> &call)
{
    (void)load_mtd_table();
    const int rc = call();
    return {rc == 0 ? 0 : 255, split(sim::take_output())};
}

// Everything taken during a run is given back; the table's names are kept
// until exit on purpose, and a new process starts without them.
inline void expect_released()
{
    EXPECT_EQ(sim::open_fds(), 0) << "descriptor left open";
    EXPECT_EQ(sim::open_streams(), 0) << "stream left open";
    mtd_table_clear();
    EXPECT_EQ(sim::live_allocs(), 0) << "memory not freed";
}

// A test that lays one medium at a time with the old image and reads back
// what is left on it.
class on_medium : public device {
protected:
    medium m_ = medium::emmc;

    void lay(medium m)
    {
        m_ = m;
        test::lay(m, old_image(m));
    }

    const sim::bytes &image() const { return test::image(m_); }
};

} // namespace otanote::test
