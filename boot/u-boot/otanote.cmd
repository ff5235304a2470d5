# otanote's U-Boot boot script (compiled: otanote.scr; usable as boot.scr).
#
# Reads the start of the misc partition of the boot device: the record, and
# the A/B control block at byte 2048 when there is one. Boots the recovery
# system when the record's command is "boot-recovery", else a slot's kernel
# with slot_suffix=_a or _b at the front of bootargs, which is what the
# library's get_active_slot reads back from /proc/cmdline.
# Without a control block the slot is the record's bootinfo.active_slot, and
# nothing is written. With one, the script counts boots as U-Boot's own
# ab_select does: the bootable slot of highest priority boots, one try is
# taken from it while it is not marked successful, and with no bootable slot
# the recovery boots; an armed recovery takes one recovery try per boot, and
# with none left the slot boots instead. A try taken is written back: the
# one 512-byte block of misc that holds the control block, nothing else.
# doc/boot-loader.md has the rules, and the one for a block with a bad CRC.
# Before it loads anything it sets otanote_mode (recovery or normal) and
# otanote_slot (_a or _b), for boards that wrap it.
#
# A board may set, before sourcing it (defaults in brackets):
#   otanote_devtype, otanote_devnum  the device [${devtype} ${devnum}, as distro boot sets them];
#                           otanote_devtype nand: misc is an MTD partition on raw NAND (below)
#   otanote_misc            partition holding the record [misc]
#   otanote_recovery_part   partition of the recovery system [recovery]
#   otanote_boot_part       partition of a slot, before its suffix [boot: boot_a, boot_b]
#   otanote_kernel          kernel file [vmlinuz]
#   otanote_initrd          initrd file, "-" for none [initrd.img]
#   otanote_fdt             device tree file, loaded at ${fdt_addr_r} [none: ${fdtcontroladdr}]
#   otanote_bootcmd         bootz or booti [booti when ${cpu} is armv8, else bootz]
#   otanote_addr            memory for the start of misc while it is read [${kernel_addr_r}]
# Kernel and initrd go to ${kernel_addr_r} and ${ramdisk_addr_r}.
# On raw NAND (otanote_devtype nand) misc is the partition of that name in
# ${mtdparts} (with ${mtdids}); otanote_devnum is not used, and
#   otanote_nand_size       bytes read from misc's first good block, whole pages [0x1000]
#   otanote_nand_boot       commands that load and boot ${otanote_part}, for "run" [none]
# U-Boot never writes NAND: otanote_misc_writable is 0 there.
#
# Nothing read from misc reaches the environment as text or the shell: the
# command is compared in memory, bytes are read as numbers with setexpr.b,
# and the URL is never read (the recovery system reads it from the record).

