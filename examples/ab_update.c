/*
 * ab_update: what an update agent does on an A/B device once it has written
 * the new image into the slot that is not running.
 *
 *   1. load the MTD partition table (needed on NAND; fails harmlessly on eMMC)
 *   2. make sure the device has two slots, and find the running one
 *   3. name the other slot's system partition (the one just written)
 *   4. make the other slot active and arm the recovery boot
 *   5. print the boot-control fields as they now are on the medium
 *
 * Build against the installed library:
 *   cc -o ab_update ab_update.c -I$PREFIX/include $PREFIX/lib/libotanote.a
 *
 * Exit status 0 when the switch is armed, 1 otherwise. The library prints its
 * own progress and failure lines; the lines below that begin with "ab_update:"
 * are this program's.
 */
#include <otanote/otanote.h>

#include <stdio.h>

int main(void)
{
    struct bootloader_message msg;
    char system_dev[128];
    int running;
    int other;

    /* The result does not matter: eMMC devices have no "/proc/mtd". */
    load_mtd_table();

    if (check_dual_system() != 0) {
        printf("ab_update: single-slot device, nothing to switch\n");
        return 1;
    }
    if (get_active_slot(&running) != 0) {
        printf("ab_update: running slot unknown\n");
        return 1;
    }
    other = running == 0 ? 1 : 0;
    printf("ab_update: running slot %c, updating slot %c\n", running == 0 ? 'a' : 'b', other == 0 ? 'a' : 'b');

    /* Names the slot other than the one given: here, the one just written. */
    if (get_slot_device_name("system", running, system_dev, sizeof system_dev) != 0) {
        printf("ab_update: no system partition in slot %c\n", other == 0 ? 'a' : 'b');
        return 1;
    }
    printf("ab_update: new system on %s\n", system_dev);

    /* Names the slot itself: 0 is slot a. */
    if (set_active_slot(other) != 0 || set_recovery_command() != 0) {
        printf("ab_update: could not arm slot %c\n", other == 0 ? 'a' : 'b');
        return 1;
    }

    if (get_bootloader_message(&msg) != 0) {
        printf("ab_update: could not read the record back\n");
        return 1;
    }
    dump_bootinfo(&msg);
    printf("ab_update: slot %c armed, reboot to apply\n", other == 0 ? 'a' : 'b');
    return 0;
}
