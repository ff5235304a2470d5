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
 * is touched. Every other byte of the record is carried through. 0 or -1. */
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
 * programs the record zero-padded to one page into its first good block. */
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
 * bytes are carried through. Prints only the store's lines. 0 or -1. */
int set_recovery_command(void);

/* Zeroes command; the URL and all other bytes are carried through. 0 or -1. */
int clear_recovery_command(void);

/* *slot = bootinfo.active_slot (0-255) of the stored record. Never writes
 * the record. -1 with *slot unchanged. */
int get_bootinfo_active_slot(int *slot);

/* bootctrl_suffix[0..1] = "_a" for 0, "_b" for anything else (no NUL), and
 * active_slot = low 8 bits of slot; no range check, all else kept. 0 or -1. */
int set_active_slot(int slot);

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
