/*
 * otanote: the bootloader message of the misc partition, and the A/B slot
 * helpers, for eMMC and raw NAND devices.
 *
 * The whole public interface of libotanote. Every function has C linkage.
 * Results are 0 on success and -1 on failure, unless a comment says
 * otherwise; every failure prints one line on standard output where it
 * happens, and callers add theirs, so the output reads from the cause out.
 * Nothing here keeps a device open between calls.
 *
 * Every access to the record (the store, its media variants, the edits)
 * holds an advisory flock(2) lock on the misc device node, shared to read
 * and exclusive to write. Threads: record accesses are serialised across
 * the threads of a process (a process-wide mutex, the lock under it). While
 * the record is replaced, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN,
 * SIGTTOU and SIGPIPE are held in the calling thread only, and its mask is
 * then restored exactly: a program that must not be stopped mid-write
 * blocks them in its other threads. Every descriptor the library opens is
 * close-on-exec, and a fork() waits until no other thread is inside a
 * record access, so a child, exec'd or not, holds no lock of its parent's.
 * The MTD primitives (nand_erase, nand_read, nand_write, get_mtd_size) take
 * no lock: see below.
 */
#ifndef OTANOTE_OTANOTE_H
#define OTANOTE_OTANOTE_H

#include <stddef.h>
#include <stdint.h>

#include <otanote/version.h> /* OTANOTE_VERSION_MAJOR, _MINOR, _PATCH, OTANOTE_VERSION */

#include <sys/ioctl.h> /* _IOR/_IOW, used by the MTD request codes */
#include <mtd/mtd-user.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden symbols; what is declared here is what
 * it exports. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* ---- The record --------------------------------------------------------- */

/* One slot of the boot-control sub-record. Bytes 2-3 are not interpreted. */
struct slot_metadata {
    uint8_t bootable;
    uint8_t online;
    uint8_t reserved[2];
};

/* The boot-control sub-record, at byte 864 of the bootloader message. */
struct bootinfo {
    char bootctrl_suffix[8]; /* "_a" or "_b"; only the first two bytes are written */
    uint8_t active_slot;     /* 0 = slot a, 1 = slot b */
    struct slot_metadata slot_info[2];
    uint8_t reserved[15];
};

/* The 1088-byte record at the start of the misc partition. Every field is a
 * byte array, so the layout does not depend on byte order or on the ABI. */
struct bootloader_message {
    char command[32];   /* "boot-recovery" when an OTA path is armed */
    char status[32];    /* never interpreted, carried through */
    char recovery[768]; /* the OTA URL, zero-padded; 768 bytes has no NUL */
    char stage[32];
    union {
        char reserved[224]; /* all but bootinfo carried through */
        struct bootinfo bootinfo;
    };
};

#define OTANOTE_RECORD_SIZE 1088
#define OTANOTE_URL_MAX 768     /* size of recovery[] */
#define OTANOTE_OTAPATH_BUF 256 /* size of get_otapath()'s output buffer */

/* The boot loader reads these bytes: any layout change is a format break. */
#ifdef __cplusplus
#define OTANOTE_LAYOUT(cond, what) static_assert(cond, what)
#else
#define OTANOTE_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
OTANOTE_LAYOUT(sizeof(struct slot_metadata) == 4, "slot_metadata is 4 bytes");
OTANOTE_LAYOUT(offsetof(struct bootinfo, bootctrl_suffix) == 0, "bootctrl_suffix at 0");
OTANOTE_LAYOUT(offsetof(struct bootinfo, active_slot) == 8, "active_slot at 8");
OTANOTE_LAYOUT(offsetof(struct bootinfo, slot_info) == 9, "slot_info[0] at 9");
OTANOTE_LAYOUT(offsetof(struct bootinfo, slot_info) + sizeof(struct slot_metadata) == 13, "slot_info[1] at 13");
OTANOTE_LAYOUT(offsetof(struct bootinfo, reserved) == 17, "bootinfo tail at 17");
OTANOTE_LAYOUT(sizeof(struct bootinfo) == 32, "bootinfo is 32 bytes");
OTANOTE_LAYOUT(offsetof(struct bootloader_message, command) == 0, "command at 0");
OTANOTE_LAYOUT(offsetof(struct bootloader_message, status) == 32, "status at 32");
OTANOTE_LAYOUT(offsetof(struct bootloader_message, recovery) == 64, "recovery at 64");
OTANOTE_LAYOUT(offsetof(struct bootloader_message, stage) == 832, "stage at 832");
OTANOTE_LAYOUT(offsetof(struct bootloader_message, reserved) == 864, "reserved at 864");
OTANOTE_LAYOUT(offsetof(struct bootloader_message, bootinfo) == 864, "bootinfo at 864");
OTANOTE_LAYOUT(sizeof(struct bootloader_message) == OTANOTE_RECORD_SIZE, "record is 1088 bytes");
OTANOTE_LAYOUT(sizeof(((struct bootloader_message *)0)->recovery) == OTANOTE_URL_MAX, "recovery is 768 bytes");
#undef OTANOTE_LAYOUT

