/*
 * Sets up simulated boards and expected media for the tests, and reads back what the tool left.
 * fresh resets the partition table and the simulator as for a new process; emmc, nand and
 * nand_paged add the device files, and place and place_control write into the first good erase
 * block, where the tool reads. laid_control builds a control block byte by byte and seals it with
 * put_crc, and stored_control reads its 32 bytes back. run calls a main function with argv and
 * collects its output; record_edits pairs each record-changing call with the byte change it is
 * checked against.
 */
#include "tests/sim/board.h"

#include "bootctrl/control.h"
#include "mtd/mtd_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace otanote::board {

void fresh()
{
    // The table is cleared as well, so the next load_mtd_table reads "/proc/mtd" again rather than
    // keeping the previous load.
    mtd_table_clear();
    sim::reset();
}

void emmc(sim::bytes misc)
{
    sim::add_file("/proc/inand");
    sim::add_file("/dev/misc", std::move(misc));
}

sim::nand &nand(std::set<uint32_t> bad)
{
    sim::add_file("/proc/mtd", proc_mtd_text);
    return sim::add_nand(misc_dev, nand_blocks * block, block, page, std::move(bad));
}

// Counts up past bad blocks: bad {0, 1} gives 2. If every block is bad, the result lies past the
// device's last block, which place checks for.
uint32_t first_good_block(const std::set<uint32_t> &bad)
{
    uint32_t b = 0;
    while (bad.count(b) != 0)
        b++;
    return b;
}

bool place(sim::nand &n, std::span<const uint8_t> data)
{
    const uint32_t b = first_good_block(n.bad);
    // No good block inside the device: nothing is written.
    if (b >= n.size / n.erasesize)
        return false;
    // At most one erase block is copied. Only pages holding data are marked dirty: 3000 bytes on
    // 2048-byte pages mark pages 0 and 1, since page 2 starts at 4096.
    const size_t len = std::min<size_t>(data.size(), n.erasesize);
    std::copy_n(data.begin(), len, n.data.begin() + size_t{b} * n.erasesize);
    const size_t first_page = size_t{b} * (n.erasesize / n.writesize);
    for (size_t p = 0; p * n.writesize < len; p++)
        n.dirty[first_page + p] = true;
    return true;
}

// A record larger than a block, or a device with no good block, goes unreported here.
void place(sim::nand &n, const bootloader_message &rec) { (void)place(n, to_bytes(rec)); }

bootloader_control laid_control(slot_desc a, slot_desc b, const char *suffix, unsigned slots, unsigned recovery)
{
    const auto slot_byte = [](const slot_desc &s) {
        // Priority in the low nibble, tries from bit 4, successful in bit 7: priority 15, 3 tries,
        // successful gives 0x0F | 0x30 | 0x80 = 0xBF.
        return static_cast<uint8_t>(s.priority | s.tries << 4 | (s.successful ? 0x80 : 0));
    };
    uint8_t x[32] = {};
    std::memcpy(x, suffix, std::strlen(suffix));
    x[4] = 0x42;
    x[5] = 0x43;
    x[6] = 0x41;
    x[7] = 0x42;
    x[8] = 1;
    // Slot count in the low three bits, recovery count from bit 3.
    x[9] = static_cast<uint8_t>(slots | recovery << 3);
    x[12] = slot_byte(a);
    x[13] = a.corrupted ? 1 : 0;
    x[14] = slot_byte(b);
    x[15] = b.corrupted ? 1 : 0;
    bootloader_control c;
    std::memcpy(&c, x, sizeof c);
    // The CRC is computed last, after every other byte is in place.
    put_crc(c);
    return c;
}

void put_crc(bootloader_control &c)
{
    // The CRC covers bytes 0 to 27 and is stored least significant byte first, so 0x11223344
    // becomes 44 33 22 11. Any later change to those bytes needs this call again.
    const uint32_t crc = control::crc32(std::span(reinterpret_cast<const uint8_t *>(&c), 28));
    for (int i = 0; i < 4; i++)
        c.crc32_le[i] = static_cast<uint8_t>(crc >> (8 * i));
}

sim::bytes control_bytes(const bootloader_control &c)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&c);
    return sim::bytes(p, p + sizeof c);
}

sim::bytes emmc_misc_image(const bootloader_message &rec, const bootloader_control *ctl)
{
    sim::bytes image = to_bytes(rec);
    // The image is 4096 bytes; everything past the record is 0xA5, not zero.
    image.resize(4096, 0xA5);
    if (ctl != nullptr) {
        const sim::bytes b = control_bytes(*ctl);
        std::copy(b.begin(), b.end(), image.begin() + OTANOTE_CONTROL_OFFSET);
    }
    return image;
}

