# contend.sh WRITERS ROUNDS FIRST_URL [direct]: otanote write loops (one per
# writer, each with URLs of its own), two read loops and a loop of the A/B
# example that switches the active slot back and forth, all at once, ROUNDS
# rounds each.  With "direct", the A/B example's place is taken by
# direct_store: two threads of one program writing 8 x ROUNDS records each
# (a direct write is quick: enough to last while the loops run) through the
# store's media variant directly, each read back and checked whole.  Run by the concurrency
# scenarios inside our /proc; leaves in /sc/contend the failures, the URLs
# written and the count of reads.
writers=$1 rounds=$2 first=$3 direct=${4:-}
log=/sc/contend
rm -rf $log && mkdir -p $log
echo "$first" >$log/urls

url_of() { echo "http://10.0.0.$1/ota/round$2.swu"; }
w=1
while [ $w -le "$writers" ]; do
    n=1
    while [ $n -le "$rounds" ]; do url_of $w $n >>$log/urls; n=$((n + 1)); done
    w=$((w + 1))
done

failed() { { echo "$1"; sed 's/^/    /' "$2" | tail -4; } >>$log/failures; }

writer() {
    n=1
    while [ $n -le "$rounds" ]; do
        otanote write "$(url_of "$1" $n)" >$log/w$1 2>&1 || failed "write $1 round $n: exit $?" $log/w$1
        n=$((n + 1))
    done
}

# Every read succeeds and shows a URL that some writer wrote.
reader() {
    n=1
    while [ $n -le "$rounds" ]; do
        otanote read >$log/r$1 2>&1
        st=$?
        url=$(sed -n 's/^get otapath :\(.*\)([0-9]*)$/\1/p' $log/r$1)
        if [ $st = 0 ] && grep -qxF "$url" $log/urls; then
            echo >>$log/reads
        else
            failed "read $1 round $n: exit $st" $log/r$1
        fi
        n=$((n + 1))
    done
}

# The example arms the slot that is not running: name each in turn as the
# running one.
switcher() {
    n=1
    while [ $n -le "$rounds" ]; do
        if [ $((n % 2)) = 1 ]; then s=_a; else s=_b; fi
        echo "bootargs.slot_suffix=$s" >/proc/cmdline
        ab_update >$log/ab 2>&1 || failed "ab_update round $n: exit $?" $log/ab
        n=$((n + 1))
    done
}

# The program's URLs, as it makes them: thread T's record N.
direct_rounds=$((8 * rounds))
if [ -n "$direct" ]; then
    for t in 1 2; do
        n=1
        while [ $n -le $direct_rounds ]; do echo "http://10.0.1.$t/ota/round$n.swu" >>$log/urls; n=$((n + 1)); done
    done
fi

direct() { direct_store 2 $direct_rounds >$log/d 2>&1 || failed "direct_store: exit $?" $log/d; }

w=1
while [ $w -le "$writers" ]; do writer $w & w=$((w + 1)); done
reader 1 &
reader 2 &
if [ -n "$direct" ]; then direct & else switcher & fi
wait
