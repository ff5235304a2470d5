// Raw NAND through the MTD character device: size, erase with bad blocks
// skipped, and one page read or written at the first good block.
//
// Each primitive opens the device, works and closes it again, even when its
// caller runs three of them in a row for one record write: that is the
// sequence of calls the fault sweep and the cost baseline pin down, and no
// descriptor outlives the operation that needed it.
#include "common/handles.h"
#include "common/out.h"
#include "mtd/mtd_abi.h"
#include "mtd/nand_misc.h"
#include "otanote/otanote.h"
#include "sys/sys.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

using namespace otanote;

namespace {

constexpr bool power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A geometry the primitives can step through: pages and blocks of a
// power-of-two size (the masks below round with them), and pages inside
// blocks. Anything else is a driver's fault, and a zero block size would
// never move the block searches on.
bool geometry_ok(const mtd_info_user &info)
{
    if (power_of_two(info.erasesize) && power_of_two(info.writesize) && info.erasesize >= info.writesize)
        return true;
    print_fmt("MTD geometry refused: erasesize %u, writesize %u!\n", info.erasesize, info.writesize);
    return false;
}

// One MTD device, open for the length of one primitive, and its geometry.
struct mtd_device {
    unique_fd fd;
    mtd_info_user info{};

    // Opens path; false after the line when it cannot be opened.
    mtd_device(const char *path, int flags) : fd(sys::open(path, flags))
    {
        if (!fd.ok())
            print_fmt("open %s failed!\n", path);
    }

    // MEMGETINFO into info, checked before anything is erased or moved;
    // false after the line.
    bool get_info()
    {
        if (sys::ioctl(fd.get(), MEMGETINFO, &info) != 0) {
            print_line("get MEMGETINFO failed!");
            return false;
        }
        return geometry_ok(info);
    }

    // Opened and its geometry known: the preamble of every primitive.
    bool ready() { return fd.ok() && get_info(); }
};

// > 0 bad, 0 good, < 0 the query failed.
int block_is_bad(int fd, uint32_t offset)
{
    long long pos = offset;
    return sys::ioctl(fd, MEMGETBADBLOCK, &pos);
}

// Where the search for a good block stopped.
struct block_search {
    enum { good, none_left, query_failed } result;
    uint32_t offset; // the good block, or where the device ended
};

// The first good block at or after offset. A failed bad-block query ends the
// search: the boot loader reads the first block that is not marked bad, so
// skipping a block that may be good would read stale bytes or program the
// record where nothing looks for it.
// quiet: no line for a bad block skipped or for the end of the device, as a
// search that only looks ahead of the record's own (which says them) needs.
block_search search_good_block(int fd, const mtd_info_user &info, uint32_t offset, bool quiet = false)
{
    for (;;) {
        if (info.size <= offset) {
            if (!quiet)
                print_no_eol("not enough space in MTD device");
            return {block_search::none_left, offset};
        }
        const int bad = block_is_bad(fd, offset);
        if (bad == 0)
            return {block_search::good, offset};
        if (bad < 0) {
            print_fmt("MEMGETBADBLOCK error at 0x%08x\n", offset);
            return {block_search::query_failed, offset};
        }
        if (!quiet)
            print_fmt("Skipping bad block at 0x%08x\n", offset);
        offset += info.erasesize;
    }
}

// A page request of len bytes at offset can be served: offset on a page
// boundary, len within one page. false after the line.
bool page_request_ok(const mtd_info_user &info, uint32_t offset, uint32_t len, const char *verb)
{
    if ((offset & (info.writesize - 1)) != 0) {
        print_no_eol("start address is not page aligned");
        return false;
    }
    // The record lives in one page; a page too small for it cannot hold it.
    if (len > info.writesize) {
        print_fmt("%s of %u bytes does not fit a %u-byte page!\n", verb, len, info.writesize);
        return false;
    }
    return true;
}

// The position of the page to move, the first page of the first good block
// from offset's block, announced with its line; -1 after the line when there
// is none within the device.
long long find_page(const mtd_device &dev, uint32_t offset, const char *verb)
{
    const uint32_t limit = dev.info.size;
    const block_search found = search_good_block(dev.fd.get(), dev.info, offset & ~(dev.info.erasesize - 1));
    if (found.result == block_search::query_failed)
        return -1;
    print_fmt("nand %s find good block offset:%d\n", verb, static_cast<int>(found.offset));
    if (found.result == block_search::none_left) {
        print_fmt("offset(%d) over limit(%d)\n", static_cast<int>(found.offset), static_cast<int>(limit));
        return -1;
    }
    return found.offset;
}

bool allocated(const page_buffer &page, uint32_t size)
{
    if (!page.ok())
        print_fmt("malloc %d size buffer failed!\n", static_cast<int>(size));
    return page.ok();
}

bool seek_to(const mtd_device &dev, long long pos)
{
    if (sys::lseek(dev.fd.get(), static_cast<off_t>(pos), SEEK_SET) == static_cast<off_t>(-1)) {
        print_fmt("lseek(%d) failed\n", static_cast<int>(pos));
        return false;
    }
    return true;
}

// Where the control block lies in its erase block: the page that holds it
// (from the block's start) and its place in that page. Pages are powers of
// two, so a page never splits it.
constexpr uint32_t control_page(uint32_t writesize) { return OTANOTE_CONTROL_OFFSET & ~(writesize - 1); }
constexpr uint32_t control_in_page(uint32_t writesize) { return OTANOTE_CONTROL_OFFSET & (writesize - 1); }
constexpr uint32_t control_end = OTANOTE_CONTROL_OFFSET + OTANOTE_CONTROL_SIZE;

// One whole page from dev at pos into page; false after the line.
bool read_page(const mtd_device &dev, long long pos, const page_buffer &page)
{
    if (!seek_to(dev, pos))
        return false;
    const ssize_t got = sys::read(dev.fd.get(), page.bytes().data(), dev.info.writesize);
    if (got != static_cast<ssize_t>(dev.info.writesize)) {
        print_fmt("need read(%d), but real(%d)\n", static_cast<int>(dev.info.writesize), static_cast<int>(got));
        return false;
    }
    return true;
}

// One whole page from page to dev at pos; false after the line.
bool program_page(const mtd_device &dev, long long pos, const page_buffer &page)
{
    if (!seek_to(dev, pos))
        return false;
    const ssize_t put = sys::write(dev.fd.get(), page.bytes().data(), dev.info.writesize);
    if (put != static_cast<ssize_t>(dev.info.writesize)) {
        print_fmt("write err, need :%d, real :%d\n", static_cast<int>(dev.info.writesize), static_cast<int>(put));
        return false;
    }
    return true;
}

} // namespace