# ---- 1. Layout -----------------------------------------------------------------
# Where the record's fields lie, in hex as U-Boot reads numbers. The build
# checks each of these lines against struct bootloader_message in
# include/otanote/otanote.h, so the layout is written down once.
setenv otanote_record_size 0x440 # sizeof record: it ends well before the control block, and the two are read at once
setenv otanote_command_at 0x0 # offsetof command: "boot-recovery" when armed
setenv otanote_command_size 0x20 # sizeof command: not NUL-terminated when full
setenv otanote_slot_at 0x368 # offsetof bootinfo.active_slot: 1 is slot b, anything else slot a
# The A/B control block, outside the record: 32 bytes at byte 2048 of misc,
# in its 512-byte block 4, which no record write reaches. The build checks
# these lines against struct bootloader_control and the header's constants
# in the same way ("value" lines against the constant named).
setenv otanote_ab_at 0x800 # value OTANOTE_CONTROL_OFFSET: misc byte 2048, in block 4
setenv otanote_ab_size 0x20 # sizeof control: read with the record
setenv otanote_ab_suffix_at 0x0 # offsetof control slot_suffix: "a" or "b", NUL-padded, 4 bytes
setenv otanote_ab_magic_at 0x4 # offsetof control magic: little-endian
setenv otanote_ab_version_at 0x8 # offsetof control version: the format's version
setenv otanote_ab_counts_at 0x9 # offsetof control nb_slot_recovery: slots, and recovery tries left
setenv otanote_ab_slots_at 0xc # offsetof control slot_info: slot a, then b; byte 1 of each holds the corrupted bit
setenv otanote_ab_slot_size 0x2 # sizeof control slot_info[0]: one slot
setenv otanote_ab_crc_at 0x1c # offsetof control crc32_le: CRC-32 of the bytes before it, little-endian
setenv otanote_ab_magic 0x42414342 # value OTANOTE_CONTROL_MAGIC: bytes 42 43 41 42
setenv otanote_ab_version 0x1 # value OTANOTE_CONTROL_VERSION: a higher one is not read
setenv otanote_ab_slots 0x2 # value OTANOTE_CONTROL_SLOTS: a block for more or fewer is not read
setenv otanote_ab_slots_mask 0x7 # value OTANOTE_CONTROL_NB_SLOT_MASK: the number of slots in nb_slot_recovery
setenv otanote_ab_recovery_mask 0x38 # value OTANOTE_CONTROL_RECOVERY_MASK: recovery tries in nb_slot_recovery
setenv otanote_ab_recovery_one 0x8 # value 1u << OTANOTE_CONTROL_RECOVERY_SHIFT: one recovery try
setenv otanote_ab_priority_mask 0xf # value OTANOTE_SLOT_PRIORITY_MASK: priority in a slot's byte 0
setenv otanote_ab_tries_mask 0x70 # value OTANOTE_SLOT_TRIES_MASK: tries left in a slot's byte 0
setenv otanote_ab_tries_one 0x10 # value 1u << OTANOTE_SLOT_TRIES_SHIFT: one try
setenv otanote_ab_successful 0x80 # value OTANOTE_SLOT_SUCCESSFUL: in a slot's byte 0
setenv otanote_ab_corrupted 0x1 # value OTANOTE_SLOT_CORRUPTED: in a slot's byte 1
setenv otanote_ab_priority_max 0xf # value OTANOTE_PRIORITY_MAX: a rebuilt block's first slot
setenv otanote_ab_tries_full 0x7 # value OTANOTE_SLOT_TRIES_FULL: a rebuilt block's slots
setenv otanote_ab_recovery_tries 0x3 # value OTANOTE_RECOVERY_TRIES_DEFAULT: a rebuilt block's recovery
# Scratch memory behind what is read (at most a 4 KiB NAND page): the
# command's copy at +0, the CRC that crc32 stores (big-endian) at +0x40.
setenv otanote_scratch_gap 0x10000

# ---- 2. The board's settings ------------------------------------------------------
# The board's settings, else the defaults, in working variables, so that the
# settings themselves stay as the board left them.
setenv otanote_use_devtype "${devtype}"
if test -n "${otanote_devtype}"; then setenv otanote_use_devtype "${otanote_devtype}"; fi
setenv otanote_use_devnum "${devnum}"
if test -n "${otanote_devnum}"; then setenv otanote_use_devnum "${otanote_devnum}"; fi
setenv otanote_use_misc misc
if test -n "${otanote_misc}"; then setenv otanote_use_misc "${otanote_misc}"; fi
setenv otanote_use_recovery recovery
if test -n "${otanote_recovery_part}"; then setenv otanote_use_recovery "${otanote_recovery_part}"; fi
setenv otanote_use_boot boot
if test -n "${otanote_boot_part}"; then setenv otanote_use_boot "${otanote_boot_part}"; fi
setenv otanote_use_kernel vmlinuz
if test -n "${otanote_kernel}"; then setenv otanote_use_kernel "${otanote_kernel}"; fi
setenv otanote_use_initrd initrd.img
if test -n "${otanote_initrd}"; then setenv otanote_use_initrd "${otanote_initrd}"; fi
setenv otanote_use_bootcmd bootz
if test "${cpu}" = armv8; then setenv otanote_use_bootcmd booti; fi
if test -n "${otanote_bootcmd}"; then setenv otanote_use_bootcmd "${otanote_bootcmd}"; fi
setenv otanote_use_addr "${kernel_addr_r}"
if test -n "${otanote_addr}"; then setenv otanote_use_addr "${otanote_addr}"; fi

