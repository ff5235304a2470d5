/* The yardstick for the tool's cost: otanote's three commands written as a
 * plain C program with no structure beyond what their steps need. It makes
 * the same system calls through the same seam and prints the same lines on
 * success; it keeps the buffers the steps name, zeroed before use (the read
 * buffer, the table text, each local record, which reaches its caller only
 * when the read succeeded). What it leaves out is the tool's structure: the
 * layers of calls, the owners that close and free, the failure lines.
 * An edit (write, clean) also fetches the A/B control block beside the
 * record, as it must to keep a valid one: on eMMC in the record's own read,
 * on NAND from its page of the same block, and checks it (a magic, then the
 * CRC only for a block that has one).
 * Failures return -1 with no message, as the benchmark only measures
 * commands that succeed. */
#include "tests/bench/seam.h"
#include "otanote/otanote.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#define TABLE_MAX 32

static struct {
    int num;
    char *name;
} table[TABLE_MAX];
static int table_count;

static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    seam_vprint(format, args);
    va_end(args);
}

static void load_table(void)
{
    int fd = seam_open("/proc/mtd", O_RDONLY);
    if (fd < 0) {
        say("open /proc/mtd failed!\n");
        return;
    }
    char buf[2048];
    memset(buf, 0, sizeof buf);
    ssize_t got = seam_read(fd, buf, sizeof buf - 1);
    seam_close(fd);
    if (got < 0)
        return;
    const char *end = buf + got;
    for (const char *pos = buf; pos < end && table_count < TABLE_MAX;) {
        int num;
        unsigned long long size, erasesize;
        char name[64] = {0};
        if (sscanf(pos, "mtd%d: %llx %llx \"%63[^\"]", &num, &size, &erasesize, name) == 4) {
            size_t n = strlen(name);
            char *copy = seam_alloc(n + 1);
            if (copy == NULL)
                return;
            memcpy(copy, name, n + 1);
            table[table_count].num = num;
            table[table_count].name = copy;
            table_count++;
        }
        const char *nl = memchr(pos, '\n', (size_t)(end - pos));
        pos = nl != NULL ? nl + 1 : end;
    }
    for (int i = 0; i < table_count; i++)
        say("mtd%d  <------------>   %s\n", table[i].num, table[i].name);
}

static int is_emmc(void)
{
    if (seam_access("/proc/inand", F_OK) == 0) {
        say("emmc device!\n");
        return 1;
    }
    say("nand device!\n");
    return 0;
}

static int misc_num(void)
{
    for (int i = 0; i < table_count; i++) {
        if (strcmp(table[i].name, "misc") == 0)
            return table[i].num;
    }
    return -1;
}

static int misc_path(char path[128])
{
    const int num = misc_num();
    if (num < 0)
        return -1;
    memset(path, 0, 128);
    snprintf(path, 128, "/dev/mtd%d", num);
    say("buff:%s\n", path);
    return 0;
}

/* The lock on the misc node, one per command and uncontended here: shared
 * for a read, exclusive from before the read until after the write back. */
static int lock_fd = -1;

static int lock_misc(int emmc, int operation)
{
    char path[128];
    memset(path, 0, sizeof path);
    if (emmc) {
        strcpy(path, "/dev/misc");
    } else {
        const int num = misc_num();
        if (num < 0)
            return 0;
        snprintf(path, sizeof path, "/dev/mtd%d", num);
    }
    lock_fd = seam_open(path, O_RDONLY);
    return lock_fd < 0 || seam_flock(lock_fd, operation | LOCK_NB) == 0 ? 0 : -1;
}

static void unlock_misc(void)
{
    if (lock_fd >= 0)
        seam_close(lock_fd);
    lock_fd = -1;
}

/* SIGINT, SIGTERM, SIGHUP and SIGQUIT held while the record is replaced. */
static void hold_signals(sigset_t *old)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigaddset(&stop, SIGQUIT);
    seam_signal_mask(SIG_BLOCK, &stop, old);
}

/* The record's page at the first good block, read into or written from rec. */
static struct bootloader_control block;

