// The process-wide table of MTD partitions read from "/proc/mtd". The table
// itself (mtd_table, mtd_count, mtd_table_loaded) is private to src/mtd/: the
// public functions load and search it, and the two below are the only other
// way in.
#pragma once

#include <cstdint>
#include <span>

namespace otanote {

struct mtd_partition {
    int32_t num;        // N of the kernel's mtdN
    uint64_t size;      // bytes, as listed
    uint64_t erasesize; // bytes, as listed
    char *name;         // heap copy, at most 63 characters, kept until exit
};

enum { MTD_TABLE_MAX = 32 };

// Frees the names and empties the table. The tool never calls it (the table
// lives until exit); tests and long-lived library users may.
void mtd_table_clear();

// The table as it stands: the entries parsed so far, and whether a load
// completed (a later load_mtd_table() then reads nothing). For tests, the
// benchmark and the fuzz targets, which check what a load kept.
struct mtd_table_view {
    std::span<const mtd_partition> partitions;
    bool loaded;
};
mtd_table_view mtd_table_inspect();

} // namespace otanote
