/*
 * mtdfacts: ask a real MTD character device the questions that otanote's
 * simulated device answers from assumptions, and print one line per answer.
 *
 *   mtdfacts DEVICE BAD_OFFSET REGULAR_FILE
 *
 * DEVICE is a fresh NAND partition (all erased) whose block at BAD_OFFSET is
 * bad and whose first two blocks are good; REGULAR_FILE is any plain file.
 * The system tier compares the lines with what the simulation does.
 */
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *err_name(int e)
{
    switch (e) {
    case 0:
        return "ok";
    case EINVAL:
        return "EINVAL";
    case EIO:
        return "EIO";
    case ENOSPC:
        return "ENOSPC";
    case ENOTTY:
        return "ENOTTY";
    case EPERM:
        return "EPERM";
    case EBADF:
        return "EBADF";
    case EROFS:
        return "EROFS";
    case EBADMSG:
        return "EBADMSG";
    case EUCLEAN:
        return "EUCLEAN";
    default:
        return "other";
    }
}

/* "name: result" where result is the call's value, or -1 and the errno. */
static void fact(const char *name, long result)
{
    if (result < 0)
        printf("%s: -1 %s\n", name, err_name(errno));
    else
        printf("%s: %ld\n", name, result);
}

static int erase(int fd, unsigned start, unsigned length)
{
    struct erase_info_user e = {start, length};
    return ioctl(fd, MEMERASE, &e);
}

static long bad_query(int fd, long long offset) { return ioctl(fd, MEMGETBADBLOCK, &offset); }

static long pwrite_all(int fd, const void *buf, size_t n, off_t at)
{
    if (lseek(fd, at, SEEK_SET) < 0)
        return -1;
    return write(fd, buf, n);
}

static long pread_all(int fd, void *buf, size_t n, off_t at)
{
    if (lseek(fd, at, SEEK_SET) < 0)
        return -1;
    return read(fd, buf, n);
}

/* How the bytes read back compare with what was expected. */
static const char *compare(const unsigned char *got, const unsigned char *want, size_t n)
{
    return memcmp(got, want, n) == 0 ? "as expected" : "different";
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: mtdfacts DEVICE BAD_OFFSET REGULAR_FILE\n");
        return 2;
    }
    const char *dev = argv[1];
    const unsigned bad = (unsigned)strtoul(argv[2], NULL, 0);

    int fd = open(dev, O_RDWR);
    if (fd < 0) {
        perror(dev);
        return 1;
    }
    struct mtd_info_user info;
    if (ioctl(fd, MEMGETINFO, &info) != 0) {
        perror("MEMGETINFO");
        return 1;
    }
    const unsigned page = info.writesize, block = info.erasesize, size = info.size;
    unsigned char *a = malloc(page), *b = malloc(page), *got = malloc(page), *want = malloc(page);
    memset(a, 0xA5, page);
    memset(b, 0x3C, page);

    struct stat st;
    fact("fstat is a char device", fstat(fd, &st) == 0 ? S_ISCHR(st.st_mode) : -1);
    fact("fstat size", fstat(fd, &st) == 0 ? (long)st.st_size : -1);

    fact("bad-block query, good block", bad_query(fd, 0));
    fact("bad-block query, bad block", bad_query(fd, bad));
    fact("bad-block query, inside a block", bad_query(fd, block / 2));
    fact("bad-block query, at the end", bad_query(fd, size));
    fact("bad-block query, negative", bad_query(fd, -1));

    fact("erase a bad block", erase(fd, bad, block));
    fact("erase length 0", erase(fd, 0, 0));
    fact("erase start inside a block", erase(fd, page, block));
    fact("erase half a block", erase(fd, 0, block / 2));
    fact("erase past the end", erase(fd, size - block, 2 * block));
    fact("erase two blocks", erase(fd, 0, 2 * block));

    /* Page programs on erased pages. */
    fact("write a whole page", pwrite_all(fd, a, page, 0));
    fact("write 1088 bytes", pwrite_all(fd, a, 1088, page));
    fact("write 512 bytes at a page", pwrite_all(fd, a, 512, 2 * page));
    fact("write 512 bytes inside a page", pwrite_all(fd, a, 512, 3 * page + 512));
    fact("write a page at a 1088-byte offset", pwrite_all(fd, a, page, 4 * page + 1088));
    fact("write two pages", pwrite_all(fd, b, 2 * page, 5 * page));
    memset(want, 0xFF, page);
    fact("read a bad block", pread_all(fd, got, page, bad));
    printf("bad block reads 0xFF: %s\n", compare(got, want, page));
    fact("write a page into a bad block", pwrite_all(fd, a, page, bad));
    fact("read it back", pread_all(fd, got, page, bad));
    printf("bad block holds the page: %s\n", compare(got, a, page));
    fact("write at the end", pwrite_all(fd, a, page, size));
    fact("write across the end", pwrite_all(fd, a, 2 * page, size - page));

    /* The same page programmed twice without an erase: cells only lose
     * charge, so the data reads back as the AND of both, if ECC lets it. */
    fact("write the first page again", pwrite_all(fd, b, page, 0));
    struct mtd_ecc_stats before, after;
    ioctl(fd, ECCGETSTATS, &before);
    fact("read the twice-written page", pread_all(fd, got, page, 0));
    ioctl(fd, ECCGETSTATS, &after);
    /* read() hides ECC trouble; only the statistics tell. */
    printf("ECC failures while reading it: %u\n", after.failed - before.failed);
    for (unsigned i = 0; i < page; i++)
        want[i] = a[i] & b[i];
    printf("twice-written page holds the AND of both: %s\n", compare(got, want, page));
    memset(want, 0x3C, page);
    printf("twice-written page holds the second: %s\n", compare(got, want, page));

    fact("read an erased page", pread_all(fd, got, page, block + 7 * page));
    memset(want, 0xFF, page);
    printf("erased page reads 0xFF: %s\n", compare(got, want, page));
    fact("read part of a page", pread_all(fd, got, 100, block));
    fact("read at an odd offset", pread_all(fd, got, 100, block + 3));
    fact("read at the end", pread_all(fd, got, page, size));
    fact("read across the end", pread_all(fd, got, 2 * page, size - page));
    fact("seek past the end", lseek(fd, (off_t)size + page, SEEK_SET));
    fact("seek to the end", lseek(fd, (off_t)size, SEEK_SET));
    fact("erase then read 0xFF",
         erase(fd, 0, block) == 0 && pread_all(fd, got, page, 0) == (long)page ? memcmp(got, want, page) == 0 : -1);
    close(fd);

    fd = open(dev, O_RDONLY);
    fact("read-only open: MEMGETINFO", ioctl(fd, MEMGETINFO, &info));
    fact("read-only open: bad-block query", bad_query(fd, 0));
    fact("read-only open: erase", erase(fd, 0, block));
    close(fd);
    fd = open(dev, O_WRONLY);
    fact("write-only open: MEMGETINFO", ioctl(fd, MEMGETINFO, &info));
    fact("write-only open: read", read(fd, got, page));
    close(fd);

    fd = open(argv[3], O_RDONLY);
    fact("MEMGETINFO on a plain file", ioctl(fd, MEMGETINFO, &info));
    fact("fstat of a plain file is a char device", fstat(fd, &st) == 0 ? S_ISCHR(st.st_mode) : -1);
    close(fd);
    return 0;
}
