// The bootloader message on either medium: "/dev/misc" on eMMC, the MTD
// partition "misc" on raw NAND. Every access moves the whole record.
#include "otanote/otanote.h"
#include "common/handles.h"
#include "common/out.h"
#include "message/guard.h"
#include "sys/sys.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

int nand_set_bootloader_message(const struct bootloader_message *in)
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
    // From the first erase the old record is gone until the page program
    // lands: a signal that would end the process there waits for the program.
    const held_signals held;
    // A NAND page takes a program only once after an erase, and the record
    // may move to another block as blocks go bad: clear the whole partition.
    if (nand_erase(path.data(), 0, static_cast<uint32_t>(size)) < 0) {
        print_line("nand_erase failed!");
        return -1;
    }
    return nand_write(path.data(), 0, in, record_size) < 0 ? -1 : 0;
}
