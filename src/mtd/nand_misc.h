// The misc partition's erase block on raw NAND as more than one page: the
// record in its first page and the A/B control block at byte 2048, which
// with pages under 4 KiB is a later page of the same block.
#pragma once

#include "otanote/otanote.h"

#include <cstdint>

namespace otanote {

// The control block from the first good block of the device at path, read
// without a progress line. 0 with the bytes as read in out, all 0xFF (no
// block) when the erase block is too small to hold one or no good block is
// left; -1 after the line of the failure.
int nand_read_control(const char *path, bootloader_control &out);

// nand_read(path, 0, rec, len), the same calls and lines, and then the
// control block of the same erase block into ctl: from the record's own page
// when it holds the block, else read on from there. ctl is all 0xFF when the
// erase block is too small to hold one. 0 or -1 after the line.
int nand_read_misc(const char *path, void *rec, uint32_t len, bootloader_control &ctl);

// As nand_write(path, 0, rec, len) when ctl is null. Otherwise the control
// block goes into the same erase block at its offset: in the record's own
// page when the page holds it, else programmed into its page right after
// the record's. 0 or -1.
int nand_write_record(const char *path, const void *rec, uint32_t len, const bootloader_control *ctl);

} // namespace otanote
