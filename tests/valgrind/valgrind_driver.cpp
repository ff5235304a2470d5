// One process of the tool over the simulated NAND, for valgrind: write, read
// and clean as three commands of one process, which loads the partition
// table once and keeps it. Prints what the tool printed, then the bytes and
// blocks that the table's names hold, which must be all that is still
// allocated at exit.
#include "mtd/mtd_table.h"
#include "tests/sim/board.h"
#include "tests/sim/sim.h"

#include <cstdio>

using namespace otanote;

int main()
{
    board::nand({0}); // the record goes to block 1

    std::string printed;
    int failed = 0;
    for (const board::lines &words :
         {board::lines{"write", "http://h/x.swu"}, board::lines{"read"}, board::lines{"clean"}}) {
        const board::run_output r = board::run(words);
        failed |= r.rc;
        printed += r.output;
    }
    std::fputs(printed.c_str(), stdout);

    const auto names = static_cast<int>(mtd_table_inspect().partitions.size());
    std::printf("kept: %zu bytes in %d blocks\n", board::table_name_bytes(), names);

    const bool released = sim::open_fds() == 0 && sim::open_streams() == 0 && sim::live_allocs() == names;
    return failed == 0 && released ? 0 : 2;
}
