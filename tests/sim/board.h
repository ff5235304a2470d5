// The simulated boards every tier runs the tool on: an eMMC board and a NAND
// board whose misc partition is mtd3, the record placed where a store puts
// it, a command run in process as main would run it, and what each record
// edit must do to the record. No test framework here, so that the unit
// tests, the benchmark, the valgrind driver and the fuzz targets share it.
#pragma once

#include "otanote/otanote.h"
#include "tests/sim/sim.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace otanote::board {

using lines = std::vector<std::string>;

constexpr uint32_t kib = 1024;
constexpr uint32_t block = 128 * kib;
constexpr uint32_t page = 2048;
constexpr uint32_t nand_blocks = 8;
constexpr const char *misc_dev = "/dev/mtd3";

// A /proc/mtd as the kernel writes it, with misc as mtd3, and what the tool
// prints for it.
// (Defined here, not in board.cpp, so that tables of cases built at start-up
// may use them.)
inline constexpr const char *proc_mtd_text = "dev:    size   erasesize  name\n"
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

// A new process on an empty system: no files, no devices, no partition table.
void fresh();

// An eMMC board whose /dev/misc holds the given bytes.
void emmc(sim::bytes misc);

// A NAND board with the partition table above and misc as mtd3 (eight
// 128 KiB blocks of 2 KiB pages, fully erased), with the given bad blocks.
sim::nand &nand(std::set<uint32_t> bad = {});

// The first block not in bad: where a store puts the record.
uint32_t first_good_block(const std::set<uint32_t> &bad);

// data at the start of the first good block of n (at most one block of it),
// its pages marked programmed. False when every block is bad.
bool place(sim::nand &n, std::span<const uint8_t> data);
void place(sim::nand &n, const bootloader_message &rec);

// A record whose every byte is distinct from its neighbours' use, so that a
// field written in the wrong place or a byte not carried through shows.
bootloader_message patterned_record();
sim::bytes to_bytes(const bootloader_message &m);
bootloader_message from_bytes(const sim::bytes &b, size_t at = 0);

// ---- The A/B control block ----

// One slot of a control block as the byte table lays it out.
struct slot_desc {
    unsigned priority;
    unsigned tries;
    bool successful = false;
    bool corrupted = false;
};

// A control block laid byte by byte from the table (suffix at 0, magic
// 42 43 41 42 at 4, version 1, slot count and recovery tries in byte 9,
// slots from 12), with its CRC, so that the codec is not its own witness.
bootloader_control laid_control(slot_desc a, slot_desc b, const char *suffix = "a", unsigned slots = 2,
                                unsigned recovery = 0);
// Stores the CRC of bytes 0-27 little-endian at 28.
void put_crc(bootloader_control &c);
sim::bytes control_bytes(const bootloader_control &c);

// An eMMC misc of 4096 bytes: rec, 0xA5 after it, and ctl (if any) at 2048.
sim::bytes emmc_misc_image(const bootloader_message &rec, const bootloader_control *ctl);
// A NAND misc as board::nand, but with pages of writesize bytes.
sim::nand &nand_paged(uint32_t writesize, std::set<uint32_t> bad = {});
// ctl at byte 2048 of the first good block of n, its page marked programmed.
void place_control(sim::nand &n, const bootloader_control &ctl);
// The 32 bytes at 2048 of misc: of "/dev/misc", or of the first good block
// of misc_dev.
sim::bytes stored_control();

// Output split into lines; a message printed with no line end runs into the
// next one, exactly as on a terminal.
lines split(const std::string &text);
lines concat(std::initializer_list<lines> parts);

// One run of a main (the tool's by default) in this process, as a shell
// would start it with "otanote" and words: what it returned and printed.
struct run_output {
    int rc;                                  // as main returned it
    std::string output;                      // everything printed
    int status() const { return rc & 0xFF; } // as the shell sees it
};
using main_function = int (*)(int, char **);
run_output run(std::vector<std::string> words, main_function entry = otanote_main);

// Bytes of heap the loaded partition table holds: its names with their ends.
size_t table_name_bytes();

// What the tool's commands do to the record, byte for byte.
void change_write(bootloader_message &m, std::string_view url);
void change_clean(bootloader_message &m);

// A record edit of the library, called as a program calls it, and what it
// must do to the record.
struct record_edit {
    const char *name;
    int (*call)();
    void (*change)(bootloader_message &);
};
std::span<const record_edit> record_edits();
const record_edit &record_edit_named(std::string_view name);

} // namespace otanote::board
