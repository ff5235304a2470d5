/*
 * rawdump: MTD devices as the chip holds them, for a boot loader to import.
 *
 *   rawdump DEVICE...
 *
 * Writes every page of each DEVICE, in order, to standard output as the
 * page's bytes followed by its OOB bytes, both raw: no ECC correction, and
 * bad blocks read like any other, so that their markers come along. That is
 * the layout U-Boot's "nand write.raw" takes back, one page after another.
 * Exit status 0, or 1 after a line on standard error naming what failed.
 */
#include <mtd/mtd-user.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int write_all(const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static int dump(const char *path)
{
    struct mtd_info_user info;
    unsigned char *page = NULL;
    int status = -1;
    int fd = open(path, O_RDONLY);

    if (fd < 0) {
        fprintf(stderr, "rawdump: open %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (ioctl(fd, MEMGETINFO, &info) != 0) {
        fprintf(stderr, "rawdump: MEMGETINFO %s: %s\n", path, strerror(errno));
        goto out;
    }
    if (info.writesize == 0 || info.size % info.writesize != 0) {
        fprintf(stderr, "rawdump: %s: page size %u, size %u\n", path, info.writesize, info.size);
        goto out;
    }
    page = malloc((size_t)info.writesize + info.oobsize);
    if (page == NULL) {
        fprintf(stderr, "rawdump: no memory for a page of %s\n", path);
        goto out;
    }
    for (uint32_t at = 0; at < info.size; at += info.writesize) {
        /* One request reads the page and its whole OOB area, uncorrected. */
        struct mtd_read_req req;
        memset(&req, 0, sizeof req);
        req.start = at;
        req.len = info.writesize;
        req.ooblen = info.oobsize;
        req.usr_data = (uintptr_t)page;
        req.usr_oob = (uintptr_t)(page + info.writesize);
        req.mode = MTD_OPS_RAW;
        if (ioctl(fd, MEMREAD, &req) != 0) {
            fprintf(stderr, "rawdump: MEMREAD %s at 0x%08x: %s\n", path, at, strerror(errno));
            goto out;
        }
        if (req.len != info.writesize || req.ooblen != info.oobsize) {
            fprintf(stderr, "rawdump: short read of %s at 0x%08x\n", path, at);
            goto out;
        }
        if (write_all(page, (size_t)info.writesize + info.oobsize) != 0) {
            fprintf(stderr, "rawdump: writing the dump: %s\n", strerror(errno));
            goto out;
        }
    }
    status = 0;
out:
    free(page);
    close(fd);
    return status;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: rawdump DEVICE...\n");
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        if (dump(argv[i]) != 0)
            return 1;
    }
    return 0;
}