/* ---- The A/B control block ----------------------------------------------- */
/* 32 bytes at byte OTANOTE_CONTROL_OFFSET of the misc partition (on NAND: of
 * the erase block that holds the record), laid out as U-Boot's ab_select
 * reads them: the boot counting of slots a and b and of the recovery. It lies
 * outside the record, which is read and written exactly as without it. Every
 * multi-byte field is a byte array, little-endian on every processor; the
 * packed fields are reached with the masks and shifts below, never with C
 * bitfields, whose order the ABI decides. */
#define OTANOTE_CONTROL_OFFSET 2048
#define OTANOTE_CONTROL_SIZE 32
#define OTANOTE_CONTROL_MAGIC 0x42414342u /* stored little-endian: 42 43 41 42 */
#define OTANOTE_CONTROL_VERSION 1         /* a higher version is refused */
#define OTANOTE_CONTROL_SLOTS 2           /* slots a and b; the block has room for 4 */
#define OTANOTE_CONTROL_CRC_SPAN 28       /* the CRC covers bytes 0-27 */
/* nb_slot_recovery (byte 9): bits 0-2 number of slots, 3-5 recovery tries. */
#define OTANOTE_CONTROL_NB_SLOT_MASK 0x07u
#define OTANOTE_CONTROL_RECOVERY_SHIFT 3
#define OTANOTE_CONTROL_RECOVERY_MASK 0x38u
/* slot_info[n][0]: bits 0-3 priority (15 highest, 0 never chosen first),
 * 4-6 tries remaining, 7 successful. slot_info[n][1]: bit 0 corrupted. */
#define OTANOTE_SLOT_PRIORITY_MASK 0x0fu
#define OTANOTE_SLOT_TRIES_SHIFT 4
#define OTANOTE_SLOT_TRIES_MASK 0x70u
#define OTANOTE_SLOT_SUCCESSFUL 0x80u
#define OTANOTE_SLOT_CORRUPTED 0x01u
#define OTANOTE_PRIORITY_MAX 15
#define OTANOTE_SLOT_TRIES_FULL 7        /* what set_active_boot_slot gives */
#define OTANOTE_RECOVERY_TRIES_DEFAULT 3 /* what arming the recovery restores */

/* The control block. U-Boot stores slot_suffix as "a" or "b" (no '_'). */
struct bootloader_control {
    char slot_suffix[4];      /* NUL-padded */
    uint8_t magic[4];         /* OTANOTE_CONTROL_MAGIC, little-endian */
    uint8_t version;          /* OTANOTE_CONTROL_VERSION */
    uint8_t nb_slot_recovery; /* see the masks above */
    uint8_t reserved0[2];     /* carried through */
    uint8_t slot_info[4][2];  /* a, b, and two unused slots */
    uint8_t reserved1[8];     /* carried through */
    uint8_t crc32_le[4];      /* CRC-32 (IEEE) of bytes 0-27, little-endian */
};

