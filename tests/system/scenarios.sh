# The scenarios of the system tier, run by the guest on each architecture.
# Helpers (scenario, chip, table, seed, emmc, run, expect, medium, armed,
# cleaned, url) are in guest/lib.sh.  Each "run" is followed by its exact
# standard output, its exit status and the state of the medium.
#
# The default chip has 2 KiB pages and 128 KiB blocks; its mtd0 and mtd1 have
# 8 blocks each, and chip blocks 8 and 9 (the first two of mtd1) are bad.

U=http://10.0.0.1:8080/otaupdate/swupdate/software.swu

scenario "nand: read, write, read, clean, read on a fresh chip"
chip parts=8,8 badblocks=8,9
table misc boot system
seed erased
run read
expect 255 <<EOF
@mtd
nand device!
buff:/dev/mtd0
nand read find good block offset:0
get_bootloader_message url length is error!
get otapath failed!
EOF
medium unchanged
run write "$U"
expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd0
nand read find good block offset:0
nand device!
buff:/dev/mtd0
nand write find good block offset:0
EOF
armed "$U"
medium record
run read
expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd0
nand read find good block offset:0
get otapath :$U(${#U})
EOF
medium unchanged
run clean
expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd0
nand read find good block offset:0
nand device!
buff:/dev/mtd0
nand write find good block offset:0
EOF
cleaned
medium record
run read
expect 255 <<EOF
@mtd
nand device!
buff:/dev/mtd0
nand read find good block offset:0
get_bootloader_message url length is error!
get otapath failed!
EOF

scenario "nand: first two blocks bad, every other byte of the record carried through"
chip parts=8,8 badblocks=8,9
table boot misc system
seed pattern
run write "$U"
expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd1
Skipping bad block at 0x00000000
Skipping bad block at 0x00020000
nand read find good block offset:262144
nand device!
buff:/dev/mtd1
mtd: not erasing bad block at 0x00000000
mtd: not erasing bad block at 0x00020000
Skipping bad block at 0x00000000
Skipping bad block at 0x00020000
nand write find good block offset:262144
EOF
armed "$U"
medium record
run write http://a/b
expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd1
Skipping bad block at 0x00000000
Skipping bad block at 0x00020000
nand read find good block offset:262144
nand device!
buff:/dev/mtd1
mtd: not erasing bad block at 0x00000000
mtd: not erasing bad block at 0x00020000
Skipping bad block at 0x00000000
Skipping bad block at 0x00020000
nand write find good block offset:262144
EOF
armed http://a/b
medium record
run read
expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd1
Skipping bad block at 0x00000000
Skipping bad block at 0x00020000
nand read find good block offset:262144
get otapath :http://a/b(10)
EOF
run clean
expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd1
Skipping bad block at 0x00000000
Skipping bad block at 0x00020000
nand read find good block offset:262144
nand device!
buff:/dev/mtd1
mtd: not erasing bad block at 0x00000000
mtd: not erasing bad block at 0x00020000
Skipping bad block at 0x00000000
Skipping bad block at 0x00020000
nand write find good block offset:262144
EOF
cleaned
medium record

# A board that counts boots: "otanote-ab create" puts the A/B control block
# at byte 2048 of misc's first good block (with 2 KiB pages, in the page
# after the record's), and every later write of the record programs it back
# after the erase. The block's bytes are laid out here by hand, with the CRC
# from zlib.
scenario "nand: an A/B control block kept through a write, misc's first two blocks bad"
if [ -x /bin/otanote-ab ]; then
chip parts=8,8 badblocks=8,9
table boot misc system
real_cmdline
seed pattern
ab_block() {
    printf '\141\000\000\000\102\103\101\102\001\032\000\000\377\000\176\000'
    zeros 12
    printf '\002\267\073\274'
}
# The record and the block, each zero-padded to its page, the rest erased.
medium_with_block() {
    dump $SC/after
    [ -f /tmp/erased.$size ] || ones "$size" >/tmp/erased.$size
    cp /tmp/erased.$size $SC/want.img
    { cat $SC/model; zeros $((page - RECORD)); } | poke $SC/want.img $((good_block * block))
    { ab_block; zeros $((page - 32)); } | poke $SC/want.img $((good_block * block + 2048))
    cmp -s $SC/want.img $SC/after || differs "record and control block" $SC/want.img
}
misc_lines() {
    cat <<LINES
nand device!
buff:/dev/mtd1
Skipping bad block at 0x00000000
Skipping bad block at 0x00020000
nand read find good block offset:262144
LINES
}
write_lines() {
    cat <<LINES
nand device!
buff:/dev/mtd1
mtd: not erasing bad block at 0x00000000
mtd: not erasing bad block at 0x00020000
Skipping bad block at 0x00000000
Skipping bad block at 0x00020000
nand write find good block offset:262144
LINES
}
run_program otanote-ab create
expect 0 <<EOF
@mtd
$(misc_lines)
$(write_lines)
otanote-ab: control block in place
EOF
# bootinfo names the slot the block boots: a.
printf '_a' | poke $SC/model 864
printf '\000' | poke $SC/model 872
medium_with_block
run write "$U"
expect 0 <<EOF
@mtd
$(misc_lines)
$(write_lines)
EOF
armed "$U"
medium_with_block
run_program otanote-ab status
expect 0 <<EOF
@mtd
nand device!
control block: valid
slot a: priority 15, tries 7, successful 1, bootable 1
slot b: priority 14, tries 7, successful 0, bootable 1
$(misc_lines)
recovery: armed, 3 tries left
next slot: a
EOF
medium unchanged
run clean
expect 0 <<EOF
@mtd
$(misc_lines)
$(write_lines)
EOF
cleaned
medium_with_block
else
    fail "otanote-ab was not given to the guest"
fi

scenario "nand: every block of misc bad"
chip parts=8,2 badblocks=8,9
table boot misc system
run read
expect 255 <<EOF
@mtd
nand device!
buff:/dev/mtd1
Skipping bad block at 0x00000000
Skipping bad block at 0x00020000
not enough space in MTD devicenand read find good block offset:262144
offset(262144) over limit(262144)
nand_read failed!
get_bootloader_message failed!
get otapath failed!
EOF
medium unchanged

scenario "nand: the record is read from the first good block only"
chip parts=8,8 badblocks=8
table boot misc system
seed erased
# Records of our own in blocks 1 and 2: the one after the bad block counts.
for b in 1 2; do
    record pattern >$SC/model
    armed "http://192.0.2.$b/fw.swu"
    { cat $SC/model; zeros $((page - RECORD)); } >$SC/page
    dd if=$SC/page of="$dev" bs="$page" seek=$((b * block / page)) conv=notrunc 2>/dev/null || fail "seed block $b"
done
run read
expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd1
Skipping bad block at 0x00000000
nand read find good block offset:131072
get otapath :http://192.0.2.1/fw.swu(23)
EOF
medium unchanged

scenario "nand: no partition named exactly misc"
chip parts=8,8
table MISC misc2 system
seed pattern
for cmd in read clean "write $U"; do
    # shellcheck disable=SC2086
    run $cmd
    case $cmd in
        read) last_line="get otapath failed!" ;;
        clean) last_line="clean otapath failed!" ;;
        *) last_line="set otapath : write failed!" ;;
    esac
    expect 255 <<EOF
