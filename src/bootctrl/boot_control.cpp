// Boot counting and rollback over the A/B control block: the "this boot was
// good" mark, the slot to try next, a slot given up, the questions a board
// asks, and the block's creation on a board that opts in.
#include "bootctrl/control.h"
#include "bootctrl/slot_number.h"
#include "common/out.h"
#include "message/control_store.h"
#include "message/edit.h"
#include "message/guard.h"
#include "otanote/otanote.h"

using namespace otanote;

namespace {

int no_valid_block()
{
    print_line("no valid A/B control block in misc!");
    return -1;
}

// A change of a valid block's slots, change(bootloader_control &): without
// one it is refused with its line, and a run that changes no byte writes
// nothing.
template <typename Change>
int edit_valid_block(Change change)
{
    return edit_misc(
        [&change](misc_copy &m) {
            if (!m.valid)
                return no_valid_block();
            change(m.control);
            return 0;
        },
        unchanged::skipped);
}

// The block of misc, under the shared lock, after the device line. 0 or -1
// after the line.
int read_block(bootloader_control &ctl)
{
    const bool emmc = check_emmc() == 0;
    const record_lock lock(emmc, lock_mode::shared);
    if (!lock.ok() || read_control(emmc, ctl) != 0) {
        print_line("read control block failed!");
        return -1;
    }
    return 0;
}

// The decoded state of slot in a valid stored block: 0, or -1 after the line.
int stored_slot(int slot, control::slot_state &state, bool &counted)
{
    if (!slot_number_ok(slot))
        return -1;
    bootloader_control ctl{};
    if (read_block(ctl) != 0)
        return -1;
    if (control::classify(ctl) != control::kind::valid)
        return no_valid_block();
    state = control::slot(ctl, static_cast<unsigned>(slot));
    // The boot loader looks at no slot past the count the block gives.
    counted = static_cast<unsigned>(slot) < control::slot_count(ctl);
    return 0;
}

} // namespace

int get_boot_control(struct bootloader_control *out)
{
    bootloader_control ctl{};
    if (read_block(ctl) != 0)
        return -1;
    *out = ctl;
    return control::classify(ctl) == control::kind::valid ? 1 : 0;
}

int create_boot_control(void)
{
    return edit_misc(
        [](misc_copy &m) {
            if (m.valid) {
                print_line("A/B control block already in misc, left as it is");
                return 0;
            }
            if (control::classify(m.control) == control::kind::corrupt)
                print_line("corrupt A/B control block in misc replaced");
            // The slot the boot script boots from this record today.
            m.control = control::fresh(m.record.bootinfo.active_slot == 1 ? 1 : 0);
            return 0;
        },
        unchanged::skipped);
}

int get_recovery_tries(int *tries)
{
    bootloader_control ctl{};
    if (read_block(ctl) != 0)
        return -1;
    if (control::classify(ctl) != control::kind::valid)
        return no_valid_block();
    *tries = static_cast<int>(control::recovery_tries(ctl));
    return 0;
}

int mark_boot_successful(void)
{
    int slot = -1;
    if (get_slot_from_cmdline(&slot) != 0) {
        print_line("get running slot failed!");
        return -1;
    }
    return edit_valid_block(
        [slot](bootloader_control &c) { control::mark_successful(c, static_cast<unsigned>(slot)); });
}

int set_slot_as_unbootable(int slot)
{
    if (!slot_number_ok(slot))
        return -1;
    return edit_valid_block(
        [slot](bootloader_control &c) { control::make_unbootable(c, static_cast<unsigned>(slot)); });
}

int is_slot_bootable(int slot)
{
    control::slot_state s;
    bool counted = false;
    if (stored_slot(slot, s, counted) != 0)
        return -1;
    return counted && s.bootable() ? 1 : 0;
}

int is_slot_marked_successful(int slot)
{
    control::slot_state s;
    bool counted = false;
    if (stored_slot(slot, s, counted) != 0)
        return -1;
    return s.successful ? 1 : 0;
}
