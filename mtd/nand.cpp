// Raw NAND through the MTD character device: size, erase with bad blocks
// skipped, and one page read or written at the first good block.
#include "otanote/otanote.h"
#include "sys/handles.h"
#include "sys/out.h"
#include "sys/sys.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

// The request codes are part of the kernel ABI; catch a header that differs.
static_assert(MEMGETINFO == 0x80204d01, "MEMGETINFO request code");
static_assert(MEMGETBADBLOCK == 0x40084d0b, "MEMGETBADBLOCK request code");
static_assert(MEMERASE == 0x40084d02, "MEMERASE request code");
static_assert(sizeof(mtd_info_user) == 32, "mtd_info_user layout");
static_assert(sizeof(erase_info_user) == 8, "erase_info_user layout");

using namespace otanote;

namespace {

int get_info(int fd, mtd_info_user *info)
{
    if (sys::ioctl(fd, MEMGETINFO, info) != 0) {
        line("get MEMGETINFO failed!");
        return -1;
    }
    return 0;
}

// > 0 bad, 0 good, < 0 the query failed.
int block_is_bad(int fd, uint32_t offset)
{
    long long pos = offset;
    return sys::ioctl(fd, MEMGETBADBLOCK, &pos);
}

// The first good block at or after offset, in pos; an offset not below the
// device size when none is left. -1 when a bad-block query fails: the boot
// loader reads the first block that is not marked bad, so skipping a block
// that may be good would read stale bytes or program the record where
// nothing looks for it.
int good_block_at(int fd, const mtd_info_user &info, uint32_t offset, uint32_t *pos)
{
    for (;;) {
        if (info.size <= offset) {
            text("not enough space in MTD device");
            *pos = offset;
            return 0;
        }
        const int bad = block_is_bad(fd, offset);
        if (bad == 0) {
            *pos = offset;
            return 0;
        }
        if (bad < 0) {
            say("MEMGETBADBLOCK error at 0x%08x\n", offset);
            return -1;
        }
        say("Skipping bad block at 0x%08x\n", offset);
        offset += info.erasesize;
    }
}

enum class direction { read, write };

// One page at the first good block from offset's block: the body of
// nand_read (into dst) and nand_write (from src), which differ only in the
// direction of the copy.
int nand_page(direction dir, const char *path, uint32_t offset, uint32_t len, std::byte *dst, const std::byte *src)
{
    const bool reading = dir == direction::read;
    unique_fd fd(sys::open(path, reading ? O_RDONLY : O_WRONLY));
    if (!fd.ok()) {
        say("open %s failed!\n", path);
        return -1;
    }

    mtd_info_user info{};
    if (get_info(fd.get(), &info) != 0)
        return -1;
    const uint32_t limit = info.size;

    if ((offset & (info.writesize - 1)) != 0) {
        text("start address is not page aligned");
        return -1;
    }
    // The record lives in one page; a page too small for it cannot hold it.
    if (len > info.writesize) {
        say("%s of %u bytes does not fit a %u-byte page!\n", reading ? "read" : "write", len, info.writesize);
        return -1;
    }

    page_buffer page(info.writesize);
    if (!page.ok()) {
        say("malloc %d size buffer failed!\n", static_cast<int>(info.writesize));
        return -1;
    }

    uint32_t pos;
    if (good_block_at(fd.get(), info, offset & ~(info.erasesize - 1), &pos) != 0)
        return -1;
    say(reading ? "nand read find good block offset:%d\n" : "nand write find good block offset:%d\n",
        static_cast<int>(pos));
    if (pos >= limit) {
        say("offset(%d) over limit(%d)\n", static_cast<int>(pos), static_cast<int>(limit));
        return -1;
    }

    if (!reading) {
        // Pad with zeros, not 0xFF: the boot loader reads the whole page.
        auto bytes = page.bytes();
        std::copy_n(src, len, bytes.begin());
        std::fill(bytes.begin() + len, bytes.end(), std::byte{0});
    }

    if (sys::lseek(fd.get(), static_cast<off_t>(pos), SEEK_SET) == static_cast<off_t>(-1)) {
        say("lseek(%d) failed\n", static_cast<int>(pos));
        return -1;
    }

    const auto page_size = static_cast<ssize_t>(info.writesize);
    if (reading) {
        ssize_t got = sys::read(fd.get(), page.bytes().data(), info.writesize);
        if (got != page_size) {
            say("need read(%d), but real(%d)\n", static_cast<int>(info.writesize), static_cast<int>(got));
            return -1;
        }
        std::copy_n(page.bytes().begin(), len, dst);
    } else {
        ssize_t put = sys::write(fd.get(), page.bytes().data(), info.writesize);
        if (put != page_size) {
            say("write err, need :%d, real :%d\n", static_cast<int>(info.writesize), static_cast<int>(put));
            return -1;
        }
    }
    return 0;
}

} // namespace

int get_mtd_size(const char *path)
{
    unique_fd fd(sys::open(path, O_RDWR));
    if (!fd.ok()) {
        say("open %s failed!\n", path);
        return -1;
    }
    mtd_info_user info{};
    if (get_info(fd.get(), &info) != 0)
        return -1;
    return static_cast<int>(info.size);
}

int nand_erase(const char *path, uint32_t start, uint32_t length)
{
    unique_fd fd(sys::open(path, O_RDWR));
    if (!fd.ok()) {
        say("open %s failed!\n", path);
        return -1;
    }

    struct stat st {};
    if (sys::fstat(fd.get(), &st) != 0) {
        say("fstat %s failed!\n", path);
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        say("%s: not a char device", path);
        return -1;
    }

    mtd_info_user info{};
    if (get_info(fd.get(), &info) != 0)
        return -1;

    const uint32_t end = start + length;
    for (uint32_t offset = start; offset < end; offset += info.erasesize) {
        const int bad = block_is_bad(fd.get(), offset);
        if (bad > 0) {
            say("mtd: not erasing bad block at 0x%08llx\n", static_cast<unsigned long long>(offset));
            continue;
        }
        if (bad < 0) {
            text("MEMGETBADBLOCK error");
            return -1;
        }
        erase_info_user erase{offset, info.erasesize};
        if (sys::ioctl(fd.get(), MEMERASE, &erase) != 0) {
            say("mtd: erase failure at 0x%08llx\n", static_cast<unsigned long long>(offset));
            return -1;
        }
    }
    return 0;
}

uint32_t find_good_block(int fd, const struct mtd_info_user *info, uint32_t offset)
{
    uint32_t pos = info->size;
    (void)good_block_at(fd, *info, offset, &pos);
    return pos;
}

int nand_read(const char *path, uint32_t offset, void *dst, uint32_t len)
{
    return nand_page(direction::read, path, offset, len, static_cast<std::byte *>(dst), nullptr);
}

int nand_write(const char *path, uint32_t offset, const void *src, uint32_t len)
{
    return nand_page(direction::write, path, offset, len, nullptr, static_cast<const std::byte *>(src));
}