@mtd
nand device!
get misc mtd num failed!
get_bootloader_message failed!
$last_line
EOF
done

scenario "nand: no /proc/mtd"
chip parts=8,8
no_table
run read
expect 255 <<EOF
open /proc/mtd failed!
nand device!
get misc mtd num failed!
get_bootloader_message failed!
get otapath failed!
EOF

scenario "nand: 512-byte pages are refused before any access"
chip id_bytes=0x20,0x75 parts=8,8
table misc boot
seed erased
run write "$U"
expect 255 <<EOF
@mtd
nand device!
buff:/dev/mtd0
read of 1088 bytes does not fit a 512-byte page!
nand_read failed!
get_bootloader_message failed!
set otapath : write failed!
EOF
medium unchanged

scenario "nand: 4 KiB pages, record zero-padded to the page"
chip id_bytes=0x20,0xdc,0x00,0xa6 parts=4,4 badblocks=4
table boot misc
seed pattern
run write "$U"
expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd1
Skipping bad block at 0x00000000
nand read find good block offset:262144
nand device!
buff:/dev/mtd1
mtd: not erasing bad block at 0x00000000
Skipping bad block at 0x00000000
nand write find good block offset:262144
EOF
armed "$U"
medium record

# URL rules: write takes any URL that fits the 768-byte field; read accepts
# 1 to 255 bytes that begin with "http".
scenario "nand: URL length and prefix rules"
chip parts=8,8
table misc
seed pattern
for case in "255 0" "256 255 length" "768 255 length" "h 255 format" \
    "ftp://10.0.0.1/x 255 format" "HTTP://10.0.0.1/x 255 format" "https://10.0.0.1/x 0" \
    "http://10.0.0.1/%s%n%x%d%p 0" "httpx 0" "'' 255 length"; do
    set -- $case
    case $1 in
        "''") u= ;;
        [0-9]*) u=$(url "$1") ;;
        *) u=$1 ;;
    esac
    run write "$u"
    expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd0
