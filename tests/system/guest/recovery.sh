# The recovery hook, otanote-recovery, over the real tool and Debian's own
# swupdate (with the guest's C library, the host's), on an eMMC device.  The guest
# serves the signed images that tests/system/swupdate/recovery-fixtures made on the
# host (good.swu, corrupt.swu, foreign.swu; cert.pem, image.raw) from
# loopback with busybox's httpd; each installs image.raw into $TARGET.

TARGET=$SC/target
PORT=8080
SERVER=http://127.0.0.1:$PORT
DOWN=http://127.0.0.1:8081
TRUST="-k /cert.pem -H board:1.0"

ip link set lo up
mkdir -p /www
ln -s /good.swu /corrupt.swu /foreign.swu /www/
httpd -p 127.0.0.1:$PORT -h /www || say "httpd did not start"

# hook_case: a fresh eMMC misc (pattern bytes everywhere, so that any byte
# touched by mistake shows) and a zeroed target.
hook_case() {
    reset
    emmc 4096
    seed pattern
    zeros 1048576 >$TARGET
}

# arm URL: the real tool arms the record; the model follows.
arm() {
    run write "$1"
    [ "$status" = 0 ] || fail "otanote write '$1': exit status $status"
    armed "$1"
}

# hook WANT ARG...: otanote-recovery with ARG..., its exit status WANT.
hook() {
    want=$1
    shift
    run_program otanote-recovery "$@"
    [ "$status" = "$want" ] || fail "$last: exit status $status, want $want"
}

# said LINE...: the hook's own lines, exactly and in order.
said() {
    printf '%s\n' "$@" >$SC/want
    grep '^otanote-recovery: ' $SC/out >$SC/got
    if ! cmp -s $SC/want $SC/got; then
        fail "$last: its lines differ (- want, + got):"
        diff $SC/want $SC/got | sed 's/^/@@     /'
        sed -n '/^otanote-recovery: /!p' $SC/out | tail -6 | sed 's/^/@@     | /'
    fi
}

# target new|old: the image's bytes on the target, or the zeros of before.
target() {
    if [ "$1" = new ]; then cp /image.raw $SC/want.img; else zeros 1048576 >$SC/want.img; fi
    cmp -s $SC/want.img $TARGET || fail "$last: target is not the $1 image"
}

# The hook's record after a run, for a row of the table:
#   disarmed  command and URL zeroed, every other byte as before
#   armed     every byte as before (the next boot tries again)
#   dropped   command zeroed, URL kept for inspection
record_is() {
    case $1 in
        disarmed) cleaned && medium record ;;
        armed) medium unchanged ;;
        dropped) clear $SC/model 0 32 && medium record ;;
    esac
}

# row NAME URL STATUS RECORD TARGET LINE [ARG...]: arm URL, run the hook with
# ARG..., check all four; TARGET "any" for an image stopped part way.
row() {
    scenario "recovery: $1"
    hook_case
    arm "$2"
    want_status=$3 want_record=$4 want_target=$5 want_lines=$6
    shift 6
    hook "$want_status" "$@"
    said "$want_lines"
    record_is "$want_record"
    [ "$want_target" = any ] || target "$want_target"
}

L300=$(url 300)
# The hook's lines for an install that failed in its agent.
failed() {
    printf 'otanote-recovery: %s failed with exit status %s\n' "${2:-swupdate}" "${3:-1}"
    printf 'otanote-recovery: the install of %s failed, the recovery boot stays armed' "$1"
}
installed() { printf 'otanote-recovery: %s installed, recovery boot disarmed' "$1"; }
unusable="otanote-recovery: no usable URL; disarming the recovery boot, the URL stays in the record"
unplain="otanote-recovery: the URL holds white space, a quote, a backslash or a control byte; disarming the recovery boot, the URL stays in the record"
G=$SERVER/good.swu
# shellcheck disable=SC2086
{
row "good image: installed, disarmed" "$G" 0 disarmed new "$(installed "$G")" $TRUST
row "server down" "$DOWN/good.swu" 1 armed old "$(failed "$DOWN/good.swu")" $TRUST
row "image not on the server" "$SERVER/none.swu" 1 armed old "$(failed "$SERVER/none.swu")" $TRUST
row "a byte of the image corrupt" "$SERVER/corrupt.swu" 1 armed any "$(failed "$SERVER/corrupt.swu")" $TRUST
row "signed by an untrusted key" "$SERVER/foreign.swu" 1 armed old "$(failed "$SERVER/foreign.swu")" $TRUST
row "arguments reach swupdate unchanged: another board revision" "$G" 1 armed old "$(failed "$G")" \
    -k /cert.pem -H board:2.0
row "empty URL" "" 2 dropped old "$unusable" $TRUST
row "URL of 300 bytes" "$L300" 2 dropped old "$unusable" $TRUST
row "URL not http" "ftp://127.0.0.1/good.swu" 2 dropped old "$unusable" $TRUST
row "URL with a space" "$SERVER/go od.swu" 2 dropped old "$unplain" $TRUST
row "URL with a quote" "$G'" 2 dropped old "$unplain" $TRUST
row "URL with a double quote" "$SERVER/\"good.swu" 2 dropped old "$unplain" $TRUST
row "URL with a backslash" "$SERVER/good\\.swu" 2 dropped old "$unplain" $TRUST
row "URL with a tab" "$SERVER/good	.swu" 2 dropped old "$unplain" $TRUST
}

