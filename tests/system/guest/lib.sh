# Helpers for scenarios run inside the test guest (busybox sh).
#
# A scenario sets up a medium (a nandsim chip with a partition table of our
# own, or a loop device as /dev/misc), runs otanote with a private /proc, and
# checks the exact output, the exit status and the bytes on the medium.
#
# Words used below: the "model" is the record we expect on the medium, kept
# as a 1088-byte file and changed by the scenario as it expects the tool to
# change it; the "snapshot" is the medium as it was before the last command.

RECORD=1088
URL_FIELD=64
URL_SIZE=768
SC=/sc
NANDSIM_2K=0x20,0xaa,0x00,0x15   # 256 MiB, 2 KiB pages, 128 KiB blocks

passed=0
failed=0
name=
good=1

# ---- results ----

say() { echo "@@ $*"; }

fail() {
    good=0
    say "  $name: $*"
}

uptime_cs() { read -r up _ </proc/uptime; echo "${up%.*}${up#*.}"; }

scenario() {
    finish
    name=$1
    good=1
    started=$(uptime_cs)
    reset
}

finish() {
    [ -n "$name" ] || return 0
    took=$(($(uptime_cs) - started))
    took=$((took / 100)).$((took / 10 % 10))s
    if [ $good = 1 ]; then
        passed=$((passed + 1))
        say "PASS $name ($took)"
    else
        failed=$((failed + 1))
        say "FAIL $name ($took)"
    fi
    name=
}

summary() {
    finish
    say "$passed passed, $failed failed"
}

# ---- bytes ----

# LEN bytes of a pattern that holds neither 0x00 nor 0xFF, so that a byte
# zeroed or erased by mistake always shows.
pattern() {
    awk -v n="$1" -v s="${2:-0}" 'BEGIN { for (i = 0; i < n; i++) printf "%c", (i * 7 + s) % 254 + 1 }'
}
zeros() { head -c "$1" /dev/zero; }
ones() { head -c "$1" /dev/zero | tr '\0' '\377'; }

# poke FILE OFFSET: copy standard input over FILE at OFFSET.
poke() { dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null; }
# clear FILE OFFSET LEN: zero LEN bytes at OFFSET.
clear() { zeros "$3" | poke "$1" "$2"; }

# record KIND: a whole record, erased (as a fresh NAND page reads), zero or
# pattern.
record() {
    case $1 in
        erased) ones $RECORD ;;
        zero) zeros $RECORD ;;
        pattern) pattern $RECORD 3 ;;
    esac
}

# The two edits of the OTA path commands, applied to the model.
armed() {
    printf 'boot-recovery\0' | poke $SC/model 0
    clear $SC/model $URL_FIELD $URL_SIZE
    printf '%s' "$1" | poke $SC/model $URL_FIELD
}
cleaned() {
    clear $SC/model 0 32
    clear $SC/model $URL_FIELD $URL_SIZE
}

# url LEN: an http URL of exactly LEN bytes.
url() { printf 'http://%s' "$(head -c $(($1 - 7)) /dev/zero | tr '\0' x)"; }

# ---- the world a scenario starts from ----

reset() {
    rmmod nandsim 2>/dev/null
    losetup -D 2>/dev/null || for l in /dev/loop[0-9]*; do losetup -d "$l" 2>/dev/null; done
    rm -rf $SC /dev/misc
    mkdir -p $SC/proc
    medium=none
    listing=
    misc=
}

# chip [nandsim parameters]: a fresh simulated NAND chip.  Without id_bytes
# it has 2 KiB pages.
chip() {
    case " $* " in
        *" id_bytes="*) ;;
        *) set -- id_bytes=$NANDSIM_2K "$@" ;;
    esac
    modprobe nandsim "$@" || fail "modprobe nandsim $*"
    bad_chip_blocks=$(echo " $* " | sed -n 's/.* badblocks=\([0-9,]*\) .*/\1/p' | tr , ' ')
}

