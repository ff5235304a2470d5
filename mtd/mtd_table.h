// The process-wide table of MTD partitions read from "/proc/mtd".
#pragma once

#include <cstdint>

extern "C" {

struct mtd_partition {
    int32_t num;        // N of the kernel's mtdN
    uint64_t size;      // bytes, as listed
    uint64_t erasesize; // bytes, as listed
    char *name;         // heap copy, at most 63 characters, kept until exit
};

enum { MTD_TABLE_MAX = 32 };

extern mtd_partition mtd_table[MTD_TABLE_MAX];
extern int32_t mtd_count;
extern bool mtd_table_loaded;
}

namespace otanote {

// Frees the names and empties the table. The tool never calls it (the table
// lives until exit); tests and long-lived library users may.
void mtd_table_clear();

} // namespace otanote
