// Runs otanote in process against the simulated device and reads back what
// it printed and what it left on the medium.
#pragma once

#include "mtd/mtd_table.h"
#include "otanote/otanote.h"
#include "tests/sim/sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace otanote::test {

using lines = std::vector<std::string>;

struct result {
    int status; // as the shell sees it
    lines out;
};

// Splits output into lines; a message printed with no line end runs into the
// next one, exactly as on a terminal.
inline lines split(const std::string &text)
{
    lines out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

inline lines concat(std::initializer_list<lines> parts)
{
    lines all;
    for (const lines &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

constexpr uint32_t kib = 1024;
constexpr uint32_t block = 128 * kib;
constexpr uint32_t page = 2048;
constexpr const char *misc_dev = "/dev/mtd3";

// A /proc/mtd as the kernel writes it, with misc as mtd3.
inline const char *proc_mtd_text = "dev:    size   erasesize  name\n"
                                   "mtd0: 00100000 00020000 \"uboot\"\n"
                                   "mtd1: 00100000 00020000 \"env\"\n"
                                   "mtd2: 00400000 00020000 \"kernel\"\n"
                                   "mtd3: 00100000 00020000 \"misc\"\n";

inline const lines table_lines = {
    "mtd0  <------------>   uboot",
    "mtd1  <------------>   env",
    "mtd2  <------------>   kernel",
    "mtd3  <------------>   misc",
};

// A record whose every byte is distinct from its neighbours' use, so that a
// field written in the wrong place or a byte not carried through shows.
inline bootloader_message patterned_record()
{
    bootloader_message m;
    auto *p = reinterpret_cast<uint8_t *>(&m);
    for (size_t i = 0; i < sizeof m; i++)
        p[i] = static_cast<uint8_t>(0x21 + i % 90);
    return m;
}

inline sim::bytes to_bytes(const bootloader_message &m)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&m);
    return sim::bytes(p, p + sizeof m);
}

inline bootloader_message from_bytes(const sim::bytes &b, size_t at = 0)
{
    bootloader_message m;
    std::memcpy(&m, b.data() + at, sizeof m);
    return m;
}

class device : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }

    // A new process on an empty system.
    static void fresh()
    {
        mtd_table_clear();
        sim::reset();
    }

    void TearDown() override
    {
        EXPECT_EQ(sim::open_fds(), 0) << "descriptor left open";
        EXPECT_EQ(sim::open_streams(), 0) << "stream left open";
        mtd_table_clear(); // the table's names are the only memory kept on purpose
        EXPECT_EQ(sim::live_allocs(), 0) << "memory not freed";
        sim::reset();
    }

    // An eMMC device whose /dev/misc holds the given bytes.
    void emmc(sim::bytes misc)
    {
        sim::add_file("/proc/inand");
        sim::add_file("/dev/misc", std::move(misc));
    }

    // A NAND device with the partition table above and misc as mtd3 (eight
    // 128 KiB blocks of 2 KiB pages), holding rec in the first good block.
    sim::nand &nand(std::set<uint32_t> bad = {}, const bootloader_message *rec = nullptr)
    {
        sim::add_file("/proc/mtd", proc_mtd_text);
        sim::nand &n = sim::add_nand(misc_dev, 8 * block, block, page, std::move(bad));
        if (rec != nullptr)
            put_nand_record(n, *rec);
        return n;
    }

    static void put_nand_record(sim::nand &n, const bootloader_message &rec)
    {
        uint32_t b = 0;
        while (n.bad.count(b) != 0)
            b++;
        std::memcpy(n.data.data() + size_t{b} * n.erasesize, &rec, sizeof rec);
        n.dirty[b * n.erasesize / n.writesize] = true;
    }

    static result run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "otanote");
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = otanote_main(static_cast<int>(args.size()), argv.data());
        return {rc & 0xFF, split(sim::take_output())};
    }
};

} // namespace otanote::test
