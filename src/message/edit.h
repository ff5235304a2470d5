// The read-change-write frame shared by every operation that edits the
// record: the whole record is read into a local copy, only the caller's
// fields change, and the whole record goes back, so every other byte is
// carried through. No other process that locks the record comes between.
#pragma once

#include <type_traits>

#include "otanote/otanote.h"
#include "common/out.h"
#include "message/guard.h"

namespace otanote {

// The command that arms the recovery boot, copied with its NUL (14 bytes).
inline constexpr char recovery_command[] = "boot-recovery";

// 0, or -1 after the line naming the record operation that failed. A change
// that returns bool may decline, seeing the record it was given: false
// writes nothing and the result is 1.
template <typename Change>
int edit_bootloader_message(Change change)
{
    // Held from before the read until after the write: no other locking
    // process writes in between (its record would be lost) or reads the
    // partition while it is erased.
    const record_lock lock(lock_mode::exclusive);
    bootloader_message msg{};
    if (!lock.ok() || get_bootloader_message(&msg) != 0) {
        print_line("get_bootloader_message failed!");
        return -1;
    }
    if constexpr (std::is_same_v<decltype(change(msg)), bool>) {
        if (!change(msg))
            return 1;
    } else {
        change(msg);
    }
    if (set_bootloader_message(&msg) != 0) {
        print_line("set_bootloader_message failed!");
        return -1;
    }
    return 0;
}

} // namespace otanote