int get_mtd_size(const char *path)
{
    mtd_device dev(path, O_RDWR);
    if (!dev.ready())
        return -1;
    return static_cast<int>(dev.info.size);
}

int nand_erase(const char *path, uint32_t start, uint32_t length)
{
    // The end is computed in 32 bits: a range past 4 GiB would wrap to an
    // end before its start and erase nothing, reported as success.
    if (length > UINT32_MAX - start) {
        print_fmt("erase of 0x%08x bytes at 0x%08x passes 4 GiB!\n", length, start);
        return -1;
    }
    mtd_device dev(path, O_RDWR);
    if (!dev.fd.ok())
        return -1;

    struct stat st {};
    if (sys::fstat(dev.fd.get(), &st) != 0) {
        print_fmt("fstat %s failed!\n", path);
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        // No line end: this line has always run into the caller's.
        print_fmt("%s: not a char device", path);
        return -1;
    }
    if (!dev.get_info())
        return -1;

    const uint32_t end = start + length;
    for (uint32_t offset = start; offset < end; offset += dev.info.erasesize) {
        const int bad = block_is_bad(dev.fd.get(), offset);
        if (bad > 0) {
            print_fmt("mtd: not erasing bad block at 0x%08llx\n", static_cast<unsigned long long>(offset));
            continue;
        }
        if (bad < 0) {
            print_no_eol("MEMGETBADBLOCK error");
            return -1;
        }
        erase_info_user erase{offset, dev.info.erasesize};
        if (sys::ioctl(dev.fd.get(), MEMERASE, &erase) != 0) {
            print_fmt("mtd: erase failure at 0x%08llx\n", static_cast<unsigned long long>(offset));
            return -1;
        }
    }
    return 0;
}

uint32_t find_good_block(int fd, const struct mtd_info_user *info, uint32_t offset)
{
    if (!geometry_ok(*info))
        return info->size;
    const block_search found = search_good_block(fd, *info, offset);
    return found.result == block_search::query_failed ? info->size : found.offset;
}

int nand_read(const char *path, uint32_t offset, void *dst, uint32_t len)
{
    mtd_device dev(path, O_RDONLY);
    if (!dev.ready() || !page_request_ok(dev.info, offset, len, "read"))
        return -1;
    page_buffer page(dev.info.writesize);
    if (!allocated(page, dev.info.writesize))
        return -1;
    const long long pos = find_page(dev, offset, "read");
    if (pos < 0 || !seek_to(dev, pos))
        return -1;

    const ssize_t got = sys::read(dev.fd.get(), page.bytes().data(), dev.info.writesize);
    if (got != static_cast<ssize_t>(dev.info.writesize)) {
        print_fmt("need read(%d), but real(%d)\n", static_cast<int>(dev.info.writesize), static_cast<int>(got));
        return -1;
    }
    std::copy_n(page.bytes().begin(), len, static_cast<std::byte *>(dst));
    return 0;
}