nand read find good block offset:0
nand device!
buff:/dev/mtd0
nand write find good block offset:0
EOF
    armed "$u"
    medium record
    run read
    if [ "$2" = 0 ]; then
        expect 0 <<EOF
@mtd
nand device!
buff:/dev/mtd0
nand read find good block offset:0
get otapath :$u(${#u})
EOF
    else
        expect 255 <<EOF
@mtd
nand device!
buff:/dev/mtd0
nand read find good block offset:0
get_bootloader_message url $3 is error!
get otapath failed!
EOF
    fi
done

scenario "nand: a URL over 768 bytes is refused before any device is touched"
chip parts=8,8
table misc
seed pattern
run write "$(url 769)"
expect 255 <<EOF
@mtd
otapath is longer than 768 bytes!
set otapath : write failed!
EOF
medium unchanged

scenario "usage: wrong arguments touch nothing"
chip parts=8,8
table misc
seed pattern
run
expect 255 <<EOF
eg:otanote write http://192.168.1.100:8080/otaupdate/swupdate/software.swu
     otanote read
     otanote clean
EOF
run write a b
expect 255 <<EOF
eg:otanote write http://192.168.1.100:8080/otaupdate/swupdate/software.swu
     otanote read
     otanote clean
EOF
# The table is loaded before the command word is looked at.
for args in "read x" "READ" "write" "clean now" "Read"; do
    # shellcheck disable=SC2086
    run $args
    expect 255 <<EOF
@mtd
eg:otanote write http://192.168.1.100:8080/otaupdate/swupdate/software.swu
     otanote read
     otanote clean
EOF
    medium unchanged
done

scenario "emmc: write, read, clean on a block device; bytes past the record kept"
chip parts=8,8
table misc
emmc 8192
seed pattern
run write "$U"
expect 0 <<EOF
@mtd
emmc device!
emmc device!
EOF
armed "$U"
medium record
run read
expect 0 <<EOF
@mtd
emmc device!
get otapath :$U(${#U})
EOF
run clean
expect 0 <<EOF
@mtd
emmc device!
emmc device!
EOF
cleaned
medium record
run read
expect 255 <<EOF
@mtd
emmc device!
get_bootloader_message url length is error!
get otapath failed!
EOF

scenario "emmc: no /proc/mtd, /dev/misc a plain file"
emmc 4096 file
seed zero
run write "$U"
expect 0 <<EOF
open /proc/mtd failed!
emmc device!
emmc device!
EOF
armed "$U"
medium record

scenario "emmc: /dev/misc missing is reported, never created"
emmc 0
for cmd in read clean "write $U"; do
    # shellcheck disable=SC2086
    run $cmd
    case $cmd in
        read) last_line="get otapath failed!" ;;
        clean) last_line="clean otapath failed!" ;;
        *) last_line="set otapath : write failed!" ;;
    esac
    expect 255 <<EOF
open /proc/mtd failed!
emmc device!
Can't open /dev/misc
(No such file or directory)
get_bootloader_message failed!
$last_line
EOF
    medium absent
done

# A short read sets no error number of its own: the line shows whatever one
# was left before (ENOENT from "/proc/mtd" in the static ARM build, EAGAIN
# from the dynamic loader in the native one).
scenario "emmc: /dev/misc shorter than the record"
for kind in emmc file; do
    reset
    emmc 1024 $kind
    run write "$U"
    expect 255 <<EOF
open /proc/mtd failed!
emmc device!
Failed reading /dev/misc
(@errno)
get_bootloader_message failed!
set otapath : write failed!
EOF
    medium unchanged
done

# The A/B example (examples/ab_update.c) with the kernel's own command line,
# which names slot a as running: it makes slot b active.
scenario "slots: the A/B example on NAND, running slot a"
chip parts=8,8
table misc system_a system_b
real_cmdline
seed zero
run_program ab_update
expect 0 <<EOF
@mtd
nand device!
double system!
ab_update: running slot a, updating slot b
nand device!
device name : /dev/mtd2
ab_update: new system on /dev/mtd2
nand device!
buff:/dev/mtd0
nand read find good block offset:0
nand device!
buff:/dev/mtd0
nand write find good block offset:0
nand device!
buff:/dev/mtd0
nand read find good block offset:0
out->stage:
bootinfo.active_slot:1
bootinfo.bootctrl_suffix:_b
bootinfo.slot_info[0].bootable:0
bootinfo.slot_info[0].online:0
bootinfo.slot_info[1].bootable:0
bootinfo.slot_info[1].online:0
ab_update: slot b active, reboot to apply
EOF
# Only the slot fields: the switch goes through no recovery boot.
slot_b_active() {
    printf '_b' | poke $SC/model 864
    printf '\001' | poke $SC/model 872
}
slot_b_active
medium record

scenario "slots: the A/B example on eMMC; a single-slot device is left alone"
emmc 4096
real_cmdline
seed pattern
run_program ab_update
expect 1 <<EOF
open /proc/mtd failed!
emmc device!
single system!
ab_update: single-slot device, nothing to switch
EOF
medium unchanged
seed zero
mknod /dev/system_a b 7 200
run_program ab_update
rm -f /dev/system_a
expect 0 <<EOF
open /proc/mtd failed!
emmc device!
double system!
ab_update: running slot a, updating slot b
emmc device!
device name : /dev/system_b
ab_update: new system on /dev/system_b
emmc device!
emmc device!
emmc device!
out->stage:
bootinfo.active_slot:1
bootinfo.bootctrl_suffix:_b
bootinfo.slot_info[0].bootable:0
bootinfo.slot_info[0].online:0
bootinfo.slot_info[1].bootable:0
bootinfo.slot_info[1].online:0
ab_update: slot b active, reboot to apply
EOF
slot_b_active
medium record

# What the kernel's MTD layer does where otanote's unit tests simulate it;
# the probe's own lines (tests/system/probe/mtdfacts.c).  Block 2 of mtd1 is bad.
scenario "kernel: MTD answers on 2 KiB pages"
chip parts=8,8 badblocks=10
table boot misc
echo plain >$SC/plain
run_program mtdfacts /dev/mtd1 0x40000 $SC/plain
expect 0 <<EOF
fstat is a char device: 1
fstat size: 0
bad-block query, good block: 0
bad-block query, bad block: 1
bad-block query, inside a block: 0
bad-block query, at the end: -1 EINVAL
bad-block query, negative: -1 EINVAL
erase a bad block: -1 EIO
erase length 0: 0
erase start inside a block: -1 EINVAL
erase half a block: -1 EINVAL
erase past the end: -1 EINVAL
erase two blocks: 0
write a whole page: 2048
write 1088 bytes: -1 EINVAL
write 512 bytes at a page: 512
write 512 bytes inside a page: 512
write a page at a 1088-byte offset: -1 EINVAL
write two pages: 4096
read a bad block: 2048
bad block reads 0xFF: as expected
write a page into a bad block: 2048
read it back: 2048
bad block holds the page: as expected
write at the end: -1 ENOSPC
write across the end: 2048
write the first page again: 2048
read the twice-written page: 2048
ECC failures while reading it: 0
twice-written page holds the AND of both: as expected
twice-written page holds the second: different
read an erased page: 2048
erased page reads 0xFF: as expected
read part of a page: 100
read at an odd offset: 100
read at the end: 0
read across the end: 2048
seek past the end: -1 EINVAL
seek to the end: 1048576
erase then read 0xFF: 1
read-only open: MEMGETINFO: 0
read-only open: bad-block query: 0
read-only open: erase: -1 EPERM
write-only open: MEMGETINFO: 0
write-only open: read: -1 EBADF
MEMGETINFO on a plain file: -1 ENOTTY
fstat of a plain file is a char device: 0
EOF

# ---- several processes at once ----
#
# contend.sh runs WRITERS write loops with URLs of their own, two read loops
# and the A/B example switching slots, ROUNDS rounds each, all at once.  No
# command may fail, every read shows a URL that was written, and the record
# left is one writer's last URL with the slot fields of one whole switch,
# zero-padded to the page, everything else as it was: the misc lock keeps
# each read and each read-change-write of the record to itself.
WRITERS=3
ROUNDS=16
U0=http://10.0.0.9/ota/round0.swu

# contended direct: the same with direct_store's two threads writing through
# the store's media variant in the slot switcher's place, and checking each
# read of theirs whole; their last URLs count as writers' last, and the slot
# fields are carried through.
contended() {
    run write "$U0"
    [ "$status" = 0 ] || fail "first write: exit $status"
    dump $SC/seeded
    together /contend.sh $WRITERS $ROUNDS $U0 ${1:-}
    if [ -s $SC/contend/failures ]; then
        fail "$(grep -c '^[a-z]' $SC/contend/failures) commands failed, or read what nobody wrote:"
        head -24 $SC/contend/failures | sed 's/^/@@     /'
    fi
    if [ "${1:-}" = direct ]; then others="2 threads writing directly"; else others="1 slot switcher"; fi
    say "  $WRITERS writers, 2 readers, $others, $ROUNDS rounds each: $(wc -l <$SC/contend/reads) good reads of $((2 * ROUNDS))"

    run read
    url=$(sed -n 's/^get otapath :\(.*\)([0-9]*)$/\1/p' $SC/out)
    last_url=no
    w=1
    while [ $w -le $WRITERS ]; do
        [ "$url" = "http://10.0.0.$w/ota/round$ROUNDS.swu" ] && last_url=yes
        [ "${1:-}" = direct ] && [ "$url" = "http://10.0.1.$w/ota/round$((8 * ROUNDS)).swu" ] && [ $w -le 2 ] && last_url=yes
        w=$((w + 1))
    done
    [ $status = 0 ] && [ $last_url = yes ] || fail "the record left shows \"$url\" (exit $status), no writer's last URL"
    at=$(record_offset)
    dump $SC/after
    armed "$url"
    # The slot fields of whichever switch came last, whole: the suffix and
    # the active slot agree.
    [ "${1:-}" = direct ] || case $(byte_at $SC/after $((at + 865))) in
        98) printf '_b' | poke $SC/model 864 && printf '\001' | poke $SC/model 872 ;;
        *) printf '_a' | poke $SC/model 864 && printf '\000' | poke $SC/model 872 ;;
    esac
    cp $SC/seeded $SC/before
    last="the record left"
    medium record
}

