#!/bin/bash
# Runs a program under valgrind memcheck and fails on any memory error, any
# leak, and any descriptor that the program opened and left open.
#   valgrind.sh VALGRIND tool OTANOTE   the tool on this host: usage, and the
#                                       commands with no misc partition
#   valgrind.sh VALGRIND kept DRIVER    the in-process driver: at exit only
#                                       the partition names are still held
#   valgrind.sh VALGRIND run PROGRAM    any program, e.g. a test binary
# Exits 77 (skipped) when valgrind is missing, or when this machine looks
# like a device whose misc partition the tool would really write.
set -u
valgrind=$1 mode=$2 program=$3
skip=77

if [ -z "$valgrind" ] || ! command -v "$valgrind" >/dev/null; then
    echo "valgrind not found: skipped"
    exit $skip
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# vg NAME EXPECTED_STATUS ARGS...: runs under memcheck, output in $work/NAME.out.
vg() {
    local name=$1 want=$2
    shift 2
    local log=$work/$name.log before=$failures
    "$valgrind" -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --track-fds=yes --log-file="$log" "$@" >"$work/$name.out" 2>&1 </dev/null
    local got=$?
    [ "$got" = "$want" ] || fail "$name: exit status $got, want $want"
    # With -q, memcheck logs only what is wrong, and the descriptors still
    # open at exit; those inherited from this script are not the program's.
    local opened
    opened=$(awk '/Open (file descriptor|AF_[A-Z0-9]* socket) [0-9]+/ { fd = $0; getline
                  if ($0 !~ /inherited from parent/) print fd }' "$log")
    [ -z "$opened" ] || fail "$name: descriptor left open: $opened"
    if grep -qE 'Invalid|uninitialised|definitely lost|indirectly lost|Mismatched' "$log"; then
        fail "$name: memcheck found errors"
    fi
    if [ "$failures" != "$before" ]; then
        cat "$log" "$work/$name.out"
    fi
}

# expect_tail NAME LINE...: the last lines of NAME's output.
expect_tail() {
    local name=$1
    shift
    local want
    want=$(printf '%s\n' "$@")
    local got
    got=$(tail -n $# "$work/$name.out")
    [ "$got" = "$want" ] || fail "$name: output ends with
$got
want
$want"
}

case $mode in
tool)
    if [ -e /proc/inand ] || grep -q '"misc"' /proc/mtd 2>/dev/null; then
        echo "this machine has a misc partition: not running the tool on it"
        exit $skip
    fi
    usage=("eg:otanote write http://192.168.1.100:8080/otaupdate/swupdate/software.swu"
           "     otanote read" "     otanote clean")
    no_misc=("nand device!" "get misc mtd num failed!" "get_bootloader_message failed!")

    vg usage 255 "$program"
    [ "$(cat "$work/usage.out")" = "$(printf '%s\n' "${usage[@]}")" ] || fail "usage: $(cat "$work/usage.out")"
    vg unknown 255 "$program" erase
    expect_tail unknown "${usage[@]}"
    vg read 255 "$program" read
    expect_tail read "${no_misc[@]}" "get otapath failed!"
    vg write 255 "$program" write http://10.0.0.1/a.swu
    expect_tail write "${no_misc[@]}" "set otapath : write failed!"
    vg clean 255 "$program" clean
    expect_tail clean "${no_misc[@]}" "clean otapath failed!"
    vg long 255 "$program" write "http://$(printf 'x%.0s' $(seq 800))"
    expect_tail long "otapath is longer than 768 bytes!" "set otapath : write failed!"
    # Without "/proc/mtd" the load says so first, and nothing is allocated.
    if [ ! -e /proc/mtd ]; then
        for name in unknown read write clean long; do
            [ "$(head -n 1 "$work/$name.out")" = "open /proc/mtd failed!" ] || fail "$name: no load line"
        done
    fi
    ;;
kept)
    "$valgrind" --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --track-fds=yes --log-file="$work/kept.log" "$program" >"$work/kept.out" 2>&1 </dev/null
    status=$?
    [ "$status" = 0 ] || fail "driver: exit status $status"
    kept=$(sed -n 's/^kept: \(.*\)$/\1/p' "$work/kept.out")
    in_use=$(sed -n 's/.*in use at exit: \(.*\)$/\1/p' "$work/kept.log")
    reachable=$(sed -n 's/.*still reachable: \(.*\)$/\1/p' "$work/kept.log")
    [ -n "$kept" ] && [ "$in_use" = "$kept" ] && [ "$reachable" = "$kept" ] ||
        fail "held at exit: '$in_use' (reachable '$reachable'), the names hold '$kept'"
    grep -q 'ERROR SUMMARY: 0 errors' "$work/kept.log" || fail "memcheck found errors"
    [ "$failures" = 0 ] || cat "$work/kept.log" "$work/kept.out"
    ;;
run)
    shift 2
    vg run 0 "$@"
    ;;
*)
    echo "unknown mode $mode"
    exit 2
    ;;
esac

[ "$failures" = 0 ] && echo "valgrind: clean"
exit $((failures != 0))