# ---- 3. Read misc into memory, then decide ------------------------------------
# 3a. The read. Misc from its start through the control block goes to
# ${otanote_use_addr}: otanote_read is 1 when it is there, and
# otanote_misc_writable is 1 when the control block's 512-byte block may be
# written back (a block device: eMMC, virtio, SD...).
setenv otanote_read 0
setenv otanote_misc_writable 0
if test "${otanote_use_devtype}" = nand; then
    # Raw NAND: misc is the MTD partition named ${otanote_use_misc} in
    # ${mtdparts}, and the record lies where the Linux side writes it, at the
    # start of the partition's first good block. "nand read" with the
    # partition's name skips bad blocks from the partition's start, stops at
    # its end, corrects what ECC can and fails on what it cannot. ("mtd read"
    # fails on a corrected bit flip, and may never return when every block
    # of misc is bad.) Whole pages: 0x1000 bytes are 8, 2 or 1 pages of 512
    # bytes, 2 or 4 KiB, up to and past the A/B control block at 0x800.
    # U-Boot never writes NAND: each write would erase a whole block, which a
    # power cut turns into a lost URL, and on every boot would wear the chip.
    setenv otanote_misc_writable 0
    setenv otanote_read_size 0x1000
    if test -n "${otanote_nand_size}"; then setenv otanote_read_size "${otanote_nand_size}"; fi
    if nand read "${otanote_use_addr}" "${otanote_use_misc}" "${otanote_read_size}"; then
        setenv otanote_read 1
    else
        echo "otanote: cannot read ${otanote_use_misc} on nand (no mtdparts entry, no good block or an uncorrectable ECC error): normal boot, slot a"
    fi
elif part start "${otanote_use_devtype}" "${otanote_use_devnum}" "${otanote_use_misc}" otanote_misc_start; then
    # Whole 512-byte blocks: 5.
    setexpr otanote_blocks "${otanote_ab_at}" + "${otanote_ab_size}"
    setexpr otanote_blocks "${otanote_blocks}" + 0x1ff
    setexpr otanote_blocks "${otanote_blocks}" / 0x200
    # "read" reads the interface's current device: select it first.
    # One line: U-Boot's shell ends a condition at a line's end, even after "&&".
    if "${otanote_use_devtype}" dev "${otanote_use_devnum}" && "${otanote_use_devtype}" read "${otanote_use_addr}" "${otanote_misc_start}" "${otanote_blocks}"; then
        setenv otanote_read 1
        setenv otanote_misc_writable 1
    else
        echo "otanote: cannot read partition ${otanote_use_misc} of ${otanote_use_devtype} ${otanote_use_devnum}: normal boot, slot a"
    fi
else
    echo "otanote: no partition ${otanote_use_misc} on ${otanote_use_devtype} ${otanote_use_devnum}: normal boot, slot a"
fi
setexpr otanote_scratch "${otanote_use_addr}" + "${otanote_scratch_gap}"
setexpr otanote_crc "${otanote_scratch}" + 0x40

# 3b. The record: recovery or normal, and the slot of bootinfo.active_slot.
# What an unreadable record gives: a normal boot of slot a.
setenv otanote_mode normal
setenv otanote_slot _a
if test "${otanote_read}" = 1; then
    # The command is copied into a zeroed buffer one byte longer than the
    # field, so that the string comparison ends inside it even when the
    # field has no NUL.
    setexpr otanote_length "${otanote_command_size}" + 1
    mw.b "${otanote_scratch}" 0 "${otanote_length}"
    setexpr otanote_field "${otanote_use_addr}" + "${otanote_command_at}"
    cp.b "${otanote_field}" "${otanote_scratch}" "${otanote_command_size}"
    if itest.s "*${otanote_scratch}" == boot-recovery; then setenv otanote_mode recovery; fi
    setexpr otanote_field "${otanote_use_addr}" + "${otanote_slot_at}"
    if itest.b "*${otanote_field}" == 1; then setenv otanote_slot _b; fi
fi

# 3c. The control block. It is there when its magic is, and valid when its
# CRC is right too, its version is 1 or less and it counts 2 slots; any other
# block is left alone and the record decides, as without one. A block with
# the magic but a bad CRC is rebuilt from the record: the slot of
# bootinfo.active_slot first, the other after it, both on trial, so that a
# slot that booted before stays bootable (doc/boot-loader.md).
setenv otanote_ab none
setenv otanote_ab_write 0
setexpr otanote_ab_addr "${otanote_use_addr}" + "${otanote_ab_at}"
if test "${otanote_read}" = 1; then
    # The magic, a byte at a time from its low byte: the order it is stored in.
    setenv otanote_ab magic
    setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_magic_at}"
    setenv otanote_value "${otanote_ab_magic}"
    for otanote_i in 0 1 2 3; do
        setexpr otanote_want "${otanote_value}" "&" 0xff
        if itest.b "*${otanote_field}" != "${otanote_want}"; then setenv otanote_ab none; fi
        setexpr otanote_value "${otanote_value}" / 0x100
        setexpr otanote_field "${otanote_field}" + 1
    done
