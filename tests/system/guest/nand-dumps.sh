# The Linux side of the boot script's NAND proof (tests/system/uboot/nand):
# otanote and the A/B example write misc on a nandsim chip, and the whole
# chip goes to the host raw, page and OOB, bad blocks kept (rawdump), gzip'd
# and in base64 between "@@dump NAME begin" and "@@dump NAME end" lines.
#
# The chips are shrunk to 16 blocks: 2 of "spl", 4 of misc, 4 of system_a, 4
# of system_b and 2 more, by chip blocks 0-1, 2-5, 6-9, 10-13 and 14-15.
# nandsim marks a block bad as the kernel does, with a marker in its OOB.
. /lib.sh
echo "@@ kernel $(uname -r) $(uname -m)"

# 128 MiB chips: with a larger one, overridesize leaves every block bad.
NAND_2K=0x20,0xa1,0x00,0x15   # 2 KiB pages, 64-byte OOB, 128 KiB blocks
NAND_4K=0x2c,0xf1,0x90,0xa6   # 4 KiB pages, 128-byte OOB, 256 KiB blocks
U=http://10.0.0.1:8080/otaupdate/swupdate/software.swu

# nandchip ID [nandsim parameters]: 16 blocks, laid out as above.
nandchip() {
    id=$1
    shift
    chip id_bytes="$id" overridesize=4 parts=2,4,4,4 "$@"
}

# ok PROGRAM ARG...: run it with our /proc; it must succeed.
ok() {
    run_program "$@"
    [ "$status" = 0 ] || { fail "$*: exit status $status"; sed 's/^/@@     /' "$SC/out"; }
}

# send: the whole chip, its partitions in order, as this scenario left it.
send() {
    set --
    n=0
    while [ -e /dev/mtd$n ]; do
        set -- "$@" /dev/mtd$n
        n=$((n + 1))
    done
    rawdump "$@" >"$SC/chip" || { fail "rawdump $*"; return; }
    echo "@@dump $name begin"
    gzip -9 <"$SC/chip" | base64 | sed 's/^/@@= /'
    echo "@@dump $name end"
}

scenario armed
nandchip $NAND_2K
table spl misc system_a system_b
ok otanote write "$U"
send

scenario cleaned
nandchip $NAND_2K
table spl misc system_a system_b
ok otanote write "$U"
ok otanote clean
send

scenario slot_b
nandchip $NAND_2K
table spl misc system_a system_b
real_cmdline
ok otanote clean
ok ab_update
send

scenario armed_b
nandchip $NAND_2K
table spl misc system_a system_b
real_cmdline
ok otanote write "$U"
ok ab_update
send

scenario bad2
nandchip $NAND_2K badblocks=2,3
table spl misc system_a system_b
real_cmdline
ok otanote write "$U"
ok ab_update
send

# Every block of misc bad, and the first of system_a: behind them, in
# system_a's first good block, an armed record naming slot b, written by
# otanote through a table that calls system_a "misc". A reader that runs past
# misc's end finds it.
scenario allbad
nandchip $NAND_2K badblocks=2,3,4,5,6
table spl system_a misc system_b
real_cmdline
ok otanote write "$U"
ok ab_update
table spl misc system_a system_b
run read
[ "$status" = 255 ] || fail "otanote read found a record in misc: status $status"
send

# An A/B control block that makes slot b active, on trial (ctlslot).
scenario control_b
nandchip $NAND_2K
table spl misc system_a system_b
ok otanote clean
ok ctlslot
send

scenario page4k
nandchip $NAND_4K
table spl misc system_a system_b
real_cmdline
ok otanote write "$U"
ok ab_update
send
summary