sim::nand &nand_paged(uint32_t writesize, std::set<uint32_t> bad)
{
    sim::add_file("/proc/mtd", proc_mtd_text);
    return sim::add_nand(misc_dev, nand_blocks * block, block, writesize, std::move(bad));
}

void place_control(sim::nand &n, const bootloader_control &ctl)
{
    // Lands in the first good block at the control offset; only the page holding the control's
    // first byte is marked dirty.
    const size_t at = size_t{first_good_block(n.bad)} * n.erasesize + OTANOTE_CONTROL_OFFSET;
    const sim::bytes b = control_bytes(ctl);
    std::copy(b.begin(), b.end(), n.data.begin() + static_cast<std::ptrdiff_t>(at));
    n.dirty[at / n.writesize] = true;
}

sim::bytes stored_control()
{
    // An eMMC board is recognised by "/dev/misc"; otherwise the NAND at misc_dev is read.
    if (sim::exists("/dev/misc")) {
        const sim::bytes &f = sim::file("/dev/misc");
        return sim::bytes(f.begin() + OTANOTE_CONTROL_OFFSET, f.begin() + OTANOTE_CONTROL_OFFSET + 32);
    }
    const sim::nand &n = sim::flash(misc_dev);
    const auto at = n.data.begin() +
                    static_cast<std::ptrdiff_t>(size_t{first_good_block(n.bad)} * n.erasesize + OTANOTE_CONTROL_OFFSET);
    return sim::bytes(at, at + 32);
}

bootloader_message patterned_record()
{
    bootloader_message m;
    auto *p = reinterpret_cast<uint8_t *>(&m);
    for (size_t i = 0; i < sizeof m; i++)
        p[i] = static_cast<uint8_t>(0x21 + i % 90);
    return m;
}

sim::bytes to_bytes(const bootloader_message &m)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&m);
    return sim::bytes(p, p + sizeof m);
}

bootloader_message from_bytes(const sim::bytes &b, size_t at)
{
    bootloader_message m;
    std::memcpy(&m, b.data() + at, sizeof m);
    return m;
}

lines split(const std::string &text)
{
    lines out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

lines concat(std::initializer_list<lines> parts)
{
    lines all;
    for (const lines &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

run_output run(std::vector<std::string> words, main_function entry)
{
    // words is a copy, so the pointers taken from it stay valid while entry runs. The status comes
    // back unmasked, and taking the output empties it for the next run.
    words.insert(words.begin(), "otanote");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int rc = entry(static_cast<int>(words.size()), argv.data());
    return {rc, sim::take_output()};
}

size_t table_name_bytes()
{
    size_t bytes = 0;
    for (const mtd_partition &p : mtd_table_inspect().partitions)
        bytes += std::strlen(p.name) + 1;
    return bytes;
}

void change_write(bootloader_message &m, std::string_view url)
{
    // The 14 bytes include the NUL of "boot-recovery". The recovery field is zeroed first, so the
    // URL needs no terminator of its own.
    std::memcpy(m.command, "boot-recovery", 14);
    std::memset(m.recovery, 0, sizeof m.recovery);
    std::memcpy(m.recovery, url.data(), url.size());
}

void change_clean(bootloader_message &m)
{
    std::memset(m.command, 0, sizeof m.command);
    std::memset(m.recovery, 0, sizeof m.recovery);
}

namespace {

// The slot edits state their bytes outright rather than by a formula, so a
// wrong truncation or suffix in the code cannot be mirrored here.
void set_suffix_and_slot(bootloader_message &m, const char *suffix, uint8_t slot)
{
    // Exactly two bytes, with no NUL after them.
    std::memcpy(m.bootinfo.bootctrl_suffix, suffix, 2);
    m.bootinfo.active_slot = slot;
}

// Each entry names an edit, runs the real call, and applies the change that call is expected to
// make to an in-memory record.
const record_edit edits[] = {
    {"set_recovery_command", [] { return set_recovery_command(); },
     [](bootloader_message &m) { std::memcpy(m.command, "boot-recovery", 14); }},
    {"clear_recovery_command", [] { return clear_recovery_command(); },
     [](bootloader_message &m) { std::memset(m.command, 0, 32); }},
    {"set_active_slot(0)", [] { return set_active_slot(0); },
     [](bootloader_message &m) { set_suffix_and_slot(m, "_a", 0); }},
    {"set_active_slot(1)", [] { return set_active_slot(1); },
     [](bootloader_message &m) { set_suffix_and_slot(m, "_b", 1); }},
};

} // namespace

std::span<const record_edit> record_edits() { return edits; }

const record_edit &record_edit_named(std::string_view name)
{
    for (const record_edit &e : edits) {
        if (name == e.name)
            return e;
    }
    // Lookup is linear over the four entries; an unknown name ends the run here.
    std::abort(); // a test names an edit that is not in the table
}

} // namespace otanote::board