/* 1 for a block that is the boot loader's: its magic, then its CRC. */
static int block_valid(const struct bootloader_control *c)
{
    const unsigned char *m = c->magic;
    if (((uint32_t)m[0] | (uint32_t)m[1] << 8 | (uint32_t)m[2] << 16 | (uint32_t)m[3] << 24) != OTANOTE_CONTROL_MAGIC)
        return 0;
    const unsigned char *k = c->crc32_le;
    return boot_control_crc(c) == ((uint32_t)k[0] | (uint32_t)k[1] << 8 | (uint32_t)k[2] << 16 | (uint32_t)k[3] << 24);
}

static int nand_page(const char *path, int writing, struct bootloader_message *rec, int with_block)
{
    int fd = seam_open(path, writing ? O_WRONLY : O_RDONLY);
    if (fd < 0)
        return -1;
    struct mtd_info_user info;
    if (seam_ioctl(fd, MEMGETINFO, &info) != 0 || info.writesize < sizeof *rec) {
        seam_close(fd);
        return -1;
    }
    unsigned char *page = seam_alloc(info.writesize);
    if (page == NULL) {
        seam_close(fd);
        return -1;
    }
    int rc = -1;
    uint32_t pos = 0;
    for (;;) {
        if (pos >= info.size)
            goto out;
        long long query = pos;
        if (seam_ioctl(fd, MEMGETBADBLOCK, &query) == 0)
            break;
        say("Skipping bad block at 0x%08x\n", pos);
        pos += info.erasesize;
    }
    say(writing ? "nand write find good block offset:%d\n" : "nand read find good block offset:%d\n", (int)pos);
    if (writing) {
        memcpy(page, rec, sizeof *rec);
        memset(page + sizeof *rec, 0, info.writesize - sizeof *rec);
    }
    if (seam_lseek(fd, pos, SEEK_SET) != (off_t)pos)
        goto out;
    if (writing) {
        if (seam_write(fd, page, info.writesize) != (ssize_t)info.writesize)
            goto out;
    } else {
        if (seam_read(fd, page, info.writesize) != (ssize_t)info.writesize)
            goto out;
        memcpy(rec, page, sizeof *rec);
        if (with_block) {
            /* The block's page follows the record's, read on from there. */
            const uint32_t in_page = OTANOTE_CONTROL_OFFSET % info.writesize;
            for (uint32_t at = info.writesize; at <= OTANOTE_CONTROL_OFFSET; at += info.writesize)
                if (seam_read(fd, page, info.writesize) != (ssize_t)info.writesize)
                    goto out;
            memcpy(&block, page + in_page, sizeof block);
            (void)block_valid(&block);
        }
    }
    rc = 0;
out:
    seam_release(page);
    seam_close(fd);
    return rc;
}

static int get_record(struct bootloader_message *out, int lock_to_read)
{
    struct bootloader_message rec;
    memset(&rec, 0, sizeof rec);
    const int emmc = is_emmc();
    if (lock_to_read && lock_misc(emmc, LOCK_SH) != 0)
        return -1;
    if (emmc) {
        struct seam_stream *s = seam_fopen("/dev/misc", "rb");
        if (s == NULL)
            return -1;
        if (lock_to_read) {
            size_t got = seam_fread(&rec, sizeof rec, 1, s);
            if (seam_fclose(s) != 0 || got != 1)
                return -1;
        } else {
            /* An edit takes the control block in the same read. */
            unsigned char area[OTANOTE_CONTROL_OFFSET + sizeof block];
            size_t got = seam_fread(area, 1, sizeof area, s);
            if (seam_fclose(s) != 0 || got < sizeof rec)
                return -1;
            memcpy(&rec, area, sizeof rec);
            if (got == sizeof area) {
                memcpy(&block, area + OTANOTE_CONTROL_OFFSET, sizeof block);
                (void)block_valid(&block);
            }
        }
    } else {
        char path[128];
        if (misc_path(path) != 0 || nand_page(path, 0, &rec, !lock_to_read) != 0)
            return -1;
    }
    *out = rec;
    return 0;
}

