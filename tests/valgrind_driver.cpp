// One process of the tool over the simulated NAND, for valgrind: write, read
// and clean as three commands of one process, which loads the partition
// table once and keeps it. Prints what the tool printed, then the bytes and
// blocks that the table's names hold, which must be all that is still
// allocated at exit.
#include "mtd/mtd_table.h"
#include "otanote/otanote.h"
#include "tests/sim/sim.h"

#include <cstdio>
#include <cstring>

namespace sim = otanote::sim;

namespace {

int command(std::initializer_list<const char *> words)
{
    char *argv[4] = {};
    int argc = 0;
    for (const char *w : words)
        argv[argc++] = const_cast<char *>(w);
    return otanote_main(argc, argv);
}

} // namespace

int main()
{
    sim::add_file("/proc/mtd", "dev:    size   erasesize  name\n"
                               "mtd0: 00100000 00020000 \"uboot\"\n"
                               "mtd1: 00100000 00020000 \"env\"\n"
                               "mtd2: 00100000 00020000 \"misc\"\n");
    sim::add_nand("/dev/mtd2", 8 * 0x20000, 0x20000, 2048, {0});

    const int failed =
        command({"otanote", "write", "http://h/x.swu"}) | command({"otanote", "read"}) | command({"otanote", "clean"});
    std::fputs(sim::take_output().c_str(), stdout);

    size_t bytes = 0;
    for (int32_t i = 0; i < mtd_count; i++)
        bytes += std::strlen(mtd_table[i].name) + 1;
    std::printf("kept: %zu bytes in %d blocks\n", bytes, static_cast<int>(mtd_count));

    const bool released = sim::open_fds() == 0 && sim::open_streams() == 0 && sim::live_allocs() == mtd_count;
    return failed == 0 && released ? 0 : 2;
}