# table NAME...: a "/proc/mtd" naming mtd0, mtd1, ... in order; "-" leaves
# an entry out.  The kernel's names cannot be changed, so the tool reads
# this file in place of the kernel's while it still opens the real /dev/mtdN.
table() {
    medium=nand
    n=0
    echo 'dev:    size   erasesize  name' >$SC/proc/mtd
    for label in "$@"; do
        if [ "$label" != - ]; then
            printf 'mtd%d: %08x %08x "%s"\n' $n "$(cat /sys/class/mtd/mtd$n/size)" \
                "$(cat /sys/class/mtd/mtd$n/erasesize)" "$label" >>$SC/proc/mtd
            listing="$listing$(printf 'mtd%d  <------------>   %s' $n "$label")
"
            [ "$label" = misc ] && misc=$n
        fi
        n=$((n + 1))
    done
    [ -n "$misc" ] || return 0
    dev=/dev/mtd$misc
    size=$(cat /sys/class/mtd/mtd$misc/size)
    block=$(cat /sys/class/mtd/mtd$misc/erasesize)
    page=$(cat /sys/class/mtd/mtd$misc/writesize)
    first=$(($(cat /sys/class/mtd/mtd$misc/offset) / block))
    bad=
    for b in $bad_chip_blocks; do
        [ "$b" -ge $first ] && [ "$b" -lt $((first + size / block)) ] && bad="$bad $((b - first))"
    done
    good_block=0
    while echo " $bad " | grep -q " $good_block "; do good_block=$((good_block + 1)); done
}

# no_table: a device without "/proc/mtd".
no_table() { rm -f $SC/proc/mtd; }

# seed KIND: put a record of KIND, padded with pattern bytes, in the first
# page of every good block of the misc partition, and pattern bytes in the
# last page of each, so that a write that fails to erase them shows.
seed() {
    record "$1" >$SC/model
    case $medium in
        nand)
            [ "$1" = erased ] && return 0
            { cat $SC/model; pattern $((page - RECORD)) 5; } >$SC/page
            pattern "$page" 9 >$SC/tail
            b=0
            while [ $b -lt $((size / block)) ]; do
                if ! echo " $bad " | grep -q " $b "; then
                    dd if=$SC/page of="$dev" bs="$page" seek=$((b * block / page)) conv=notrunc 2>/dev/null ||
                        fail "seed page of block $b"
                    dd if=$SC/tail of="$dev" bs="$page" seek=$(((b + 1) * block / page - 1)) conv=notrunc 2>/dev/null ||
                        fail "seed last page of block $b"
                fi
                b=$((b + 1))
            done
            ;;
        emmc | file)
            { cat $SC/model; pattern $((misc_size - RECORD)) 11; } |
                dd of=/dev/misc bs=512 conv=notrunc 2>/dev/null || fail "seed /dev/misc"
            ;;
    esac
}

# emmc SIZE [file]: an eMMC device ("/proc/inand" present) whose /dev/misc
# is a loop block device over SIZE bytes, or with "file" a plain file.
# SIZE 0 leaves /dev/misc out.
emmc() {
    medium=${2:-emmc}
    misc_size=$1
    touch $SC/proc/inand
    modprobe loop
    [ "$1" -gt 0 ] || { medium=none; return 0; }
    pattern "$1" 11 >$SC/misc.img
    head -c $RECORD $SC/misc.img >$SC/model
    if [ $medium = file ]; then
        ln -s $SC/misc.img /dev/misc
    else
        loop=$(losetup -f)
        losetup "$loop" $SC/misc.img || fail "losetup $loop"
        mknod /dev/misc b 7 "${loop#/dev/loop}"
    fi
}

# The kernel's command line, for the slot helpers.
real_cmdline() { cat /proc/cmdline >$SC/proc/cmdline; }

# ---- running and checking ----

