// The A/B control block as values: its fields through masks and shifts, its
// CRC, and the boot loader's choice of a slot. Pure code over the 32 bytes;
// the store that reads and writes them is in message/control_store.h.
#pragma once

#include "otanote/otanote.h"

#include <cstdint>
#include <span>

namespace otanote::control {

// One slot's fields, decoded.
struct slot_state {
    unsigned priority = 0; // 0-15
    unsigned tries = 0;    // 0-7
    bool successful = false;
    bool corrupted = false;

    // As U-Boot's ab_select takes it: tries left and not corrupted. A
    // successful slot needs its try as well, and priority plays no part.
    bool bootable() const { return !corrupted && tries > 0; }
    bool operator==(const slot_state &) const = default;
};

// What a block of misc holds: none at all (no magic, CRC wrong), a block the
// boot loader takes as it is, or one it resets or refuses.
enum class kind { absent, valid, corrupt };

uint32_t crc32(std::span<const uint8_t> bytes);
uint32_t stored_crc(const bootloader_control &c);
uint32_t stored_magic(const bootloader_control &c);
kind classify(const bootloader_control &c);

unsigned slot_count(const bootloader_control &c);
unsigned recovery_tries(const bootloader_control &c);
void set_recovery_tries(bootloader_control &c, unsigned tries);

slot_state slot(const bootloader_control &c, unsigned n);
void set_slot(bootloader_control &c, unsigned n, const slot_state &s);

// Stores the CRC of bytes 0-27, little-endian.
void seal(bootloader_control &c);

// U-Boot's defaults, written after a wrong CRC: suffix "a", two slots of
// priority 15 and 7 tries, nothing successful, reserved bytes zero.
bootloader_control defaults();

// ab_select on c (see boot_control_select in the public header).
int select(bootloader_control &c);
// The slot a valid block boots next; -1 none, -2 not valid.
int next_slot(const bootloader_control &c);

// The edits of the library on a valid block; each leaves c sealed.
void activate(bootloader_control &c, unsigned n);
void make_unbootable(bootloader_control &c, unsigned n);
void mark_successful(bootloader_control &c, unsigned n);
void restore_recovery_tries(bootloader_control &c);
// A new block for a board that opts in, with slot n booting next.
bootloader_control fresh(unsigned n);

} // namespace otanote::control