#ifdef __cplusplus
#define OTANOTE_LAYOUT(cond, what) static_assert(cond, what)
#else
#define OTANOTE_LAYOUT(cond, what) _Static_assert(cond, what)
#endif
OTANOTE_LAYOUT(offsetof(struct bootloader_control, slot_suffix) == 0, "slot_suffix at 0");
OTANOTE_LAYOUT(offsetof(struct bootloader_control, magic) == 4, "magic at 4");
OTANOTE_LAYOUT(offsetof(struct bootloader_control, version) == 8, "version at 8");
OTANOTE_LAYOUT(offsetof(struct bootloader_control, nb_slot_recovery) == 9, "slots and recovery tries at 9");
OTANOTE_LAYOUT(offsetof(struct bootloader_control, reserved0) == 10, "reserved0 at 10");
OTANOTE_LAYOUT(offsetof(struct bootloader_control, slot_info) == 12, "slot_info at 12");
OTANOTE_LAYOUT(sizeof(((struct bootloader_control *)0)->slot_info) == 8, "four slots of 2 bytes");
OTANOTE_LAYOUT(offsetof(struct bootloader_control, reserved1) == 20, "reserved1 at 20");
OTANOTE_LAYOUT(offsetof(struct bootloader_control, crc32_le) == OTANOTE_CONTROL_CRC_SPAN, "crc32_le at 28");
OTANOTE_LAYOUT(sizeof(struct bootloader_control) == OTANOTE_CONTROL_SIZE, "control block is 32 bytes");
OTANOTE_LAYOUT(OTANOTE_CONTROL_OFFSET >= OTANOTE_RECORD_SIZE, "control block past the record");
#undef OTANOTE_LAYOUT

/* ---- Command front end --------------------------------------------------- */

/* Runs the otanote command line: loads the MTD table, runs write URL, read or
 * clean, or prints the usage. Returns 0 or -1 (exit status 0 or 255). */
int otanote_main(int argc, char **argv);

/* Prints the three usage lines. */
void print_usage(void);

/* Reads the record and checks its URL (1 to 255 bytes, starting "http").
 * Prints "get otapath :URL(LEN)" and copies the URL to out, which must be at
 * least OTANOTE_OTAPATH_BUF bytes and zeroed. Writes no device. 0 or -1. */
int get_otapath(char *out);

/* Arms the recovery boot with url: command = "boot-recovery", recovery = url
 * zero-padded. A url longer than OTANOTE_URL_MAX is refused before any device
 * is touched. Every other byte of the record is carried through; a valid
 * control block gets its recovery tries back. 0 or -1. */
int set_otapath(const char *url);

/* Zeroes command and recovery; every other byte is carried through. 0 or -1. */
int clean_otapath(void);

/* As clean_otapath, but only while the stored URL (the text before the first
 * NUL of recovery) is still url: the comparison and the write hold one
 * exclusive lock, so a URL written by anyone after url was read is kept.
 * 0 cleaned; 1 the record holds another URL, or none, and nothing is
 * written (no line); -1 on failure. */
int clean_otapath_if(const char *url);

/* ---- The store ----------------------------------------------------------- */

/* 0 when "/proc/inand" exists (eMMC), -1 otherwise (NAND); a build for
 * kernels without that file may name another path (OTANOTE_EMMC_MARKER).
 * Prints "emmc device!" or "nand device!" on every call. Opens nothing. */
int check_emmc(void);

/* Reads the whole record from the misc partition into out, which is written
 * only on success. Prints the device line and, on NAND, the progress lines. */
int get_bootloader_message(struct bootloader_message *out);

/* Writes the whole record. eMMC: the first 1088 bytes of "/dev/misc", synced
 * before success is reported. NAND: erases the whole misc partition, then
 * programs the record zero-padded to one page into its first good block,
 * and a valid control block that was there back at its offset. */
int set_bootloader_message(const struct bootloader_message *in);

/* The two media variants of the calls above; they print no device line.
 * Called directly they take the lock and hold the signals like the calls
 * above. */
int emmc_get_bootloader_message(struct bootloader_message *out);
int emmc_set_bootloader_message(const struct bootloader_message *in);
int nand_get_bootloader_message(struct bootloader_message *out);
int nand_set_bootloader_message(const struct bootloader_message *in);

