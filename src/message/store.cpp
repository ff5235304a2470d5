// The bootloader message on either medium: "/dev/misc" on eMMC, the MTD
// partition "misc" on raw NAND. Every access moves the whole record.
#include "otanote/otanote.h"
#include "common/handles.h"
#include "common/out.h"
#include "bootctrl/control.h"
#include "message/control_store.h"
#include "message/guard.h"
#include "mtd/nand_misc.h"
#include "sys/sys.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

using namespace otanote;

namespace {

constexpr const char *emmc_misc = "/dev/misc";
constexpr const char *misc_name = "misc";
constexpr uint32_t record_size = sizeof(bootloader_message);

using path_buffer = std::array<char, 128>;

// "/dev/mtdN" of the misc partition, or -1 when the table has none.
int misc_device(path_buffer &path)
{
    const int num = get_mtd_num(misc_name);
    if (num < 0) {
        print_line("get misc mtd num failed!");
        return -1;
    }
    path = {};
    // Prefix and number as two arguments: the same bytes as "/dev/mtd%d",
    // kept in the form the record store has always used; the path is
    // printed below and the system tier matches that line exactly.
    std::snprintf(path.data(), path.size(), "%s%d", "/dev/mtd", num);
    print_fmt("buff:%s\n", path.data());
    return 0;
}

void emmc_failed(const char *what) { print_fmt("%s %s\n(%s)\n", what, emmc_misc, std::strerror(errno)); }

// The record on NAND, and with it the control block given, or, with carry,
// the valid one found on the device before the erase.
int nand_store(const bootloader_message *in, const bootloader_control *ctl, bool carry)
{
    const record_lock lock(false, lock_mode::exclusive);
    if (!lock.ok())
        return -1;
    path_buffer path{};
    if (misc_device(path) != 0)
        return -1;
    // Size, erase and write each open the device themselves: three opens for
    // one record, kept because the fault sweep and the cost baseline pin this
    // exact sequence of calls, and each primitive is public on its own.
    const int size = get_mtd_size(path.data());
    if (size < 0) {
        print_fmt("get %s size failed!\n", path.data());
        return -1;
    }
    // The erase takes the control block with it: a valid one goes back in
    // the same program as the record. A block in any other state is not
    // the boot loader's, and is not carried.
    bootloader_control found{};
    if (carry) {
        if (nand_read_control(path.data(), found) != 0) {
            print_line("nand read control block failed!");
            return -1;
        }
        if (control::classify(found) == control::kind::valid)
            ctl = &found;
    }
    // From the first erase the old record is gone until the page program
    // lands: a signal that would end the process there waits for the program.
    const held_signals held;
    // A NAND page takes a program only once after an erase, and the record
    // may move to another block as blocks go bad: clear the whole partition.
    if (nand_erase(path.data(), 0, static_cast<uint32_t>(size)) < 0) {
        print_line("nand_erase failed!");
        return -1;
    }
    return nand_write_record(path.data(), in, record_size, ctl) < 0 ? -1 : 0;
}

// The control block alone into "/dev/misc", synced; the record's bytes are
// not touched.
int emmc_write_control(const bootloader_control &ctl)
{
    unique_fd misc(sys::open(emmc_misc, O_WRONLY | O_CLOEXEC));
    if (!misc.ok()) {
        emmc_failed("Can't open");
        return -1;
    }
    const held_signals held;
    if (sys::lseek(misc.get(), OTANOTE_CONTROL_OFFSET, SEEK_SET) != OTANOTE_CONTROL_OFFSET ||
        sys::write(misc.get(), &ctl, sizeof ctl) != static_cast<ssize_t>(sizeof ctl) || sys::fdsync(misc.get()) != 0) {
        emmc_failed("Failed writing");
        return -1;
    }
    return 0;
}

} // namespace

int check_emmc(void)
{
    if (emmc_marked()) {
        print_line("emmc device!");
        return 0;
    }
    print_line("nand device!");
    return -1;
}

// The medium is probed on every access rather than once per process: each
// access prints its own device line, and scripts count those lines. The
// media variants below take the lock themselves, as a caller may use them
// directly: within an edit they join the edit's exclusive lock; called on
// their own, a read shares the lock with other readers and a write has it
// alone.
int get_bootloader_message(struct bootloader_message *out)
{
    return check_emmc() == 0 ? emmc_get_bootloader_message(out) : nand_get_bootloader_message(out);
}

int set_bootloader_message(const struct bootloader_message *in)
{
    return check_emmc() == 0 ? emmc_set_bootloader_message(in) : nand_set_bootloader_message(in);
}

int emmc_get_bootloader_message(struct bootloader_message *out)
{
    const record_lock lock(true, lock_mode::shared);
    if (!lock.ok())
        return -1;
    unique_stream misc(sys::fopen(emmc_misc, "rb"));
    if (!misc.ok()) {
        emmc_failed("Can't open");
        return -1;
    }
    bootloader_message record{};
    if (sys::fread(&record, record_size, 1, misc.get()) != 1) {
        emmc_failed("Failed reading");
        return -1;
    }
    if (misc.close() != 0) {
        emmc_failed("Failed closing");
        return -1;
    }
    *out = record;
    return 0;
}

