/*
 * ctlslot: an A/B control block on misc that makes slot b active on trial,
 * through the library, for the boot script's NAND proof
 * (guest/nand-dumps.sh).
 *
 *   ctlslot
 *
 * Creates the block (slot a first, marked successful), then makes slot b
 * active in it: the highest priority, tries left, not marked successful, so
 * that a boot loader that counts takes a try from it. Exit status 0, or 1
 * after the library's lines.
 */
#include <otanote/otanote.h>

#include <stdio.h>

int main(void)
{
    if (load_mtd_table() != 0 || create_boot_control() != 0 || set_active_boot_slot(1) != 0) {
        printf("ctlslot: failed\n");
        return 1;
    }
    return 0;
}
