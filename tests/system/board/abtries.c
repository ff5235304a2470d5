/* abtries WHO N: sets the tries left of WHO (a, b or recovery) to N (0 to 7)
 * in the control block on /dev/misc, with its CRC renewed and every other
 * byte as it was. The library gives full tries; the emulated board's cycles
 * lower them so that they count a few boots, not the default.
 *
 * Only for the test board: an eMMC misc partition, a valid block. Prints
 * one line and exits 0 when the block is written, 1 otherwise. */
#include <otanote/otanote.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MISC "/dev/misc"

static int fail(const char *what)
{
    printf("abtries: %s\n", what);
    return 1;
}

int main(int argc, char **argv)
{
    struct bootloader_control ctl;
    char *end = NULL;
    long n;
    int fd;
    uint32_t crc;

    if (argc != 3)
        return fail("usage: abtries a|b|recovery N");
    n = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || n < 0 || n > 7)
        return fail("N is 0 to 7");
    fd = open(MISC, O_RDWR);
    if (fd < 0)
        return fail("cannot open " MISC);
    if (pread(fd, &ctl, sizeof ctl, OTANOTE_CONTROL_OFFSET) != (ssize_t)sizeof ctl) {
        close(fd);
        return fail("cannot read the control block");
    }
    if (!boot_control_valid(&ctl)) {
        close(fd);
        return fail("no valid control block");
    }
    if (strcmp(argv[1], "recovery") == 0) {
        ctl.nb_slot_recovery = (uint8_t)((ctl.nb_slot_recovery & ~OTANOTE_CONTROL_RECOVERY_MASK) |
                                         ((unsigned)n << OTANOTE_CONTROL_RECOVERY_SHIFT));
    } else if (strcmp(argv[1], "a") == 0 || strcmp(argv[1], "b") == 0) {
        uint8_t *slot = ctl.slot_info[argv[1][0] - 'a'];
        slot[0] = (uint8_t)((slot[0] & ~OTANOTE_SLOT_TRIES_MASK) | ((unsigned)n << OTANOTE_SLOT_TRIES_SHIFT));
    } else {
        close(fd);
        return fail("WHO is a, b or recovery");
    }
    crc = boot_control_crc(&ctl);
    for (int i = 0; i < 4; i++)
        ctl.crc32_le[i] = (uint8_t)(crc >> (8 * i));
    if (pwrite(fd, &ctl, sizeof ctl, OTANOTE_CONTROL_OFFSET) != (ssize_t)sizeof ctl || fsync(fd) != 0) {
        close(fd);
        return fail("cannot write the control block");
    }
    close(fd);
    printf("abtries: %s has %ld tries\n", argv[1], n);
    return 0;
}
