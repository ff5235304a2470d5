/*
 * otanote-ab: boot counting and rollback on an A/B board, over the control
 * block that U-Boot's ab_select and otanote's boot script read.
 *
 *   otanote-ab status                both slots, the recovery tries, the block
 *   otanote-ab current               the running slot (slot_suffix on /proc/cmdline)
 *   otanote-ab mark-good             this boot was good: stop counting it
 *   otanote-ab set-active a|b        boot the slot next, on trial
 *   otanote-ab set-unbootable a|b    never boot the slot
 *   otanote-ab is-bootable a|b       exit 0 if bootable, 1 if not
 *   otanote-ab is-successful a|b     exit 0 if marked good, 1 if not
 *   otanote-ab create                opt in: a new block on a record without one
 *
 * Exit status: 0 done (is-*: yes), 1 is-*: no, 2 usage, 3 misc holds no
 * valid control block, 4 any other failure. The library prints its progress
 * and failure lines; the lines that begin with "otanote-ab:" are this
 * program's. Nothing here writes misc unless the verb asks for it: a corrupt
 * block is shown, never repaired by a look at it.
 */
#include <otanote/otanote.h>

#include <stdio.h>
#include <string.h>

enum { DONE = 0, NO = 1, USAGE = 2, NO_BLOCK = 3, FAILED = 4 };

static int usage(void)
{
    printf("usage: otanote-ab status | current | mark-good | create\n");
    printf("       otanote-ab set-active|set-unbootable|is-bootable|is-successful a|b\n");
    return USAGE;
}

static char slot_name(int slot) { return slot == 0 ? 'a' : 'b'; }

/* The slot a word names: 0 for "a", 1 for "b", -1 for anything else. */
static int slot_of(const char *word)
{
    if (strcmp(word, "a") == 0)
        return 0;
    if (strcmp(word, "b") == 0)
        return 1;
    return -1;
}

static unsigned magic_of(const struct bootloader_control *c)
{
    return (unsigned)c->magic[0] | (unsigned)c->magic[1] << 8 | (unsigned)c->magic[2] << 16 |
           (unsigned)c->magic[3] << 24;
}

static unsigned crc_of(const struct bootloader_control *c)
{
    return (unsigned)c->crc32_le[0] | (unsigned)c->crc32_le[1] << 8 | (unsigned)c->crc32_le[2] << 16 |
           (unsigned)c->crc32_le[3] << 24;
}

/* Reads the block: DONE with a valid one in *c, else NO_BLOCK or FAILED
 * after saying what was found. */
static int read_block(struct bootloader_control *c)
{
    const int valid = get_boot_control(c);
    if (valid < 0) {
        printf("otanote-ab: cannot read the control block\n");
        return FAILED;
    }
    if (valid == 0) {
        if (magic_of(c) != OTANOTE_CONTROL_MAGIC && crc_of(c) != boot_control_crc(c))
            printf("otanote-ab: misc holds no control block (\"otanote-ab create\" opts in)\n");
        else
            printf("otanote-ab: the control block is corrupt, and left as it is\n");
        return NO_BLOCK;
    }
    return DONE;
}

static void print_slot(const struct bootloader_control *c, int slot)
{
    const uint8_t b0 = c->slot_info[slot][0];
    const unsigned tries = (b0 & OTANOTE_SLOT_TRIES_MASK) >> OTANOTE_SLOT_TRIES_SHIFT;
    const int corrupted = (c->slot_info[slot][1] & OTANOTE_SLOT_CORRUPTED) != 0;
    const int counted = slot < (int)(c->nb_slot_recovery & OTANOTE_CONTROL_NB_SLOT_MASK);
    printf("slot %c: priority %u, tries %u, successful %d, bootable %d\n", slot_name(slot),
           b0 & OTANOTE_SLOT_PRIORITY_MASK, tries, (b0 & OTANOTE_SLOT_SUCCESSFUL) != 0,
           counted && !corrupted && tries > 0);
}

