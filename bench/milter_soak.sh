#!/bin/bash
# milter_soak.sh [MESSAGES]
#
# Whether bmimilter keeps its pace, its memory and its descriptors over
# many messages (default 200000): miltertest sends them through bmimilter
# (bench/milter_soak.lua, a new milter connection every 50 messages),
# whose plug-in asks a canned spamd that answers at once
# (bench/canned_spamd.py), so the milter and the plug-in are what is
# measured.  Every SAMPLE_SECONDS a row gives the messages done, the rate
# since the row before, and bmimilter's resident memory, descriptors and
# threads; the last line compares the first row with the last.  The table
# goes to standard output and to $BUILD_DIR/bench/milter_soak.txt.
#
# As root the run goes into a network namespace of its own (unshare -n,
# only lo up), so that the plug-in's hundreds of thousands of connections
# to the canned spamd leave their TIME_WAIT sockets there.
#
# BUILD_DIR (default build) is the CMake build directory.
set -eu

SAMPLE_SECONDS=10
PER_CONNECTION=50

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bmimilter_start.sh
. "$here/bmimilter_start.sh"
messages=$(count_argument "${1:-200000}" MESSAGES)

if ! in_own_network_namespace; then
    command -v miltertest >/dev/null || { echo "milter_soak: miltertest is not installed" >&2; exit 1; }
    cmake -S "$root" -B "$build" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target bmimilter mtacli_spamassassin >/dev/null
    enter_own_network_namespace "$@"
fi

work="$build/bench/milter_soak"
rm -rf "$work"
mkdir -p "$work"
spamd_pid="" milter_pid="" tester_pid=""
stop_all() {
    for pid in $tester_pid $milter_pid $spamd_pid; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_all EXIT

start_canned_spamd "$work" "$work/soak.options"

start_bmimilter "$work/bmimilter.log" "local:$work/milter.sock" "$work/soak.options"

miltertest -s "$here/milter_soak.lua" -D STREAM="$here/../tests/support/milter_stream.lua" \
    -D SOCKET="local:$work/milter.sock" -D MESSAGES="$messages" \
    -D PER_CONNECTION="$PER_CONNECTION" >"$work/miltertest.out" 2>&1 &
tester_pid=$!

status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$milter_pid/status"; }
done_count() { grep -c -E ' action=(tagged|passed)$' "$work/bmimilter.log" || true; }
row() { # SECONDS DONE RATE
    printf '%8s %9s %9s %9s %9s %6s %7s\n' "$1" "$2" "$3" "$(status_kb VmRSS)" "$(status_kb VmHWM)" \
        "$(find "/proc/$milter_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)" \
        "$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$milter_pid/status")"
}

exec > >(tee "$build/bench/milter_soak.txt")
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; $messages messages, $PER_CONNECTION per milter connection"
printf '%8s %9s %9s %9s %9s %6s %7s\n' seconds messages "msgs/s" "RSS kB" "peak kB" fds threads
start=$(date +%s.%N)
last_time=$start last_done=0
first_row="" last_row=""
while kill -0 "$tester_pid" 2>/dev/null; do
    sleep 0.2
    now=$(date +%s.%N)
    awk -v t="$now" -v s="$last_time" -v w="$SAMPLE_SECONDS" 'BEGIN { exit !(t - s >= w) }' || continue
    count=$(done_count)
    rate=$(awk -v a="$count" -v b="$last_done" -v t="$now" -v s="$last_time" 'BEGIN { printf "%.0f", (a - b) / (t - s) }')
    line=$(row "$(awk -v t="$now" -v s="$start" 'BEGIN { printf "%.0f", t - s }')" "$count" "$rate")
    echo "$line"
    [ -n "$first_row" ] || first_row=$line
    last_row=$line
    last_time=$now last_done=$count
done
tester_status=0
wait "$tester_pid" || tester_status=$?
tester_pid=""
end=$(date +%s.%N)
count=$(done_count)
kill -TERM "$milter_pid"
milter_status=0
wait "$milter_pid" || milter_status=$?
milter_pid=""
echo "$count of $messages messages in $(awk -v t="$end" -v s="$start" 'BEGIN { printf "%.1f", t - s }') s" \
    "($(awk -v n="$count" -v t="$end" -v s="$start" 'BEGIN { printf "%.0f", n / (t - s) }') messages/s);" \
    "miltertest exit $tester_status, bmimilter exit $milter_status"
echo "first row: $first_row"
echo "last row:  $last_row"
[ "$tester_status" -eq 0 ] || tail -n 5 "$work/miltertest.out"
