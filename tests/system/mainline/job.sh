# eMMC on a mainline kernel, inside the guest (busybox sh): Debian's kernel,
# which has no /proc/inand, with the kernel's own /proc; Debian's udev, with
# Debian's rules and otanote's, names the partitions of a GPT disk (a loop
# device over /disk.img, laid out by tests/system/mainline/run); otanote and
# ab_update built with OTANOTE_EMMC_MARKER=/dev/misc work through those
# names, and the default build (otanote.default) takes the NAND path.
. /lib.sh # say, fail, finish, summary, pattern, zeros, poke

URL=http://10.0.0.1:8080/ota/software.swu
PART=65536 # bytes of each partition; partition N starts at (2048 + (N-1)*128) sectors
part_at() { echo $(((2048 + ($1 - 1) * 128) * 512)); }
MISC_AT=$(part_at 1)

begin() {
    finish
    name=$1
    good=1
    started=$(uptime_cs)
}

# run PROGRAM ARG...: its output in /tmp/out, its status in $status.
run() {
    last="$*"
    "$@" >/tmp/out 2>/tmp/err
    status=$?
}

# expect STATUS: the last command's status, and its output exactly as given
# on standard input.
expect() {
    cat >/tmp/want
    [ "$status" = "$1" ] || fail "$last: exit status $status, want $1"
    if ! cmp -s /tmp/want /tmp/out; then
        fail "$last: output differs (- want, + got):"
        diff /tmp/want /tmp/out | sed 's/^/@@     /'
    fi
    [ ! -s /tmp/err ] || { fail "$last: wrote to standard error:"; sed 's/^/@@     /' /tmp/err; }
}

# disk_is FILE: the whole disk reads as FILE.
disk_is() {
    dd if="$loop" of=/tmp/disk.now bs=65536 2>/dev/null
    cmp -s "$1" /tmp/disk.now && return 0
    fail "$last: disk differs; first differing bytes (offset, want, got in octal):"
    cmp -l "$1" /tmp/disk.now 2>&1 | head -8 | sed 's/^/@@     /'
}

say "kernel $(uname -r) $(uname -m), $(cat /udev.version)"

begin "no /proc/inand on Debian's kernel"
[ ! -e /proc/inand ] || fail "/proc/inand exists"

begin "udev links misc and the slot partitions, and nothing else"
mkdir -p /run && mount -t tmpfs run /run
modprobe loop
systemd-udevd --daemon --resolve-names=never 2>/tmp/udevd.err || fail "systemd-udevd did not start"
loop=$(losetup -f)
losetup -P "$loop" /disk.img || fail "losetup -P $loop /disk.img"
udevadm settle --timeout=60 || fail "udevadm settle"
# NAME:PARTITION for each link the rule must make.
for want in misc:1 boot_a:2 boot_b:3 system_a:4 system_b:5; do
    n=${want%:*}
    got=$(readlink -f "/dev/$n")
    [ -L "/dev/$n" ] && [ "$got" = "${loop}p${want#*:}" ] || fail "/dev/$n is '$got', want a link to ${loop}p${want#*:}"
done
# No other link in /dev leads to the disk: partitions that are neither misc
# nor a slot's get no name there, nor do the words of a name with a blank
# ("foo bar_a"), whatever udev makes of it.
for l in /dev/*; do
    [ -L "$l" ] || continue
    case $(readlink -f "$l") in "$loop"p*) ;; *) continue ;; esac
    case ${l#/dev/} in misc | boot_a | boot_b | system_a | system_b) ;; *) fail "$l -> $(readlink "$l")" ;; esac
done
# Debian's own rules ran beside it.
[ -L /dev/disk/by-partlabel/root ] || fail "no /dev/disk/by-partlabel/root from Debian's rules"

cp /disk.img /tmp/disk.before
disk_is /tmp/disk.before

begin "the default build takes this eMMC for NAND"
run otanote.default read
expect 255 <<'OUT'
open /proc/mtd failed!
nand device!
get misc mtd num failed!
get_bootloader_message failed!
get otapath failed!
OUT
disk_is /tmp/disk.before

begin "the /dev/misc build writes, reads and cleans the record"
run otanote write "$URL"
expect 0 <<'OUT'
open /proc/mtd failed!
emmc device!
emmc device!
OUT
# "boot-recovery" and its terminator over the command field (the rest of the
# field carried through), the URL zero-padded over its field; every other
# byte of the disk as before.
cp /tmp/disk.before /tmp/disk.want
{ printf 'boot-recovery'; zeros 1; } | poke /tmp/disk.want "$MISC_AT"
{ printf '%s' "$URL"; zeros $((768 - ${#URL})); } | poke /tmp/disk.want $((MISC_AT + 64))
disk_is /tmp/disk.want

run otanote read
expect 0 <<OUT
open /proc/mtd failed!
emmc device!
get otapath :$URL(${#URL})
OUT
disk_is /tmp/disk.want

run otanote clean
expect 0 <<'OUT'
open /proc/mtd failed!
emmc device!
emmc device!
OUT
zeros 32 | poke /tmp/disk.want "$MISC_AT"
zeros 768 | poke /tmp/disk.want $((MISC_AT + 64))
disk_is /tmp/disk.want
cp /tmp/disk.want /tmp/disk.before

begin "the slot helpers find slot b's boot partition by its link"
pattern 4096 3 >/tmp/boot.img
run ab_update boot /tmp/boot.img
grep -qx "ab_update: new boot on /dev/boot_b" /tmp/out || fail "ab_update did not name /dev/boot_b: $(cat /tmp/out)"
grep -qx "bootinfo.active_slot:1" /tmp/out || fail "ab_update did not make slot b active: $(cat /tmp/out)"
[ "$status" = 0 ] || fail "ab_update: exit status $status"
# The image at the start of boot_b; of the record, only the boot-control
# field (32 bytes at 864) may change.
dd if="$loop" of=/tmp/disk.now bs=65536 2>/dev/null
cp /tmp/disk.before /tmp/disk.want
poke /tmp/disk.want "$(part_at 3)" </tmp/boot.img
dd if=/tmp/disk.now bs=1 skip=$((MISC_AT + 864)) count=32 2>/dev/null | poke /tmp/disk.want $((MISC_AT + 864))
disk_is /tmp/disk.want

summary