# dump FILE: the whole medium as it reads now.
dump() {
    case $medium in
        nand) dd if="$dev" of="$1" bs="$block" 2>/dev/null || fail "reading $dev" ;;
        emmc | file) dd if=/dev/misc of="$1" bs=512 2>/dev/null || fail "reading /dev/misc" ;;
        none) : >"$1" ;;
    esac
}

# run ARG...: otanote with our /proc in place of the kernel's.
run() { run_program otanote "$@"; }

run_program() {
    dump $SC/before
    last="$*"
    unshare -m sh -c 'mount -o bind /sc/proc /proc && exec "$@"' sh "$@" >$SC/out 2>$SC/err
    status=$?
}

# expect STATUS: the last command's exit status, and its standard output
# exactly as given on standard input, where a line "@mtd" stands for the
# lines the tool prints for our "/proc/mtd" and "(@errno)" for any error text.
expect() {
    while IFS= read -r l; do
        if [ "$l" = @mtd ]; then printf '%s' "$listing"; else printf '%s\n' "$l"; fi
    done >$SC/want.in
    # "(@errno)" stands for the system's text of an error number that the
    # tool does not choose: any non-empty text in parentheses.
    awk -v out=$SC/out '{ if ((getline got <out) <= 0) got = "" }
         $0 == "(@errno)" && got ~ /^\(.+\)$/ { print got; next }
         { print }' $SC/want.in >$SC/want
    [ "$status" = "$1" ] || fail "$last: exit status $status, want $1"
    if ! cmp -s $SC/want $SC/out; then
        fail "$last: output differs (- want, + got):"
        diff $SC/want $SC/out | sed 's/^/@@     /'
    fi
    if [ -s $SC/err ]; then
        fail "$last: wrote to standard error:"
        sed 's/^/@@     /' $SC/err
    fi
}

# medium STATE: the bytes on the medium after the last command.
#   record     the model in the first page of the first good block, padded
#              with zeros to the page, and every other byte erased (NAND);
#              the model in the first 1088 bytes and the rest as before
#              (eMMC)
#   unchanged  every byte as before the command
#   absent     no /dev/misc
medium() {
    case $1 in
        unchanged)
            dump $SC/after
            cmp -s $SC/before $SC/after || differs "$1" $SC/before
            ;;
        absent)
            [ ! -e /dev/misc ] && [ ! -L /dev/misc ] || fail "$last: /dev/misc exists"
            ;;
        record)
            dump $SC/after
            case $medium in
                nand)
                    # An erased partition image, made once per size.
                    [ -f /tmp/erased.$size ] || ones "$size" >/tmp/erased.$size
                    cp /tmp/erased.$size $SC/want.img
                    { cat $SC/model; zeros $((page - RECORD)); } | poke $SC/want.img $((good_block * block))
                    ;;
                *)
                    cp $SC/before $SC/want.img
                    poke $SC/want.img 0 <$SC/model
                    ;;
            esac
            cmp -s $SC/want.img $SC/after || differs "$1" $SC/want.img
            ;;
    esac
}

differs() {
    fail "$last: medium not $1; first differing bytes (offset, want, got in octal):"
    cmp -l "$2" $SC/after 2>&1 | head -8 | sed 's/^/@@     /'
}

# ---- several processes at once ----

# together SCRIPT ARG...: the shell script SCRIPT with our /proc, so that
# every process it starts reads the same files; the kernel's own /proc
# stays at /sc/kproc for the script's clock.
together() {
    mkdir -p $SC/kproc
    unshare -m sh -c 'mount -t proc proc /sc/kproc && mount -o bind /sc/proc /proc && exec sh "$@"' sh "$@"
}

# byte_at FILE OFFSET: one byte of FILE as a decimal number.
byte_at() { dd if="$1" bs=1 skip="$2" count=1 2>/dev/null | od -An -tu1 | tr -d ' '; }

# Where the record starts on the medium.
record_offset() { if [ $medium = nand ]; then echo $((good_block * block)); else echo 0; fi; }