fi
if test "${otanote_ab}" = magic; then
    # crc32 stores the CRC big-endian; the block holds it little-endian.
    crc32 "${otanote_ab_addr}" "${otanote_ab_crc_at}" "${otanote_crc}"
    setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_crc_at}"
    setexpr otanote_p "${otanote_crc}" + 3
    setenv otanote_ab valid
    for otanote_i in 0 1 2 3; do
        setexpr.b otanote_want "*${otanote_p}"
        if itest.b "*${otanote_field}" != "${otanote_want}"; then setenv otanote_ab badcrc; fi
        setexpr otanote_field "${otanote_field}" + 1
        setexpr otanote_p "${otanote_p}" - 1
    done
fi
if test "${otanote_ab}" = valid; then
    setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_version_at}"
    setexpr.b otanote_version "*${otanote_field}"
    setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_counts_at}"
    setexpr.b otanote_count "*${otanote_field}"
    setexpr otanote_count "${otanote_count}" "&" "${otanote_ab_slots_mask}"
    if itest "${otanote_version}" -gt "${otanote_ab_version}" || itest "${otanote_count}" != "${otanote_ab_slots}"; then
        echo "otanote: control block of version 0x${otanote_version} for ${otanote_count} slots: not read"
        setenv otanote_ab none
    fi
fi
if test "${otanote_ab}" = badcrc; then
    # Both slots bootable with full tries, neither successful; the record's
    # slot at the highest priority, the other one below it; the recovery's
    # default tries. Nothing else is kept: which byte went bad is unknown.
    mw.b "${otanote_ab_addr}" 0 "${otanote_ab_size}"
    setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_magic_at}"
    setenv otanote_value "${otanote_ab_magic}"
    for otanote_i in 0 1 2 3; do
        setexpr otanote_want "${otanote_value}" "&" 0xff
        mw.b "${otanote_field}" "${otanote_want}"
        setexpr otanote_value "${otanote_value}" / 0x100
        setexpr otanote_field "${otanote_field}" + 1
    done
    setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_version_at}"
    mw.b "${otanote_field}" "${otanote_ab_version}"
    setexpr otanote_value "${otanote_ab_recovery_tries}" * "${otanote_ab_recovery_one}"
    setexpr otanote_value "${otanote_value}" + "${otanote_ab_slots}"
    setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_counts_at}"
    mw.b "${otanote_field}" "${otanote_value}"
    setexpr otanote_value "${otanote_ab_tries_full}" * "${otanote_ab_tries_one}"
    setexpr otanote_value "${otanote_value}" + "${otanote_ab_priority_max}"
    setexpr otanote_want "${otanote_value}" - 1
    setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_slots_at}"
    setexpr otanote_p "${otanote_field}" + "${otanote_ab_slot_size}"
    if test "${otanote_slot}" = _b; then
        mw.b "${otanote_field}" "${otanote_want}"
        mw.b "${otanote_p}" "${otanote_value}"
    else
        mw.b "${otanote_field}" "${otanote_value}"
        mw.b "${otanote_p}" "${otanote_want}"
    fi
    echo "otanote: control block with a bad CRC: rebuilt, slot ${otanote_slot} first (bootinfo.active_slot), both slots on trial"
    setenv otanote_ab valid
    setenv otanote_ab_write 1
