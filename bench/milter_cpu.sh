#!/bin/bash
# milter_cpu.sh [MESSAGES] [ROUNDS]
#
# The CPU time bmimilter spends a message, beside what the plug-in alone
# spends on the same messages against the same daemon, so that the ratio
# of the two can be measured again after a change.  Each round (default 3)
# sends MESSAGES (default 20000) through bmimilter with miltertest on a
# local socket (bench/milter_soak.lua), once with a new milter connection
# every 50 messages and once with one a message (as Postfix opens one per
# SMTP session), and then has bmicheck (--jobs 1) check the same messages
# from an mbox file.  Both ask one canned spamd that answers at once
# (bench/canned_spamd.py).  bmimilter's time is its user and system time
# over the run, read from /proc (every thread, the ones that ended
# included); bmicheck's is the shell's `time` of the whole program, its
# reading of the mbox file and its output included, so the plug-in's
# figure errs on the high side.  A row a round, in microseconds a message,
# and the median of the rounds last.  The table goes to standard output
# and to $BUILD_DIR/bench/milter_cpu.txt.
#
# As root the run goes into a network namespace of its own (unshare -n,
# only lo up), so that the plug-in's connections to the canned spamd leave
# their TIME_WAIT sockets there.
#
# BUILD_DIR (default build) is the CMake build directory.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bmimilter_start.sh
. "$here/bmimilter_start.sh"
messages=$(count_argument "${1:-20000}" "MESSAGES] [ROUNDS")
rounds=$(count_argument "${2:-3}" "MESSAGES] [ROUNDS")

if ! in_own_network_namespace; then
    command -v miltertest >/dev/null || { echo "milter_cpu: miltertest is not installed" >&2; exit 1; }
    cmake -S "$root" -B "$build" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target bmimilter bmicheck mtacli_spamassassin >/dev/null
    enter_own_network_namespace "$@"
fi

work="$build/bench/milter_cpu"
rm -rf "$work"
mkdir -p "$work"
spamd_pid="" milter_pid=""
stop_all() {
    for pid in $milter_pid $spamd_pid; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_all EXIT

start_canned_spamd "$work" "$work/cpu.options"

# The messages of milter_soak.lua, as an mbox file for bmicheck.
python3 - "$work/messages.mbox" "$messages" <<'EOF'
import sys
body = "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n" * 60
with open(sys.argv[1], "w") as mbox:
    for n in range(1, int(sys.argv[2]) + 1):
        subject = f"soak {n}" + (" canned-ham" if n % 2 == 0 else "")
        mbox.write("From sender@test.example Fri Dec 25 10:00:00 2026\n"
                   f"From: sender@test.example\nSubject: {subject}\nSpam-Test: forged\n\n{body}\n")
EOF

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
per_message() { awk -v t="$1" -v n="$messages" 'BEGIN { printf "%.0f", t * 1e6 / n }'; } # SECONDS

# One miltertest run with PER_CONNECTION messages a milter connection;
# prints bmimilter's CPU microseconds a message.
milter_run() {
    start_bmimilter "$work/bmimilter.log" "local:$work/milter.sock" "$work/cpu.options"
    local before after
    before=$(cpu_ticks "$milter_pid")
    miltertest -s "$here/milter_soak.lua" -D STREAM="$here/../tests/support/milter_stream.lua" \
        -D SOCKET="local:$work/milter.sock" -D MESSAGES="$messages" \
        -D PER_CONNECTION="$1" >"$work/miltertest.out" 2>&1 ||
        { echo "milter_cpu: miltertest failed:" >&2; tail -n 5 "$work/miltertest.out" >&2; exit 1; }
    after=$(cpu_ticks "$milter_pid")
    kill -TERM "$milter_pid"
    wait "$milter_pid" || { echo "milter_cpu: bmimilter did not stop cleanly" >&2; exit 1; }
    milter_pid=""
    per_message "$(awk -v a="$before" -v b="$after" -v k="$ticks" 'BEGIN { print (b - a) / k }')"
}

# bmicheck on the same messages; prints its CPU microseconds a message.
check_run() {
    local TIMEFORMAT='%U %S' status=0
    { time "$build/bin/bmicheck" --options "$work/cpu.options" --log /dev/null --from sender@test.example \
        --to someone@test.example "$work/messages.mbox" >/dev/null 2>"$work/bmicheck.err" || status=$?; } \
        2>"$work/bmicheck.time"
    # Exit 1: some messages are spam, as half of them are.
    [ "$status" -le 1 ] || { echo "milter_cpu: bmicheck failed:" >&2; tail -n 3 "$work/bmicheck.err" >&2; exit 1; }
    per_message "$(awk '{ print $1 + $2 }' "$work/bmicheck.time")"
}

exec > >(tee "$build/bench/milter_cpu.txt")
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; $messages messages a run, CPU microseconds a message"
printf '%6s %16s %16s %10s %12s %12s\n' round "milter 50/conn" "milter 1/conn" plug-in "ratio 50" "ratio 1"
rows=()
for round in $(seq "$rounds"); do
    many=$(milter_run 50)
    one=$(milter_run 1)
    alone=$(check_run)
    row=$(awk -v r="$round" -v m="$many" -v o="$one" -v a="$alone" \
        'BEGIN { printf "%6s %16s %16s %10s %12.2f %12.2f", r, m, o, a, m / a, o / a }')
    echo "$row"
    rows+=("$row")
done
printf '%s\n' "${rows[@]}" | awk -v n="$rounds" '
    { many[NR] = $2; one[NR] = $3; alone[NR] = $4 }
    function median(values,   i, j, t) {
        for (i = 1; i <= n; i++)
            for (j = i + 1; j <= n; j++)
                if (values[j] < values[i]) { t = values[i]; values[i] = values[j]; values[j] = t }
        return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
    }
    END {
        m = median(many); o = median(one); a = median(alone)
        printf "%6s %16.0f %16.0f %10.0f %12.2f %12.2f\n", "median", m, o, a, m / a, o / a
    }'