scenario "together: writes, reads and slot switches on NAND"
chip parts=8,8
table misc system_a system_b
seed pattern
contended

scenario "together: writes, reads and slot switches on NAND, misc's first block bad"
chip parts=8,8 badblocks=0
table misc system_a system_b
seed pattern
contended

scenario "together: writes, reads and slot switches on eMMC"
emmc 8192
seed pattern
mknod /dev/system_a b 7 200
contended
rm -f /dev/system_a

scenario "together: writes and reads on NAND against a program writing through the media variant"
chip parts=8,8 badblocks=0
table misc system_a system_b
seed pattern
contended direct

scenario "together: writes and reads on eMMC against a program writing through the media variant"
emmc 8192
seed pattern
contended direct

# interrupt.sh stops a write with SIGTERM or SIGINT, in turn, at TRIALS
# times spread over the write's length on a 512-block misc, and reads after
# each: the old URL or the new one, never an erased record.
TRIALS=24

scenario "interrupted: SIGTERM and SIGINT across a write of a 512-block misc"
chip parts=512
table misc
seed erased
run write "$U0"
[ "$status" = 0 ] || fail "first write: exit $status"
together /interrupt.sh $TRIALS $U0
if [ -s $SC/interrupt/failures ]; then
    fail "reads after a stopped write failed:"
    head -16 $SC/interrupt/failures | sed 's/^/@@     /'
fi
say "  $(cat $SC/interrupt/tally)"
