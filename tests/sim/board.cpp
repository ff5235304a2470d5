#include "tests/sim/board.h"

#include "mtd/mtd_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace otanote::board {

void fresh()
{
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
    if (b >= n.size / n.erasesize)
        return false;
    const size_t len = std::min<size_t>(data.size(), n.erasesize);
    std::copy_n(data.begin(), len, n.data.begin() + size_t{b} * n.erasesize);
    const size_t first_page = size_t{b} * (n.erasesize / n.writesize);
    for (size_t p = 0; p * n.writesize < len; p++)
        n.dirty[first_page + p] = true;
    return true;
}

void place(sim::nand &n, const bootloader_message &rec) { (void)place(n, to_bytes(rec)); }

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
    std::memcpy(m.bootinfo.bootctrl_suffix, suffix, 2);
    m.bootinfo.active_slot = slot;
}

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
    std::abort(); // a test names an edit that is not in the table
}

} // namespace otanote::board