int emmc_set_bootloader_message(const struct bootloader_message *in)
{
    const record_lock lock(true, lock_mode::exclusive);
    if (!lock.ok())
        return -1;
    // Update in place: "/dev/misc" must already exist, and on an image file
    // the bytes past the record must survive.
    unique_stream misc(sys::fopen(emmc_misc, "r+b"));
    if (!misc.ok()) {
        emmc_failed("Can't open");
        return -1;
    }
    // The boot loader reads the record after a reboot that may follow at
    // once, so success means the bytes are on the device, not in a cache.
    // A Ctrl-C or a service stop waits until they are.
    {
        const held_signals held;
        if (sys::fwrite(in, record_size, 1, misc.get()) != 1 || sys::fsync(misc.get()) != 0) {
            emmc_failed("Failed writing");
            return -1;
        }
    }
    if (misc.close() != 0) {
        emmc_failed("Failed closing");
        return -1;
    }
    return 0;
}

int nand_get_bootloader_message(struct bootloader_message *out)
{
    const record_lock lock(false, lock_mode::shared);
    if (!lock.ok())
        return -1;
    path_buffer path{};
    if (misc_device(path) != 0)
        return -1;
    bootloader_message record{};
    if (nand_read(path.data(), 0, &record, record_size) < 0) {
        print_line("nand_read failed!");
        return -1;
    }
    *out = record;
    return 0;
}

int nand_set_bootloader_message(const struct bootloader_message *in) { return nand_store(in, nullptr, true); }

namespace otanote {

int read_misc(bool emmc, bootloader_message &out, bootloader_control &ctl)
{
    std::memset(&ctl, 0xFF, sizeof ctl);
    if (!emmc) {
        const record_lock lock(false, lock_mode::shared);
        if (!lock.ok())
            return -1;
        path_buffer path{};
        if (misc_device(path) != 0)
            return -1;
        bootloader_message record{};
        if (nand_read_misc(path.data(), &record, record_size, ctl) < 0) {
            print_line("nand_read failed!");
            return -1;
        }
        out = record;
        return 0;
    }
    const record_lock lock(true, lock_mode::shared);
    if (!lock.ok())
        return -1;
    unique_stream misc(sys::fopen(emmc_misc, "rb"));
    if (!misc.ok()) {
        emmc_failed("Can't open");
        return -1;
    }
    // The record and the block in the one read the record alone took: a
    // partition image that ends before the block holds none.
    // Not zeroed first: only the bytes the read filled are used.
    std::array<uint8_t, OTANOTE_CONTROL_OFFSET + sizeof ctl> area; // NOLINT(cppcoreguidelines-pro-type-member-init)
    const size_t got = sys::fread(area.data(), 1, area.size(), misc.get());
    if (got < record_size) {
        emmc_failed("Failed reading");
        return -1;
    }
    if (misc.close() != 0) {
        emmc_failed("Failed closing");
        return -1;
    }
    std::memcpy(&out, area.data(), record_size);
    if (got == area.size())
        std::memcpy(&ctl, area.data() + OTANOTE_CONTROL_OFFSET, sizeof ctl);
    return 0;
}

int read_record(bootloader_message &out, bool &emmc, bootloader_control &ctl)
{
    emmc = check_emmc() == 0;
    return read_misc(emmc, out, ctl);
}

int read_control(bool emmc, bootloader_control &out)
{
    std::memset(&out, 0xFF, sizeof out);
    if (!emmc) {
        path_buffer path{};
        const int num = get_mtd_num(misc_name);
        if (num < 0) {
            print_line("get misc mtd num failed!");
            return -1;
        }
        std::snprintf(path.data(), path.size(), "/dev/mtd%d", num);
        if (nand_read_control(path.data(), out) != 0) {
            print_line("nand read control block failed!");
            return -1;
        }
        return 0;
    }
    unique_fd misc(sys::open(emmc_misc, O_RDONLY | O_CLOEXEC));
    if (!misc.ok()) {
        emmc_failed("Can't open");
        return -1;
    }
    if (sys::lseek(misc.get(), OTANOTE_CONTROL_OFFSET, SEEK_SET) != OTANOTE_CONTROL_OFFSET) {
        emmc_failed("Failed reading");
        return -1;
    }
    // An image that ends before the block has none: nothing to carry or show.
    bootloader_control got{};
    const ssize_t n = sys::read(misc.get(), &got, sizeof got);
    if (n < 0) {
        emmc_failed("Failed reading");
        return -1;
    }
    if (n == static_cast<ssize_t>(sizeof got))
        out = got;
    return 0;
}

int store_record(const bootloader_message &rec, bool emmc, const bootloader_control *ctl, const bootloader_control *was)
{
    const bool emmc_now = check_emmc() == 0;
    // A block read from the other medium is not this one's.
    if (emmc_now != emmc)
        ctl = nullptr;
    if (!emmc_now)
        return nand_store(&rec, ctl, false);
    if (ctl != nullptr && (was == nullptr || std::memcmp(ctl, was, sizeof *ctl) != 0) && emmc_write_control(*ctl) != 0)
        return -1;
    return emmc_set_bootloader_message(&rec);
}

} // namespace otanote