static int erase_and_program(const char *path, uint32_t size, struct bootloader_message *rec);

static int put_record(struct bootloader_message *rec)
{
    if (is_emmc()) {
        struct seam_stream *s = seam_fopen("/dev/misc", "r+b");
        if (s == NULL)
            return -1;
        sigset_t old;
        hold_signals(&old);
        int ok = seam_fwrite(rec, sizeof *rec, 1, s) == 1 && seam_fsync(s) == 0;
        seam_signal_mask(SIG_SETMASK, &old, NULL);
        return (seam_fclose(s) == 0 && ok) ? 0 : -1;
    }
    char path[128];
    if (misc_path(path) != 0)
        return -1;

    /* The partition's size, then an erase of each good block of it. */
    int fd = seam_open(path, O_RDWR);
    if (fd < 0)
        return -1;
    struct mtd_info_user info;
    int rc = seam_ioctl(fd, MEMGETINFO, &info);
    seam_close(fd);
    if (rc != 0)
        return -1;
    const uint32_t size = info.size;

    sigset_t old;
    hold_signals(&old);
    rc = erase_and_program(path, size, rec);
    seam_signal_mask(SIG_SETMASK, &old, NULL);
    return rc;
}

static int erase_and_program(const char *path, uint32_t size, struct bootloader_message *rec)
{
    struct mtd_info_user info;
    int fd = seam_open(path, O_RDWR);
    if (fd < 0)
        return -1;
    struct stat st;
    if (seam_fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || seam_ioctl(fd, MEMGETINFO, &info) != 0) {
        seam_close(fd);
        return -1;
    }
    for (uint32_t at = 0; at < size; at += info.erasesize) {
        long long query = at;
        int bad = seam_ioctl(fd, MEMGETBADBLOCK, &query);
        if (bad > 0) {
            say("mtd: not erasing bad block at 0x%08llx\n", (unsigned long long)at);
            continue;
        }
        struct erase_info_user erase = {at, info.erasesize};
        if (bad < 0 || seam_ioctl(fd, MEMERASE, &erase) != 0) {
            seam_close(fd);
            return -1;
        }
    }
    seam_close(fd);
    return nand_page(path, 1, rec, 0);
}

static int command(int argc, char **argv)
{
    char url[256];
    memset(url, 0, sizeof url);
    if (argc != 2 && argc != 3)
        return -1;
    load_table();

    struct bootloader_message rec;
    memset(&rec, 0, sizeof rec);
    if (argc == 3 && strcmp(argv[1], "write") == 0) {
        size_t len = strnlen(argv[2], OTANOTE_URL_MAX + 1);
        if (len > OTANOTE_URL_MAX || lock_misc(seam_access("/proc/inand", F_OK) == 0, LOCK_EX) != 0 ||
            get_record(&rec, 0) != 0)
            return -1;
        memcpy(rec.command, "boot-recovery", 14);
        memset(rec.recovery, 0, sizeof rec.recovery);
        memcpy(rec.recovery, argv[2], len);
        return put_record(&rec);
    }
    if (argc == 2 && strcmp(argv[1], "read") == 0) {
        if (get_record(&rec, 1) != 0)
            return -1;
        size_t len = strnlen(rec.recovery, sizeof rec.recovery);
        if (len == 0 || len > 255 || memcmp(rec.recovery, "http", 4) != 0)
            return -1;
        say("get otapath :%.*s(%d)\n", (int)len, rec.recovery, (int)len);
        memcpy(url, rec.recovery, len);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "clean") == 0) {
        if (lock_misc(seam_access("/proc/inand", F_OK) == 0, LOCK_EX) != 0 || get_record(&rec, 0) != 0)
            return -1;
        memset(rec.command, 0, sizeof rec.command);
        memset(rec.recovery, 0, sizeof rec.recovery);
        return put_record(&rec);
    }
    return -1;
}

int baseline_main(int argc, char **argv)
{
    const int rc = command(argc, argv);
    unlock_misc();
    return rc;
}
