// A/B slots: which slot runs (from "/proc/cmdline"), whether the device has
// two, and where a partition of the other slot lives. These helpers only
// read; the one thing they write is the caller's buffer of
// get_slot_device_name, and only on success.
#include "otanote/otanote.h"
#include "common/handles.h"
#include "common/out.h"
#include "sys/sys.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

using namespace otanote;

namespace {

constexpr const char *proc_cmdline = "/proc/cmdline";
constexpr const char *emmc_slot_a_system = "/dev/system_a";
constexpr const char *nand_slot_a_system = "system_a";
constexpr std::string_view slot_key = "slot_suffix";
constexpr size_t value_at = slot_key.size() + 1; // the key and one separator
constexpr size_t value_max = 2;

using name_buffer = std::array<char, 128>;

// The suffix of the slot other than slot (0 = a): naming helpers only ever
// name the partitions that an update writes.
const char *other_suffix(int slot) { return slot == 0 ? "_b" : "_a"; }

// "%s%s" of base and suffix in the zeroed name buffer; false when it would
// not fit, in which case nothing was written past the buffer.
bool slot_name(name_buffer &buf, const char *base, const char *suffix)
{
    buf = {};
    const int n = std::snprintf(buf.data(), buf.size(), "%s%s", base, suffix);
    return n >= 0 && static_cast<size_t>(n) < buf.size();
}

// MTD number of base+suffix, or -1 after "get %s mtd num failed!". A name
// too long for the name buffer can match no partition (table names have at
// most 63 characters) and is refused with the same line, printed from the
// caller's text rather than from a cut copy.
int slot_mtd_num(const char *base, const char *suffix)
{
    name_buffer name;
    if (!slot_name(name, base, suffix)) {
        print_fmt("get %s%s mtd num failed!\n", base, suffix);
        return -1;
    }
    const int num = get_mtd_num(name.data());
    if (num < 0) {
        print_fmt("get %s mtd num failed!\n", name.data());
        return -1;
    }
    return num;
}

} // namespace

int get_slot_from_cmdline(int *slot)
{
    std::array<char, 1024> buf{};
    ssize_t got;
    {
        unique_fd fd(sys::open(proc_cmdline, O_RDONLY));
        if (!fd.ok()) {
            print_line("open cmdline failed!");
            return -1;
        }
        got = sys::read(fd.get(), buf.data(), buf.size());
        if (got < 0) {
            print_line("read cmdline failed!");
            return -1; // closed on the way out, after the line
        }
    }

    // The text is what was read, up to a NUL if one came: a full buffer has
    // no terminator, so nothing below looks past the bytes read.
    // (No substr: its range check would pull in libstdc++'s throw helpers.)
    const std::string_view text(buf.data(), strnlen(buf.data(), static_cast<size_t>(got)));
    const size_t at = text.find(slot_key);
    if (at == std::string_view::npos) {
        print_line("can not get slot from cmdline!");
        return -1;
    }
    // At most two characters from 12 after the occurrence, none past the text.
    const size_t from = std::min(at + value_at, text.size());
    const std::string_view value(text.data() + from, std::min(value_max, text.size() - from));
    *slot = value == "_a" ? 0 : 1;
    return 0;
}

int get_active_slot(int *slot) { return get_slot_from_cmdline(slot); }

int check_dual_system(void)
{
    bool dual;
    if (check_emmc() == 0)
        dual = sys::access(emmc_slot_a_system, F_OK) == 0;
    else
        dual = get_mtd_num(nand_slot_a_system) >= 0;
    print_line(dual ? "double system!" : "single system!");
    return dual ? 0 : -1;
}

int dual_system_on_slot_a(void)
{
    if (check_dual_system() != 0)
        return 0;
    int slot = -1;
    if (get_active_slot(&slot) < 0)
        return 0;
    return slot == 0 ? 1 : 0;
}

int get_slot_device_name(const char *name, int slot, char *out, size_t out_size)
{
    const char *suffix = other_suffix(slot);
    // The path is measured first and written only when it fits whole, so a
    // refused call leaves the caller's buffer exactly as it was.
    int need;
    int num = -1;
    const bool emmc = check_emmc() == 0;
    if (emmc) {
        need = std::snprintf(nullptr, 0, "/dev/%s%s", name, suffix);
    } else {
        num = slot_mtd_num(name, suffix);
        if (num < 0)
            return -1;
        need = std::snprintf(nullptr, 0, "/dev/mtd%d", num);
    }
    if (need < 0 || static_cast<size_t>(need) >= out_size) {
        print_fmt("device name needs %d bytes, buffer has %zu!\n", need + 1, out_size);
        return -1;
    }
    if (emmc)
        std::snprintf(out, out_size, "/dev/%s%s", name, suffix);
    else
        std::snprintf(out, out_size, "/dev/mtd%d", num);
    print_fmt("device name : %s\n", out);
    return 0;
}

int get_slot_mtd_num(const char *name)
{
    int slot = -1;
    if (get_active_slot(&slot) != 0) {
        print_line("get active slot failed!");
        return -1;
    }
    return slot_mtd_num(name, other_suffix(slot));
}
