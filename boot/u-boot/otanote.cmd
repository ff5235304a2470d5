# otanote's U-Boot boot script (compiled: otanote.scr; usable as boot.scr).
#
# Reads the record at the start of the misc partition of the boot device and
# boots the recovery system when its command is "boot-recovery", else the
# active slot's kernel with slot_suffix=_a or _b added to bootargs, which is
# what the library's get_active_slot reads back from /proc/cmdline.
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
#   otanote_addr            memory for the record while it is read [${kernel_addr_r}]
# Kernel and initrd go to ${kernel_addr_r} and ${ramdisk_addr_r}.
# On raw NAND (otanote_devtype nand) misc is the partition of that name in
# ${mtdparts} (with ${mtdids}); otanote_devnum is not used, and
#   otanote_nand_size       bytes read from misc's first good block, whole pages [0x1000]
#   otanote_nand_boot       commands that load and boot ${otanote_part}, for "run" [none]
# U-Boot never writes NAND: otanote_misc_writable is 0 there.
#
# Nothing read from the record reaches the environment or the shell: the
# command is compared in memory, the slot byte likewise, and the URL is never
# read (the recovery system reads it from the record).

# Where the record's fields lie, in hex as U-Boot reads numbers. The build
# checks each of these lines against struct bootloader_message in
# include/otanote/otanote.h, so the layout is written down once.
setenv otanote_record_size 0x440 # sizeof record: the whole record, read at once
setenv otanote_command_at 0x0 # offsetof command: "boot-recovery" when armed
setenv otanote_command_size 0x20 # sizeof command: not NUL-terminated when full
setenv otanote_slot_at 0x368 # offsetof bootinfo.active_slot: 1 is slot b, anything else slot a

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

# What an unreadable record gives: a normal boot of slot a.
setenv otanote_mode normal
setenv otanote_slot _a
setenv otanote_read 0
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
    # Whole 512-byte blocks.
    setexpr otanote_blocks "${otanote_record_size}" + 0x1ff
    setexpr otanote_blocks "${otanote_blocks}" / 0x200
    setexpr otanote_read_size "${otanote_blocks}" * 0x200
    # "read" reads the interface's current device: select it first.
    # One line: U-Boot's shell ends a condition at a line's end, even after "&&".
    if "${otanote_use_devtype}" dev "${otanote_use_devnum}" && "${otanote_use_devtype}" read "${otanote_use_addr}" "${otanote_misc_start}" "${otanote_blocks}"; then
        setenv otanote_read 1
    else
        echo "otanote: cannot read partition ${otanote_use_misc} of ${otanote_use_devtype} ${otanote_use_devnum}: normal boot, slot a"
    fi
else
    echo "otanote: no partition ${otanote_use_misc} on ${otanote_use_devtype} ${otanote_use_devnum}: normal boot, slot a"
fi
if test "${otanote_read}" = 1; then
    # The command is copied behind the bytes read into a zeroed buffer one
    # byte longer than the field, so that the string comparison ends
    # inside it even when the field has no NUL.
    setexpr otanote_command "${otanote_use_addr}" + "${otanote_read_size}"
    setexpr otanote_length "${otanote_command_size}" + 1
    mw.b "${otanote_command}" 0 "${otanote_length}"
    setexpr otanote_field "${otanote_use_addr}" + "${otanote_command_at}"
    cp.b "${otanote_field}" "${otanote_command}" "${otanote_command_size}"
    if itest.s "*${otanote_command}" == boot-recovery; then setenv otanote_mode recovery; fi
    setexpr otanote_field "${otanote_use_addr}" + "${otanote_slot_at}"
    if itest.b "*${otanote_field}" == 1; then setenv otanote_slot _b; fi
fi

if test "${otanote_mode}" = recovery; then
    setenv otanote_part "${otanote_use_recovery}"
else
    setenv otanote_part "${otanote_use_boot}${otanote_slot}"
    if test -n "${bootargs}"; then
        setenv bootargs "${bootargs} slot_suffix=${otanote_slot}"
    else
        setenv bootargs "slot_suffix=${otanote_slot}"
    fi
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
    # says how to load and boot one.
    if test -n "${otanote_nand_boot}"; then
        run otanote_nand_boot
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
        "${otanote_use_bootcmd}" "${kernel_addr_r}" "${otanote_initrd_arg}" "${otanote_fdt_arg}"
    fi
fi
echo "otanote: could not boot ${otanote_part} on ${otanote_use_devtype} ${otanote_use_devnum}"
