// What the lock and held-signal sweeps share: the commands they run, the
// media with a known old record, and another process that reads or writes
// the record under its own lock while the command runs.
#pragma once

#include "tests/sim/sweep_media.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace otanote::test {

// One command: a command line of the tool, or a library call made as a
// program would make it, after loading the table.
struct command {
    const char *name;
    std::vector<std::string> args; // the tool's words; empty for a call
    std::function<int()> call;
    // What success does to the record; empty for a command that only reads.
    std::function<void(bootloader_message &)> change;
};

inline const command write_command = {
    "write", {"write", new_url}, {}, [](bootloader_message &m) { change_write(m, new_url); }};
inline const command read_command = {"read", {"read"}, {}, {}};
// Looked up when called: the edits' table may not be built yet when this is.
inline const command set_active_slot_command = {
    "set_active_slot",
    {},
    [] { return record_edit_named("set_active_slot(1)").call(); },
    [](bootloader_message &m) { record_edit_named("set_active_slot(1)").change(m); }};
// The store called directly, with the old record armed with the new URL.
inline const command set_message_command = {"set_bootloader_message",
                                            {},
                                            [] {
                                                bootloader_message m = old_record();
                                                change_write(m, new_url);
                                                return set_bootloader_message(&m);
                                            },
                                            [](bootloader_message &m) { change_write(m, new_url); }};

class others : public on_medium {
protected:
    // The whole medium after a successful write of rec over the old image.
    const sim::bytes &image_of(const bootloader_message &rec) const
    {
        static std::map<std::pair<medium, sim::bytes>, sim::bytes> made;
        auto key = std::make_pair(m_, to_bytes(rec));
        auto it = made.find(key);
        if (it == made.end()) {
            sim::bytes image = m_ == medium::emmc ? emmc_image(rec) : nand_after_write(old_image(m_), bad_of(m_), rec);
            it = made.emplace(std::move(key), std::move(image)).first;
        }
        return it->second;
    }

    static result exec(const command &c) { return c.args.empty() ? run_call(c.call) : run(c.args); }

    // The record where the boot loader looks.
    size_t record_at() const { return m_ == medium::emmc ? 0 : size_t{first_good_block(bad_of(m_))} * block; }
    bootloader_message stored() const { return from_bytes(image(), record_at()); }

    // Another process's record write, as the store makes it, straight on the
    // medium: on NAND every good block erased, then the page programmed.
    void erase_all() const
    {
        sim::nand &n = sim::flash(misc_dev);
        for (uint32_t b = 0; b < nand_blocks; b++) {
            if (n.bad.count(b) != 0)
                continue;
            std::fill_n(n.data.begin() + size_t{b} * block, block, 0xFF);
            std::fill_n(n.dirty.begin() + b * (block / page), block / page, false);
        }
    }
    void program(const bootloader_message &rec) const
    {
        const sim::bytes r = to_bytes(rec);
        if (m_ == medium::emmc) {
            std::copy(r.begin(), r.end(), sim::file("/dev/misc").begin());
            return;
        }
        sim::nand &n = sim::flash(misc_dev);
        const size_t at = record_at();
        n.reprograms += n.dirty[at / page] ? 1 : 0;
        n.dirty[at / page] = true;
        for (size_t i = 0; i < page; i++)
            n.data[at + i] &= i < r.size() ? r[i] : 0;
    }
};

} // namespace otanote::test