scenario "recovery: nothing armed, nothing touched"
hook_case
# shellcheck disable=SC2086
run_program otanote-recovery $TRUST
expect 2 <<EOF
open /proc/mtd failed!
emmc device!
otanote-recovery: the recovery boot is not armed, nothing to install
EOF
medium unchanged
target old

# agent BODY: an installer of our own at $SC/agent, named by OTANOTE_INSTALLER.
agent() {
    printf '#!/bin/sh\n%s\n' "$1" >$SC/agent
    chmod +x $SC/agent
}
# agent_hook INSTALLER WANT ARG...: hook WANT ARG... with OTANOTE_INSTALLER set.
agent_hook() {
    export OTANOTE_INSTALLER="$1"
    shift
    hook "$@"
    unset OTANOTE_INSTALLER
}

scenario "recovery: another agent gets the hook's arguments unchanged, then the URL"
hook_case
arm "$G"
agent 'printf "%s\n" "$@" >/sc/agent.args'
agent_hook "$SC/agent" 0 -x "two words" "" "-d"
printf '%s\n' -x "two words" "" "-d" "$G" >$SC/want.args
cmp -s $SC/want.args $SC/agent.args || fail "the agent got: $(tr '\n' '|' <$SC/agent.args)"
said "$(installed "$G")"
record_is disarmed

scenario "recovery: another agent fails"
hook_case
arm "$G"
agent 'exit 5'
agent_hook "$SC/agent" 1
said "$(failed "$G" "$SC/agent" 5)"
record_is armed

# An agent that cannot be run is not an install that failed: a status of its
# own, a line naming it, the record armed.
scenario "recovery: another agent is not there, or not executable"
for named in "$SC/none" "$SC/agent"; do
    hook_case
    arm "$G"
    agent 'exit 0'
    chmod -x $SC/agent
    agent_hook "$named" 5
    case $named in
        */none) error="No such file or directory" ;;
        *) error="Permission denied" ;;
    esac
    said "otanote-recovery: cannot run $named: $error" \
        "otanote-recovery: no agent to install $G, the recovery boot stays armed"
    record_is armed
done

# The agent sends it to its parent, the hook, which passes it back.
scenario "recovery: SIGTERM while the agent runs reaches the agent, the record stays armed"
hook_case
arm "$G"
rm -f /sc/agent.signal
agent 'trap "kill \$! 2>/dev/null; echo TERM >/sc/agent.signal; exit 0" TERM
kill -s TERM $PPID
sleep 10 &
wait $!
exit 3'
agent_hook "$SC/agent" 1
said "otanote-recovery: signal 15 passed on to $SC/agent" \
    "otanote-recovery: the install of $G was interrupted, the recovery boot stays armed"
record_is armed
[ "$(cat /sc/agent.signal 2>/dev/null)" = TERM ] || fail "the agent did not get SIGTERM"

# The real tool arms another URL while the agent installs: that one is kept,
# armed, for the next boot.
scenario "recovery: a URL armed while the agent ran is not disarmed"
hook_case
arm "$G"
O=$SERVER/other.swu
agent "otanote write '$O' >/dev/null"
agent_hook "$SC/agent" 0
said "otanote-recovery: $G installed; the record no longer holds it and is left as it is"
armed "$O"
medium record

# swupdate -d may report a failure after a good install (a race in the
# agent): the record stays armed, and the next boot installs the same image
# again and disarms.  An agent that installs with swupdate and says it
# failed the first time stands for that.
scenario "recovery: an install reported failed after all is done again on the next boot"
hook_case
arm "$G"
agent 'swupdate -k /cert.pem -H board:1.0 -d "-u $1" || exit
[ -e /sc/again ] && exit 0
touch /sc/again
exit 1'
agent_hook "$SC/agent" 1
said "$(failed "$G" "$SC/agent")"
record_is armed
target new
agent_hook "$SC/agent" 0
said "$(installed "$G")"
record_is disarmed
target new

# The device turns read-only under the hook, as a worn-out eMMC does.
scenario "recovery: disarming fails after a good install, or after a refused URL"
hook_case
arm "$G"
agent 'blockdev --setro /dev/misc'
agent_hook "$SC/agent" 3
said "otanote-recovery: $G is installed, but disarming the recovery boot failed"
record_is armed
# The flag outlives the loop device's file: the next user gets it writable.
blockdev --setrw /dev/misc
hook_case
arm "ftp://127.0.0.1/good.swu"
blockdev --setro /dev/misc
# shellcheck disable=SC2086
hook 3 $TRUST
said "$unusable" "otanote-recovery: disarming failed, the recovery boot stays armed"
record_is armed
target old
blockdev --setrw /dev/misc

scenario "recovery: good image on NAND"
chip parts=8,8
table boot misc
seed pattern
zeros 1048576 >$TARGET
arm "$G"
# shellcheck disable=SC2086
hook 0 $TRUST
said "$(installed "$G")"
record_is disarmed
target new
