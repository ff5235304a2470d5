// The A/B control block on the medium, beside the record: read without a
// line, and written with the record so that the record's writes never lose
// it (the NAND erase takes the whole partition).
#pragma once

#include "otanote/otanote.h"

namespace otanote {

// The whole record, as get_bootloader_message reads it (the same calls and
// lines, with at most one more read on NAND), the medium it decided on, and
// the control block beside the record (all 0xFF where there is none: a
// short partition image, an erase block too small).
int read_record(bootloader_message &out, bool &emmc, bootloader_control &ctl);

// The same on the medium given, after the device line the caller printed.
int read_misc(bool emmc, bootloader_message &out, bootloader_control &ctl);

// The control block of misc on the medium the record was read from, with
// no line on success: out holds the bytes as found (all 0xFF where there
// are none: a short partition image, a NAND erase block too small). 0, or
// -1 after the line of the failure.
int read_control(bool emmc, bootloader_control &out);

// Stores rec as set_bootloader_message does (the same lines), with ctl, a
// valid control block read on the medium emmc (or null for none): on eMMC
// it is written first when it differs from was, and the record is never
// armed before its block is; on NAND it is programmed with the record after
// the erase. 0, or -1 after the line of the failure.
int store_record(const bootloader_message &rec, bool emmc, const bootloader_control *ctl,
                 const bootloader_control *was);

} // namespace otanote