fi
if test "${otanote_ab}" = valid; then
    # The best bootable slot, as ab_select ranks them: a slot is bootable
    # when it is not corrupted and has tries left, whatever its priority;
    # the higher priority wins, then the successful one, then the one with
    # more tries, then slot a. The ranking as one number:
    # priority * 16 + successful * 8 + tries.
    setenv otanote_best none
    setenv otanote_best_rank 0
    setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_slots_at}"
    for otanote_i in _a _b; do
        setexpr.b otanote_meta "*${otanote_field}"
        setexpr otanote_p "${otanote_field}" + 1
        setexpr.b otanote_corrupt "*${otanote_p}"
        setexpr otanote_corrupt "${otanote_corrupt}" "&" "${otanote_ab_corrupted}"
        setexpr otanote_tries "${otanote_meta}" "&" "${otanote_ab_tries_mask}"
        setexpr otanote_tries "${otanote_tries}" / "${otanote_ab_tries_one}"
        setexpr otanote_rank "${otanote_meta}" "&" "${otanote_ab_priority_mask}"
        setexpr otanote_rank "${otanote_rank}" * 0x10
        setexpr otanote_value "${otanote_meta}" "&" "${otanote_ab_successful}"
        if itest "${otanote_value}" != 0; then setexpr otanote_rank "${otanote_rank}" + 8; fi
        setexpr otanote_rank "${otanote_rank}" + "${otanote_tries}"
        if itest "${otanote_corrupt}" == 0 && itest "${otanote_tries}" != 0; then
            if test "${otanote_best}" = none || itest "${otanote_rank}" -gt "${otanote_best_rank}"; then
                setenv otanote_best "${otanote_i}"
                setenv otanote_best_rank "${otanote_rank}"
                setenv otanote_best_field "${otanote_field}"
            fi
        fi
        setexpr otanote_field "${otanote_field}" + "${otanote_ab_slot_size}"
    done
    if test "${otanote_best}" != none; then setenv otanote_slot "${otanote_best}"; fi

    # An armed recovery takes one recovery try; with none left the slot
    # boots, and the record stays armed: arming it again gives the
    # recovery its tries back.
    if test "${otanote_mode}" = recovery; then
        setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_counts_at}"
        setexpr.b otanote_value "*${otanote_field}"
        setexpr otanote_tries "${otanote_value}" "&" "${otanote_ab_recovery_mask}"
        setexpr otanote_tries "${otanote_tries}" / "${otanote_ab_recovery_one}"
        if itest "${otanote_tries}" != 0; then
            setexpr otanote_value "${otanote_value}" - "${otanote_ab_recovery_one}"
            mw.b "${otanote_field}" "${otanote_value}"
            setenv otanote_ab_write 1
            setexpr otanote_tries "${otanote_tries}" - 1
            echo "otanote: recovery try, ${otanote_tries} left"
        elif test "${otanote_best}" != none; then
            echo "otanote: no recovery tries left: normal boot of slot ${otanote_best}; the record stays armed"
            setenv otanote_mode normal
        else
            echo "otanote: no recovery tries left, and no bootable slot: recovery boot"
        fi
    fi

    # A normal boot: the best slot, one try taken while it is not marked
    # successful, and its suffix stored as ab_select stores it ("a" or "b",
    # NUL-padded); no bootable slot boots the recovery.
    if test "${otanote_mode}" = normal; then
        if test "${otanote_best}" = none; then
            echo "otanote: no bootable slot: recovery boot"
            setenv otanote_mode recovery
        else
            setexpr.b otanote_meta "*${otanote_best_field}"
            setexpr otanote_value "${otanote_meta}" "&" "${otanote_ab_successful}"
            if itest "${otanote_value}" == 0; then
                setexpr otanote_meta "${otanote_meta}" - "${otanote_ab_tries_one}"
                mw.b "${otanote_best_field}" "${otanote_meta}"
                setenv otanote_ab_write 1
                setexpr otanote_tries "${otanote_meta}" "&" "${otanote_ab_tries_mask}"
                setexpr otanote_tries "${otanote_tries}" / "${otanote_ab_tries_one}"
                echo "otanote: trial boot of slot ${otanote_best}, ${otanote_tries} tries left"
            fi
            setenv otanote_want 0x61
            if test "${otanote_best}" = _b; then setenv otanote_want 0x62; fi
            setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_suffix_at}"
            for otanote_i in 0 1 2 3; do
                if itest.b "*${otanote_field}" != "${otanote_want}"; then
                    mw.b "${otanote_field}" "${otanote_want}"
                    setenv otanote_ab_write 1
                fi
                setenv otanote_want 0
                setexpr otanote_field "${otanote_field}" + 1
            done
        fi
    fi

    # The write: the CRC, then the one 512-byte block holding the block.
    if test "${otanote_ab_write}" = 1; then
        if test "${otanote_misc_writable}" = 1; then
            crc32 "${otanote_ab_addr}" "${otanote_ab_crc_at}" "${otanote_crc}"
            setexpr otanote_field "${otanote_ab_addr}" + "${otanote_ab_crc_at}"
            setexpr otanote_p "${otanote_crc}" + 3
            for otanote_i in 0 1 2 3; do
                cp.b "${otanote_p}" "${otanote_field}" 1
                setexpr otanote_field "${otanote_field}" + 1
                setexpr otanote_p "${otanote_p}" - 1
            done
            setexpr otanote_block "${otanote_ab_at}" / 0x200
            setexpr otanote_p "${otanote_block}" * 0x200
            setexpr otanote_p "${otanote_use_addr}" + "${otanote_p}"
            setexpr otanote_block "${otanote_misc_start}" + "${otanote_block}"
            if "${otanote_use_devtype}" write "${otanote_p}" "${otanote_block}" 1; then
                echo "otanote: control block written"
            else
                echo "otanote: cannot write the control block to ${otanote_use_misc} of ${otanote_use_devtype} ${otanote_use_devnum}: this try is not counted"
            fi
        else
            echo "otanote: misc is not written from here: this try is not counted"
        fi
    fi
