// Boot-control edits of the bootloader message: arm or disarm the recovery
// boot without touching the URL, read and set the active slot, and print the
// boot-control fields. Each edit reads the whole record, changes its own
// bytes in a local copy and writes the whole record back.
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
    return edit_bootloader_message(
        [](bootloader_message &msg) { std::memcpy(msg.command, recovery_command, sizeof recovery_command); });
}

int clear_recovery_command(void)
{
    return edit_bootloader_message([](bootloader_message &msg) { std::memset(msg.command, 0, sizeof msg.command); });
}

int get_bootinfo_active_slot(int *slot)
{
    bootloader_message msg{};
    if (get_bootloader_message(&msg) != 0) {
        print_line("get_bootloader_message failed!");
        return -1;
    }
    *slot = msg.bootinfo.active_slot; // unsigned byte: 0 to 255
    return 0;
}

int set_active_slot(int slot)
{
    // Here slot 0 is "_a": this names the slot to boot, not the other one.
    return edit_bootloader_message([slot](bootloader_message &msg) {
        std::memcpy(msg.bootinfo.bootctrl_suffix, slot == 0 ? "_a" : "_b", 2); // no NUL
        msg.bootinfo.active_slot = static_cast<uint8_t>(slot);                 // low 8 bits
    });
}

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
