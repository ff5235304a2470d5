// The read-change-write frame shared by every operation that edits the
// record: the whole record is read into a local copy, only the caller's
// fields change, and the whole record goes back, so every other byte is
// carried through. No other process that locks the record comes between.
// The A/B control block beside the record is read in the same frame and
// written with it; while it is valid, the record's bootinfo is kept naming
// the slot it boots next.
#pragma once

#include "bootctrl/control.h"
#include "otanote/otanote.h"
#include "common/out.h"
#include "message/control_store.h"
#include "message/guard.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

namespace otanote {

// The command that arms the recovery boot, copied with its NUL (14 bytes).
inline constexpr char recovery_command[] = "boot-recovery";

// What an edit works on: the record, the control block as found, and
// whether that block was valid.
struct misc_copy {
    bootloader_message &record;
    bootloader_control &control;
    bool valid;
};

// bootinfo names slot n as set_active_slot(n) writes it.
inline void name_active_slot(bootloader_message &msg, unsigned n)
{
    std::memcpy(msg.bootinfo.bootctrl_suffix, n == 0 ? "_a" : "_b", 2); // no NUL
    msg.bootinfo.active_slot = static_cast<uint8_t>(n);
}

enum class unchanged { written, skipped };

// Byte for byte: every byte of these records is stored, padding included.
template <typename T>
bool same_bytes(const T &a, const T &b)
{
    const auto *pa = reinterpret_cast<const uint8_t *>(&a);
    const auto *pb = reinterpret_cast<const uint8_t *>(&b);
    return std::equal(pa, pa + sizeof a, pb);
}

// change(misc_copy &) returns 0, or -1 after its line (nothing is written),
// or 1 when it declines, seeing what it was given (nothing is written, and
// the result is 1). Then a valid block is written with the record, and
// bootinfo follows it. With unchanged::skipped, a run that changed no byte
// writes nothing.
// 0, 1 (declined), or -1 after the line naming the record operation that
// failed.
template <typename Change>
int edit_misc(Change change, unchanged when = unchanged::written)
{
    // Held from before the read until after the write: no other locking
    // process writes in between (its record would be lost) or reads the
    // partition while it is erased.
    const record_lock lock(lock_mode::exclusive);
    bootloader_message msg{};
    bootloader_control ctl{};
    bool emmc = false;
    if (!lock.ok() || read_record(msg, emmc, ctl) != 0) {
        print_line("get_bootloader_message failed!");
        return -1;
    }
    // The record's copy only where an unchanged run must be told apart.
    std::optional<bootloader_message> was_msg;
    if (when == unchanged::skipped)
        was_msg.emplace(msg);
    const bootloader_control was_ctl = ctl;
    misc_copy copy{msg, ctl, control::classify(ctl) == control::kind::valid};
    if (const int declined = change(copy); declined != 0)
        return declined < 0 ? -1 : 1;
    const bool valid = same_bytes(ctl, was_ctl) ? copy.valid : control::classify(ctl) == control::kind::valid;
    if (valid) {
        const int next = control::next_slot(ctl);
        if (next == 0 || next == 1)
            name_active_slot(msg, static_cast<unsigned>(next));
    }
    if (was_msg && same_bytes(msg, *was_msg) && same_bytes(ctl, was_ctl))
        return 0;
    if (store_record(msg, emmc, valid ? &ctl : nullptr, &was_ctl) != 0) {
        print_line("set_bootloader_message failed!");
        return -1;
    }
    return 0;
}

// An edit of the record alone: change(bootloader_message &). A change that
// returns bool may decline: false writes nothing and the result is 1.
template <typename Change>
int edit_bootloader_message(Change change)
{
    return edit_misc([&change](misc_copy &m) {
        if constexpr (std::is_same_v<decltype(change(m.record)), bool>) {
            return change(m.record) ? 0 : 1;
        } else {
            change(m.record);
            return 0;
        }
    });
}

// Arming the recovery boot gives a valid block its recovery tries back.
inline void rearm(misc_copy &m)
{
    std::memcpy(m.record.command, recovery_command, sizeof recovery_command);
    if (m.valid)
        control::restore_recovery_tries(m.control);
}

} // namespace otanote