fi

# ---- 4. Boot -------------------------------------------------------------------
if test "${otanote_mode}" = recovery; then
    setenv otanote_part "${otanote_use_recovery}"
else
    setenv otanote_part "${otanote_use_boot}${otanote_slot}"
fi
echo "otanote: ${otanote_mode} boot, slot ${otanote_slot}, from ${otanote_part} on ${otanote_use_devtype} ${otanote_use_devnum}"

# The partition by its number, not "DEVNUM#NAME": load also hands its device
# to U-Boot's EFI code when the file is a PE image (a kernel with an EFI
# stub), which knows no "#NAME" and prints an error line on every boot.
# "part number" sets the number in hex ("0x3"), as load reads it.
setenv otanote_from
if test "${otanote_use_devtype}" = nand; then
    # Raw NAND has no file system that "load" reads: the kernels lie in UBI
    # volumes or raw partitions, as the board lays them out, and the board
    # says how to load and boot one. bootargs as for the boot command below.
    if test -n "${otanote_nand_boot}"; then
        setenv otanote_board_bootargs "${bootargs}"
        if test "${otanote_mode}" = normal; then
            if test -n "${bootargs}"; then
                setenv bootargs "slot_suffix=${otanote_slot} ${bootargs}"
            else
                setenv bootargs "slot_suffix=${otanote_slot}"
            fi
        fi
        run otanote_nand_boot
        if test -n "${otanote_board_bootargs}"; then
            setenv bootargs "${otanote_board_bootargs}"
        else
            setenv bootargs
        fi
    else
        echo "otanote: no otanote_nand_boot to boot ${otanote_part} on nand"
    fi
elif part number "${otanote_use_devtype}" "${otanote_use_devnum}" "${otanote_part}" otanote_number; then
    setenv otanote_from "${otanote_use_devnum}:${otanote_number}"
else
    echo "otanote: no partition ${otanote_part} on ${otanote_use_devtype} ${otanote_use_devnum}"
fi
setenv otanote_initrd_arg -
setenv otanote_fdt_arg "${fdtcontroladdr}"
# (U-Boot's shell ends a condition at a line's end, even after "&&".)
if test -n "${otanote_from}" && load "${otanote_use_devtype}" "${otanote_from}" "${kernel_addr_r}" "${otanote_use_kernel}"; then
    setenv otanote_loaded 1
    if test "${otanote_use_initrd}" != -; then
        if load "${otanote_use_devtype}" "${otanote_from}" "${ramdisk_addr_r}" "${otanote_use_initrd}"; then
            setenv otanote_initrd_arg "${ramdisk_addr_r}:${filesize}"
        else
            setenv otanote_loaded
        fi
    fi
    if test -n "${otanote_fdt}"; then
        if load "${otanote_use_devtype}" "${otanote_from}" "${fdt_addr_r}" "${otanote_fdt}"; then
            setenv otanote_fdt_arg "${fdt_addr_r}"
        else
            setenv otanote_loaded
        fi
    fi
    if test -n "${otanote_loaded}"; then
        # bootargs changes only here, and is put back if the boot command
        # returns, so that whatever boots next (distro boot's next target,
        # or this script again) starts from the board's own. slot_suffix
        # goes first: the kernel may cut a long command line, and the
        # library reads the first slot_suffix in its first 1024 bytes.
        setenv otanote_board_bootargs "${bootargs}"
        if test "${otanote_mode}" = normal; then
            if test -n "${bootargs}"; then
                setenv bootargs "slot_suffix=${otanote_slot} ${bootargs}"
            else
                setenv bootargs "slot_suffix=${otanote_slot}"
            fi
        fi
        "${otanote_use_bootcmd}" "${kernel_addr_r}" "${otanote_initrd_arg}" "${otanote_fdt_arg}"
        if test -n "${otanote_board_bootargs}"; then
            setenv bootargs "${otanote_board_bootargs}"
        else
            setenv bootargs
        fi
    fi
fi
echo "otanote: could not boot ${otanote_part} on ${otanote_use_devtype} ${otanote_use_devnum}"