/* ---- MTD access ---------------------------------------------------------- */
/* Primitives for callers that lock: get_mtd_size, nand_erase, nand_read and
 * nand_write take no lock and hold no signal. They serve any MTD device, not
 * only misc's, and one record write is an erase and a program that must sit
 * under one lock, which no primitive alone can hold. A program that moves
 * the record with them takes flock(2) on "/dev/mtdN" itself first (shared
 * to read, exclusive to write, through a descriptor of its own), as the
 * store does; the primitives' own opens then do not wait for that lock. */

/* Parses "/proc/mtd" into the process-wide table (at most 32 partitions),
 * once per process, and prints one line per partition. 0 or -1. */
int load_mtd_table(void);

/* MTD number of the partition named exactly name, or -1. Prints nothing and
 * never loads the table. */
int get_mtd_num(const char *name);

/* Total size in bytes of the MTD device at path, or -1. */
int get_mtd_size(const char *path);

/* Erases every good block of [start, start + length), skipping bad blocks
 * with a line each. 0 or -1; a failure stops after the blocks before it. A
 * range whose end passes 4 GiB is refused with a line, the device untouched. */
int nand_erase(const char *path, uint32_t start, uint32_t length);

/* Offset of the first good block at or after offset on the open MTD
 * descriptor fd, or an offset not below info->size when none is left or a
 * bad-block query fails (printing "MEMGETBADBLOCK error at 0x..."). */
uint32_t find_good_block(int fd, const struct mtd_info_user *info, uint32_t offset);

/* Copies the first len bytes of the first page of the first good block at or
 * after offset's block into dst. len may not exceed one page. 0 or -1. */
int nand_read(const char *path, uint32_t offset, void *dst, uint32_t len);

/* Programs len bytes of src, zero-padded to one page, into the first page of
 * the first good block at or after offset's block (which must be erased).
 * len may not exceed one page. 0 or -1. */
int nand_write(const char *path, uint32_t offset, const void *src, uint32_t len);

/* ---- Boot control (A/B slots) -------------------------------------------- */
/* Slot 0 = a, any other value = b. The naming helpers name the slot OTHER
 * than the one given or running (0 gives "_b"); the record edits name the
 * slot itself (0 gives "_a"). NAND lookups need load_mtd_table() first. */

/* Running slot from "slot_suffix" in the first 1024 bytes of /proc/cmdline:
 * *slot = 0 for "_a", else 1. -1 (*slot unchanged) with one line. Reads only. */
int get_slot_from_cmdline(int *slot);

/* The same as get_slot_from_cmdline. */
int get_active_slot(int *slot);

/* 0 with two slots (eMMC: "/dev/system_a" exists; NAND: MTD "system_a"), -1
 * with one. Prints the device line and "double system!"/"single system!". */
int check_dual_system(void);

/* 1 with two slots running from slot a, else 0 (failures too). Prints only
 * what its two calls print; /proc/cmdline is not read with one slot. */
int dual_system_on_slot_a(void);

/* Path of partition name in the slot other than slot ("/dev/NAMEx" on eMMC,
 * unchecked; "/dev/mtdN" on NAND) into out, out_size bytes with the NUL.
 * Prints the device line, then "device name : PATH". -1 leaves out untouched,
 * after "get NAMEx mtd num failed!" or "device name needs N bytes, buffer
 * has M!". Writes nothing but out. */
int get_slot_device_name(const char *name, int slot, char *out, size_t out_size);

/* MTD number of name in the slot other than the running one, from the MTD
 * table on any medium (no device line), or -1 after its failure lines. */
int get_slot_mtd_num(const char *name);

/* "boot-recovery" and its NUL into command bytes 0-13; the URL and all other
 * bytes are carried through; a valid control block gets its recovery tries
 * back. Prints only the store's lines. 0 or -1. */
int set_recovery_command(void);

/* Zeroes command; the URL and all other bytes are carried through. 0 or -1. */
int clear_recovery_command(void);

