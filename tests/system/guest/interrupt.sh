# interrupt.sh TRIALS FIRST_URL: a write stopped by SIGTERM or SIGINT, in
# turn, at times spread over its work on the record, then a
# read, which must show the URL before the write or the one it wrote.  Run
# by the interruption scenario inside our /proc; leaves the failures and a
# tally in /sc/interrupt.
trials=$1 prev=$2
log=/sc/interrupt
rm -rf $log && mkdir -p $log

us() { read -r up _ </sc/kproc/uptime; echo $((${up%.*}${up#*.} * 10000)); }

# Every run starts the program and reads the record before it writes: the
# write's own part lies between how long a read takes and how long a write
# takes here.  The signals go from a little before the one to a little
# after the other.
start=$(us)
for n in 1 2 3 4 5 6 7 8; do otanote read >/dev/null 2>&1 || echo "timing read $n failed" >>$log/failures; done
reading=$((($(us) - start) / 8))
start=$(us)
for n in 1 2 3 4 5 6 7 8; do otanote write "$prev" >/dev/null 2>&1 || echo "timing write $n failed" >>$log/failures; done
writing=$((($(us) - start) / 8))
from=$((reading * 3 / 4))
step=$(((writing * 9 / 8 - from) / trials))

old=0 new=0 lost=0 t=0
while [ $t -lt "$trials" ]; do
    url=http://10.0.0.7/ota/trial$t.swu
    if [ $((t % 2)) = 0 ]; then sig=TERM; else sig=INT; fi
    rm -f $log/pid
    # A job started with & would ignore SIGINT: the write runs in the
    # foreground and names its pid for the signal sent from the background.
    (
        usleep $((from + t * step))
        while [ ! -s $log/pid ]; do usleep 500; done
        read -r pid <$log/pid
        kill -$sig "$pid" 2>/dev/null
    ) &
    sh -c 'echo $$ >'$log/pid'; exec otanote write "$1"' sh "$url" >/dev/null 2>&1
    st=$?
    wait
    otanote read >$log/read 2>&1
    rst=$?
    got=$(sed -n 's/^get otapath :\(.*\)([0-9]*)$/\1/p' $log/read)
    if [ $rst = 0 ] && [ "$got" = "$url" ]; then
        new=$((new + 1))
        prev=$url
    elif [ $rst = 0 ] && [ "$got" = "$prev" ]; then
        old=$((old + 1))
    else
        lost=$((lost + 1))
        echo "trial $t: SIG$sig after $(((from + t * step) / 1000)) ms, write exit $st, read exit $rst: $(tail -2 $log/read | tr '\n' ' ')" >>$log/failures
        prev=$got
    fi
    t=$((t + 1))
done
echo "read $((reading / 1000)) ms, write $((writing / 1000)) ms; $trials trials: $old old, $new new, $lost lost" >$log/tally
