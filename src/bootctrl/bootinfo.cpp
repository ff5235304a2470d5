// Boot-control edits of the bootloader message: arm or disarm the recovery
// boot without touching the URL, read and set the active slot, and print the
// boot-control fields. Each edit reads the whole record, changes its own
// bytes in a local copy and writes the whole record back.
#include "bootctrl/slot_number.h"
#include "message/edit.h"
#include "otanote/otanote.h"
#include "common/out.h"

#include <cstring>

using namespace otanote;

namespace {

// A text field up to its first NUL, never past its end.
template <size_t N>
int text_len(const char (&field)[N])
{
    return static_cast<int>(strnlen(field, N));
}

} // namespace

int set_recovery_command(void)
{
    return edit_misc([](misc_copy &m) {
        rearm(m);
        return 0;
    });
}

int clear_recovery_command(void)
{
    return edit_bootloader_message([](bootloader_message &msg) { std::memset(msg.command, 0, sizeof msg.command); });
}

int get_bootinfo_active_slot(int *slot)
{
    // One lock over the record and the block, on the medium the device
    // line names.
    const bool emmc = check_emmc() == 0;
    const record_lock lock(emmc, lock_mode::shared);
    bootloader_message msg{};
    bootloader_control ctl{};
    if (!lock.ok() || read_misc(emmc, msg, ctl) != 0) {
        print_line("get_bootloader_message failed!");
        return -1;
    }
    // A valid block decides which slot boots next; the boot loader may have
    // moved on from what bootinfo last said (a trial that ran out of tries).
    const int next = control::next_slot(ctl);
    *slot = next == 0 || next == 1 ? next : msg.bootinfo.active_slot; // unsigned byte: 0 to 255
    return 0;
}

int set_active_slot(int slot)
{
    // A slot the record cannot name is refused: stored, its byte and its
    // suffix would tell the readers different slots.
    if (!slot_number_ok(slot))
        return -1;
    // Here slot 0 is "_a": this names the slot to boot, not the other one.
    return edit_misc([slot](misc_copy &m) {
        name_active_slot(m.record, static_cast<unsigned>(slot));
        if (m.valid)
            control::activate(m.control, static_cast<unsigned>(slot));
        return 0;
    });
}

int set_active_boot_slot(int slot) { return set_active_slot(slot); }

void dump_bootinfo(const struct bootloader_message *msg)
{
    const bootinfo &info = msg->bootinfo;
    print_fmt("out->stage:%.*s\n", text_len(msg->stage), msg->stage);
    print_fmt("bootinfo.active_slot:%d\n", info.active_slot);
    print_fmt("bootinfo.bootctrl_suffix:%.*s\n", text_len(info.bootctrl_suffix), info.bootctrl_suffix);
    print_fmt("bootinfo.slot_info[0].bootable:%d\n", info.slot_info[0].bootable);
    print_fmt("bootinfo.slot_info[0].online:%d\n", info.slot_info[0].online);
    print_fmt("bootinfo.slot_info[1].bootable:%d\n", info.slot_info[1].bootable);
    print_fmt("bootinfo.slot_info[1].online:%d\n", info.slot_info[1].online);
}