/* *slot = bootinfo.active_slot (0-255) of the stored record; with a valid
 * control block, the slot it boots next (0 or 1) when it has one, as the
 * boot loader may have fallen back since bootinfo was written. Never writes.
 * -1 with *slot unchanged. */
int get_bootinfo_active_slot(int *slot);

/* bootctrl_suffix[0..1] = "_a" for 0, "_b" for 1 (no NUL), and active_slot
 * = slot; all else kept. Any other slot is refused with a line, the record
 * untouched. With a valid control block, also does to it what
 * set_active_boot_slot does. 0 or -1. */
int set_active_slot(int slot);

/* ---- Boot counting and rollback (the A/B control block) ------------------ */
/* Slots here are 0 (a) or 1 (b); any other number is refused with a line
 * before a device is touched. Every call below that reads or writes misc
 * takes the lock and holds the signals as the record edits do. A call that
 * needs a valid block fails with a line on a record that has none, except
 * set_active_boot_slot. Edits keep the record's bootinfo naming the slot
 * that boots next (active_slot and the first two suffix bytes, as
 * set_active_slot writes them), so both always agree with the block. */

/* CRC-32 (IEEE, as zlib's crc32) of bytes 0-27 of ctl. Touches nothing. */
uint32_t boot_control_crc(const struct bootloader_control *ctl);

/* 1 when the boot loader takes ctl as it is (CRC right, checked first; magic;
 * version at most 1), else 0. Touches nothing. */
int boot_control_valid(const struct bootloader_control *ctl);

/* U-Boot 2023.01's ab_select on ctl in memory: returns the slot it boots
 * (0-3), -1 when none is bootable, -2 for a right CRC with a wrong magic or
 * version (ctl untouched). Changes ctl as ab_select stores it (one try taken
 * from an unsuccessful slot, suffix, CRC; a wrong CRC resets the block to
 * U-Boot's defaults), so the bytes differ exactly when ab_select writes. */
int boot_control_select(struct bootloader_control *ctl);

/* The slot a valid ctl boots next, by the same rule, without changing it: 0-3,
 * -1 when no slot is bootable, -2 when ctl is not valid. Touches nothing. */
int boot_control_next_slot(const struct bootloader_control *ctl);

/* Reads the block of misc into out, never writing it. 1 when it is valid, 0
 * when it is not (out holds the bytes as read), -1 after a line. */
int get_boot_control(struct bootloader_control *out);

/* Opt-in: writes a new block to a record that has no valid one: the slot
 * bootinfo names (active_slot 1: b, else a) priority 15, full tries,
 * successful; the other priority 14, full tries; the recovery tries at their
 * default. A valid block is left as it is (0, with a line). 0 or -1. */
int create_boot_control(void);

/* *tries = the recovery tries left in a valid block. Reads only. 0 or -1. */
int get_recovery_tries(int *tries);

/* Marks the running slot (slot_suffix on /proc/cmdline) successful, with at
 * least one try left. Writes nothing when it already is. 0 or -1. */
int mark_boot_successful(void);

/* slot: priority 15, full tries, not successful, not corrupted; the other
 * slot's priority at most 14; bootinfo as set_active_slot(slot) sets it.
 * Without a valid block, exactly set_active_slot(slot). 0 or -1. */
int set_active_boot_slot(int slot);

/* slot: priority 0, no tries, not successful; bootinfo then names the slot
 * that boots next, if any. 0 or -1. */
int set_slot_as_unbootable(int slot);

/* 1 when slot is bootable in the stored block (tries left, not corrupted),
 * 0 when not, -1 without a valid block or on failure. Reads only. */
int is_slot_bootable(int slot);

/* 1 when slot is marked successful in the stored block, 0 when not, -1
 * without a valid block or on failure. Reads only. */
int is_slot_marked_successful(int slot);

/* Prints stage, active_slot, bootctrl_suffix and both slots' bootable and
 * online (7 lines) from msg; texts bounded by their fields. Touches no device. */
void dump_bootinfo(const struct bootloader_message *msg);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* OTANOTE_OTANOTE_H */
