/*
 * ab_update: what an update agent does on an A/B device to switch slots.
 *
 *   ab_update [NAME [IMAGE]]     switch to the other slot
 *   ab_update --running          only say which slot is running
 *
 *   1. load the MTD partition table (needed on NAND; fails harmlessly on eMMC)
 *   2. make sure the device has two slots, and find the running one
 *   3. name the other slot's partition NAME ("system" by default)
 *   4. with IMAGE, copy it into that partition (a block device: eMMC); without
 *      it, the agent has written the partition already
 *   5. make the other slot active: the boot loader boots it next time, with
 *      no recovery boot in between (on trial, where the board counts boots:
 *      "otanote-ab mark-good" on the new system ends the trial)
 *   6. print the boot-control fields as they now are on the medium
 *
 * Build against the installed library:
 *   cc -o ab_update ab_update.c -I$PREFIX/include $PREFIX/lib/libotanote.a
 *
 * Exit status 0 when the switch is made (or, with --running, the slot is
 * known), 1 otherwise. The library prints its own progress and failure lines;
 * the lines below that begin with "ab_update:" are this program's.
 */
#include <otanote/otanote.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Copies the file image onto the device dev, whole, and makes it durable
 * before the slot is switched to it. 0 or -1. */
static int install(const char *image, const char *dev)
{
    char buf[65536];
    int in = open(image, O_RDONLY);
    int out = open(dev, O_WRONLY);
    int status = -1;
    ssize_t n = 0;

    if (in >= 0 && out >= 0) {
        while ((n = read(in, buf, sizeof buf)) > 0) {
            ssize_t done = 0;
            while (done < n) {
                ssize_t w = write(out, buf + done, (size_t)(n - done));
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    n = -1;
                    break;
                }
                done += w;
            }
            if (n < 0)
                break;
        }
        if (n == 0 && fsync(out) == 0)
            status = 0;
    }
    if (status != 0)
        printf("ab_update: could not copy %s to %s (%s)\n", image, dev, strerror(errno));
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return status;
}

int main(int argc, char **argv)
{
    struct bootloader_message msg;
    const char *name = argc > 1 ? argv[1] : "system";
    const char *image = argc > 2 ? argv[2] : NULL;
    char dev[128];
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
    if (strcmp(name, "--running") == 0) {
        printf("ab_update: running slot %c\n", running == 0 ? 'a' : 'b');
        return 0;
    }
    printf("ab_update: running slot %c, updating slot %c\n", running == 0 ? 'a' : 'b', other == 0 ? 'a' : 'b');

    /* Names the slot other than the one given: here, the one to write. */
    if (get_slot_device_name(name, running, dev, sizeof dev) != 0) {
        printf("ab_update: no %s partition in slot %c\n", name, other == 0 ? 'a' : 'b');
        return 1;
    }
    if (image != NULL && install(image, dev) != 0)
        return 1;
    printf("ab_update: new %s on %s\n", name, dev);

    /* Names the slot itself: 0 is slot a. Only the slot: arming the recovery
     * command as well would make the boot loader start the recovery system
     * instead of the new slot. On a board that counts boots (an A/B control
     * block in misc) the new slot boots on trial, with its tries, and the
     * running one stays behind it to fall back to; on any other board this
     * sets the slot in the record's bootinfo alone. */
    if (set_active_boot_slot(other) != 0) {
        printf("ab_update: could not switch to slot %c\n", other == 0 ? 'a' : 'b');
        return 1;
    }

    if (get_bootloader_message(&msg) != 0) {
        printf("ab_update: could not read the record back\n");
        return 1;
    }
    dump_bootinfo(&msg);
    printf("ab_update: slot %c active, reboot to apply\n", other == 0 ? 'a' : 'b');
    return 0;
}