int nand_write(const char *path, uint32_t offset, const void *src, uint32_t len)
{
    mtd_device dev(path, O_WRONLY);
    if (!dev.ready() || !page_request_ok(dev.info, offset, len, "write"))
        return -1;
    page_buffer page(dev.info.writesize);
    if (!allocated(page, dev.info.writesize))
        return -1;
    const long long pos = find_page(dev, offset, "write");
    if (pos < 0)
        return -1;

    // Pad with zeros, not 0xFF: the boot loader reads the whole page.
    auto bytes = page.bytes();
    std::copy_n(static_cast<const std::byte *>(src), len, bytes.begin());
    std::fill(bytes.begin() + len, bytes.end(), std::byte{0});

    return program_page(dev, pos, page) ? 0 : -1;
}

namespace otanote {

int nand_read_control(const char *path, bootloader_control &out)
{
    std::memset(&out, 0xFF, sizeof out);
    mtd_device dev(path, O_RDONLY);
    if (!dev.ready())
        return -1;
    if (dev.info.erasesize < control_end)
        return 0;
    page_buffer page(dev.info.writesize);
    if (!allocated(page, dev.info.writesize))
        return -1;
    const block_search found = search_good_block(dev.fd.get(), dev.info, 0, true);
    if (found.result == block_search::query_failed)
        return -1;
    if (found.result == block_search::none_left)
        return 0; // the record's own access says so
    if (!read_page(dev, found.offset + control_page(dev.info.writesize), page))
        return -1;
    std::memcpy(&out, page.bytes().data() + control_in_page(dev.info.writesize), sizeof out);
    return 0;
}

int nand_read_misc(const char *path, void *rec, uint32_t len, bootloader_control &ctl)
{
    std::memset(&ctl, 0xFF, sizeof ctl);
    mtd_device dev(path, O_RDONLY);
    if (!dev.ready() || !page_request_ok(dev.info, 0, len, "read"))
        return -1;
    page_buffer page(dev.info.writesize);
    if (!allocated(page, dev.info.writesize))
        return -1;
    const long long pos = find_page(dev, 0, "read");
    if (pos < 0 || !read_page(dev, pos, page))
        return -1;
    std::copy_n(page.bytes().begin(), len, static_cast<std::byte *>(rec));
    if (dev.info.erasesize < control_end)
        return 0;
    // The pages up to the block's follow the record's: read on, unseeking.
    const uint32_t block_page = control_page(dev.info.writesize);
    for (uint32_t at = 0; at < block_page; at += dev.info.writesize) {
        const ssize_t got = sys::read(dev.fd.get(), page.bytes().data(), dev.info.writesize);
        if (got != static_cast<ssize_t>(dev.info.writesize)) {
            print_fmt("need read(%d), but real(%d)\n", static_cast<int>(dev.info.writesize), static_cast<int>(got));
            return -1;
        }
    }
    std::memcpy(&ctl, page.bytes().data() + control_in_page(dev.info.writesize), sizeof ctl);
    return 0;
}

int nand_write_record(const char *path, const void *rec, uint32_t len, const bootloader_control *ctl)
{
    if (ctl == nullptr)
        return nand_write(path, 0, rec, len);
    mtd_device dev(path, O_WRONLY);
    if (!dev.ready() || !page_request_ok(dev.info, 0, len, "write"))
        return -1;
    if (dev.info.erasesize < control_end) {
        print_fmt("control block does not fit a %u-byte erase block!\n", dev.info.erasesize);
        return -1;
    }
    page_buffer page(dev.info.writesize);
    if (!allocated(page, dev.info.writesize))
        return -1;
    const long long pos = find_page(dev, 0, "write");
    if (pos < 0)
        return -1;

    // Zero padding as nand_write pads; the pages between the record's and
    // the block's (512-byte pages) stay erased.
    auto bytes = page.bytes();
    std::fill(bytes.begin(), bytes.end(), std::byte{0});
    std::copy_n(static_cast<const std::byte *>(rec), len, bytes.begin());
    const uint32_t block_page = control_page(dev.info.writesize);
    if (block_page != 0) {
        if (!program_page(dev, pos, page))
            return -1;
        std::fill(bytes.begin(), bytes.end(), std::byte{0});
    }
    std::memcpy(bytes.data() + control_in_page(dev.info.writesize), ctl, sizeof *ctl);
    return program_page(dev, pos + block_page, page) ? 0 : -1;
}

} // namespace otanote
