// "/proc/mtd" parser over arbitrary text: whatever the kernel (or a broken
// procfs) hands over, the table stays within its 32 entries and 63-character
// names, every lookup finds the first entry of a name, and the names are the
// only memory the load keeps.
#include "check.h"
#include "mtd/mtd_table.h"
#include "otanote/otanote.h"
#include "tests/sim/board.h"
#include "tests/sim/sim.h"

#include <cstring>

using namespace otanote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    board::fresh();
    sim::add_file("/proc/mtd", sim::bytes(data, data + size));

    FUZZ_CHECK(load_mtd_table() == 0);
    const mtd_table_view table = mtd_table_inspect();
    FUZZ_CHECK(table.loaded);
    FUZZ_CHECK(table.partitions.size() <= MTD_TABLE_MAX); // a negative count shows as huge
    const auto count = static_cast<int32_t>(table.partitions.size());
    FUZZ_CHECK(sim::open_fds() == 0);
    FUZZ_CHECK(sim::live_allocs() == count);

    // Only the first 2047 bytes count, and each entry starts a line of them.
    const size_t seen = size < 2047 ? size : 2047;
    int starts = 1;
    for (size_t i = 0; i < seen; i++)
        starts += data[i] == '\n';
    FUZZ_CHECK(count <= starts);

    for (int32_t i = 0; i < count; i++) {
        const char *name = table.partitions[i].name;
        FUZZ_CHECK(name != nullptr);
        const size_t len = std::strlen(name);
        FUZZ_CHECK(len >= 1 && len <= 63);
        FUZZ_CHECK(std::strchr(name, '"') == nullptr);
        int first = i;
        for (int32_t j = 0; j < i; j++) {
            if (std::strcmp(table.partitions[j].name, name) == 0) {
                first = j;
                break;
            }
        }
        FUZZ_CHECK(get_mtd_num(name) == table.partitions[first].num);
    }
    // Names the table may or may not hold: the first entry of that name, or -1.
    for (const char *name : {"misc", "", "misc2", "system_a"}) {
        int expected = -1;
        for (const mtd_partition &p : table.partitions) {
            if (std::strcmp(p.name, name) == 0) {
                expected = p.num;
                break;
            }
        }
        FUZZ_CHECK(get_mtd_num(name) == expected);
    }

    // Loaded once per process: a second load neither reads nor prints.
    (void)sim::take_output();
    const int opens = sim::calls(sim::op::open);
    FUZZ_CHECK(load_mtd_table() == 0);
    FUZZ_CHECK(sim::calls(sim::op::open) == opens);
    FUZZ_CHECK(sim::take_output().empty());

    mtd_table_clear();
    FUZZ_CHECK(mtd_table_inspect().partitions.empty() && !mtd_table_inspect().loaded);
    FUZZ_CHECK(sim::live_allocs() == 0);
    sim::reset();
    return 0;
}
