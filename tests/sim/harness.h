// The GoogleTest layer over the simulated boards: a fixture that starts each
// test as a new process on an empty system and ends it checking that nothing
// was left open or allocated.
#pragma once

#include "mtd/mtd_table.h"
#include "otanote/otanote.h"
#include "tests/sim/board.h"
#include "tests/sim/sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace otanote::test {

using namespace otanote::board;

struct result {
    int status; // as the shell sees it
    lines out;
};

class device : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }

    void TearDown() override
    {
        EXPECT_EQ(sim::open_fds(), 0) << "descriptor left open";
        EXPECT_EQ(sim::open_streams(), 0) << "stream left open";
        mtd_table_clear(); // the table's names are the only memory kept on purpose
        EXPECT_EQ(sim::live_allocs(), 0) << "memory not freed";
        sim::reset();
    }

    // A NAND board (see board::nand) holding rec in the first good block.
    static sim::nand &nand(std::set<uint32_t> bad = {}, const bootloader_message *rec = nullptr)
    {
        sim::nand &n = board::nand(std::move(bad));
        if (rec != nullptr)
            place(n, *rec);
        return n;
    }

    static result run(std::vector<std::string> args)
    {
        const run_output r = board::run(std::move(args));
        return {r.status(), split(r.output)};
    }
};

} // namespace otanote::test