static int status(void)
{
    struct bootloader_control c;
    struct bootloader_message msg;
    const int valid = get_boot_control(&c);
    if (valid < 0) {
        printf("otanote-ab: cannot read the control block\n");
        return FAILED;
    }
    if (valid == 0 && magic_of(&c) != OTANOTE_CONTROL_MAGIC && crc_of(&c) != boot_control_crc(&c)) {
        printf("control block: none (\"otanote-ab create\" opts in)\n");
        return NO_BLOCK;
    }
    if (valid == 0) {
        /* Shown as found; the boot script decides what a bad block means. */
        printf("control block: corrupt (magic 0x%08x, version %u, CRC 0x%08x stored, 0x%08x computed)\n", magic_of(&c),
               c.version, crc_of(&c), boot_control_crc(&c));
    } else {
        printf("control block: valid\n");
    }
    print_slot(&c, 0);
    print_slot(&c, 1);
    if (get_bootloader_message(&msg) != 0) {
        printf("otanote-ab: cannot read the record\n");
        return FAILED;
    }
    printf("recovery: %s, %u tries left\n",
           strncmp(msg.command, "boot-recovery", sizeof msg.command) == 0 ? "armed" : "not armed",
           (c.nb_slot_recovery & OTANOTE_CONTROL_RECOVERY_MASK) >> OTANOTE_CONTROL_RECOVERY_SHIFT);
    if (valid == 0)
        return NO_BLOCK;
    const int next = boot_control_next_slot(&c);
    if (next == 0 || next == 1)
        printf("next slot: %c\n", slot_name(next));
    else
        printf("next slot: none bootable, the recovery boots\n");
    return DONE;
}

int main(int argc, char **argv)
{
    struct bootloader_control c;
    int slot = -1;
    int rc;

    if (argc < 2 || argc > 3)
        return usage();
    const char *verb = argv[1];
    if (argc == 3) {
        slot = slot_of(argv[2]);
        if (slot < 0)
            return usage();
    }
    const int wants_slot = strcmp(verb, "set-active") == 0 || strcmp(verb, "set-unbootable") == 0 ||
                           strcmp(verb, "is-bootable") == 0 || strcmp(verb, "is-successful") == 0;
    if (wants_slot != (argc == 3))
        return usage();

    /* NAND finds misc through the MTD table; on eMMC there is none. */
    (void)load_mtd_table();

    if (strcmp(verb, "status") == 0)
        return status();
    if (strcmp(verb, "current") == 0) {
        if (get_active_slot(&slot) != 0) {
            printf("otanote-ab: the running slot is unknown\n");
            return FAILED;
        }
        printf("%c\n", slot_name(slot));
        return DONE;
    }
    if (strcmp(verb, "create") == 0) {
        if (create_boot_control() != 0) {
            printf("otanote-ab: could not create the control block\n");
            return FAILED;
        }
        printf("otanote-ab: control block in place\n");
        return DONE;
    }
    if (strcmp(verb, "set-active") == 0) {
        /* Without a block the slot is set in bootinfo alone, as before. */
        const int valid = get_boot_control(&c);
        if (set_active_boot_slot(slot) != 0) {
            printf("otanote-ab: could not make slot %c active\n", slot_name(slot));
            return FAILED;
        }
        printf("otanote-ab: slot %c active%s\n", slot_name(slot),
               valid == 1 ? ", on trial" : " (bootinfo only: no control block)");
        return DONE;
    }

    rc = read_block(&c);
    if (rc != DONE)
        return rc;
    if (strcmp(verb, "mark-good") == 0) {
        if (mark_boot_successful() != 0) {
            printf("otanote-ab: could not mark this boot good\n");
            return FAILED;
        }
        printf("otanote-ab: this boot marked good\n");
        return DONE;
    }
    if (strcmp(verb, "set-unbootable") == 0) {
        if (set_slot_as_unbootable(slot) != 0) {
            printf("otanote-ab: could not make slot %c unbootable\n", slot_name(slot));
            return FAILED;
        }
        printf("otanote-ab: slot %c unbootable\n", slot_name(slot));
        return DONE;
    }
    if (strcmp(verb, "is-bootable") == 0 || strcmp(verb, "is-successful") == 0) {
        const int yes = strcmp(verb, "is-bootable") == 0 ? is_slot_bootable(slot) : is_slot_marked_successful(slot);
        if (yes < 0)
            return FAILED;
        if (yes) {
            printf("yes\n");
            return DONE;
        }
        printf("no\n");
        return NO;
    }
    return usage();
}
