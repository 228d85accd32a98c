#!/bin/bash
# memcheck.sh - the end-to-end tests and bmicheck under valgrind's memcheck.
#
# Builds build-memcheck/ (RelWithDebInfo, no sanitizers: valgrind cannot run
# a sanitized program) and runs under scripts/memcheck-run.sh:
#   1. spamd_tests, rspamd_tests, socks_tests and learn_tests, through ctest, so their
#      real peers (spamd, rspamd, microsocks, danted, a learning spamd) come from the CTest
#      fixtures on 127.0.0.1 and are stopped by pid afterwards;
#   2. bmicheck against a private spamd (scripts/spamd-private.sh):
#      MESSAGE_COUNT generated messages (GTUBE and plain copies, LF and
#      CR LF, a few larger than the plug-in's buffer, an mbox) with --jobs 4,
#      one --check run, and one run against a closed port with bad inputs,
#      for the failure paths;
#   3. bmimilter, where it is built, under the miltertest scripts of
#      tests/milter/miltertest (tagging, rejecting, spamd down, a stop with
#      a message in flight) against the same spamd.
# It fails on any memcheck error, any block definitely or indirectly lost,
# a failing test, or a bmicheck exit status other than the expected one,
# and prints one line per program run.  valgrind's reports stay in
# build-memcheck/memcheck/ (NAME.log); a faulty one is also shown.
set -euo pipefail

MESSAGE_COUNT=300     # for run 2; at least 40
RUN_SECONDS=300       # bound of each bmicheck run under valgrind
TEST_SECONDS=600      # bound of each test program under valgrind (ctest)

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
started=$(date +%s)
jobs=$(nproc 2>/dev/null || echo 2)
build="build-memcheck"
logs=$here/$build/memcheck
wrap=$here/scripts/memcheck-run.sh

say() { echo "memcheck: $*"; }

"$here/scripts/install-deps.sh"

echo "== build $build (valgrind memcheck)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMTACLI_BENCH=OFF \
    -DMTACLI_SANITIZE=OFF -DMTACLI_TSAN=OFF "-DMTACLI_TEST_WRAPPER=$wrap;$logs" >/dev/null
cmake --build "$build" -j "$jobs" --target spamd_tests rspamd_tests socks_tests learn_tests bmicheck
# bmimilter exists where libmilter was found at configure time.
has_bmimilter=0
# (The list is read whole first: grep -q would leave cmake writing into a
# closed pipe, and pipefail would count that as no match.)
targets=$(cmake --build "$build" --target help)
if grep -q '^\.\.\. bmimilter$' <<<"$targets"; then
    cmake --build "$build" -j "$jobs" --target bmimilter
    has_bmimilter=1
fi

spamd_dir=$logs/spamd
cleanup() { scripts/spamd-private.sh stop "$spamd_dir" >/dev/null 2>&1 || true; }
# A spamd that an interrupted run left behind is ended before its folder goes.
cleanup
rm -rf "$logs"
mkdir -p "$logs"
trap cleanup EXIT
trap 'say "INTERRUPTED"; exit 130' INT
trap 'say "INTERRUPTED"; exit 143' TERM

faults=0

# valgrind's count after TEXT in LOG ("ERROR SUMMARY:", "definitely lost:"),
# commas removed; empty when the line is missing.
vg_count() {
    sed -n "s/.*$2 \([0-9,]*\) .*/\1/p" "$1" | tail -n 1 | tr -d ,
}

# report NAME DETAIL [PROBLEM]: judges LOGDIR/NAME.log and prints the
# program's line; a fault also shows the log.
report() {
    local name=$1 detail=$2 problem=${3:-} log=$logs/$1.log errors definite indirect
    if [ ! -s "$log" ]; then
        problem=${problem:-did not run under valgrind}
        errors="?" definite="?" indirect="?"
    else
        errors=$(vg_count "$log" "ERROR SUMMARY:")
        # Nothing left on the heap at exit prints no leak summary at all.
        if grep -q "All heap blocks were freed" "$log"; then
            definite=0 indirect=0
        else
            definite=$(vg_count "$log" "definitely lost:")
            indirect=$(vg_count "$log" "indirectly lost:")
        fi
        if [ -z "$errors" ] || [ -z "$definite" ] || [ -z "$indirect" ]; then
            problem="valgrind's report is incomplete (killed or crashed?)${problem:+; $problem}"
        elif [ "$errors" != 0 ] || [ "$definite" != 0 ] || [ "$indirect" != 0 ]; then
            problem="memory faults${problem:+; $problem}"
        fi
    fi
    local counts="$errors errors, $definite bytes definitely and $indirect bytes indirectly lost"
    if [ -z "$problem" ]; then
        say "$name: ok ($detail; $counts)"
        return
    fi
    faults=$((faults + 1))
    say "$name: FAILED: $problem ($detail; $counts; report in $log)"
    if [ -s "$log" ]; then
        echo "---- $log"
        grep -v '^==[0-9]*== *$' "$log" | head -n 200
        echo "----"
    fi
}

# ---- 1. the test programs that talk to the real peers ------------------
echo "== 1. spamd_tests, rspamd_tests, socks_tests, learn_tests under memcheck (peers from the CTest fixtures)"
ctest_rc=0
GTEST_OUTPUT="xml:$logs/" ctest --test-dir "$build" -R '^(spamd|rspamd|socks|learn)_tests$' \
    -j "$jobs" --output-on-failure --timeout "$TEST_SECONDS" || ctest_rc=$?

for program in spamd_tests rspamd_tests socks_tests learn_tests; do
    xml=$logs/$program.xml
    if [ -s "$xml" ]; then
        totals=$(grep -m 1 '<testsuites ' "$xml")
        count=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$totals")
        failed=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$totals")
        if [ "${failed:-1}" = 0 ]; then
            report "$program" "tests: $count passed"
        else
            report "$program" "tests: $count" "$failed tests failed"
        fi
    else
        report "$program" "no test results" "the program did not finish"
    fi
done
[ "$ctest_rc" -eq 0 ] || [ "$faults" -gt 0 ] || { faults=$((faults + 1)); say "ctest failed ($ctest_rc)"; }

# ---- 2. bmicheck against a private spamd ---------------------------------
echo "== 2. bmicheck under memcheck against a private spamd"
scripts/spamd-private.sh start "$spamd_dir"
port=$(sed -n 's/^PORT=//p' "$spamd_dir/env")
bmicheck=$here/$build/bin/bmicheck

# The messages: copies of the two samples with their own Message-ID, every
# fifth with CR LF line ends; four larger than the plug-in's buffer (they
# are cut) and than one 64 KiB accumulation call; and an mbox of 16 with a
# quoted "From " line.
messages=$logs/messages
mkdir -p "$messages"
copies=$((MESSAGE_COUNT - 20))
for i in $(seq 1 "$copies"); do
    sample=examples/messages/plain.eml
    [ $((i % 2)) -eq 0 ] && sample=examples/messages/gtube.eml
    out=$(printf '%s/m%04d.eml' "$messages" "$i")
    if [ $((i % 5)) -eq 0 ]; then
        sed -e "s/^\(Message-ID: <[^@]*\)@/\1.$i@/" -e 's/$/\r/' "$sample" >"$out"
    else
        sed -e "s/^\(Message-ID: <[^@]*\)@/\1.$i@/" "$sample" >"$out"
    fi
done
body=$(sed '1,/^$/d' examples/messages/plain.eml)
for i in 1 2 3 4; do
    out=$messages/large$i.eml
    sed '/^$/q' examples/messages/plain.eml >"$out"
    for _ in $(seq 1 $((200 + 50 * i))); do printf '%s\n\n' "$body"; done >>"$out"
done
for i in $(seq 1 16); do
    sample=examples/messages/plain.eml
    [ $((i % 4)) -eq 0 ] && sample=examples/messages/gtube.eml
    echo "From anna.berg@example.org Tue Dec 22 08:42:0$((i % 10)) 2026"
    cat "$sample"
    printf '>From the archive, message %d\n\n' "$i"
done >"$messages/archive.mbox"

cat >"$logs/private.options" <<EOF
HOST=127.0.0.1
PORT=$port
TIMEOUT=60
USE_CHECK=0
MODE=1
DEBUG=2
EOF

# bmicheck_run NAME WANT ARG...: bmicheck under memcheck, its output in
# LOGDIR/NAME.out and .err; sets run_rc and judges the run.
bmicheck_run() {
    local name=$1 want=$2 detail problem=""
    shift 2
    run_rc=0
    MEMCHECK_NAME=$name timeout "$RUN_SECONDS" "$wrap" "$logs" "$bmicheck" "$@" \
        >"$logs/$name.out" 2>"$logs/$name.err" || run_rc=$?
    # The summary of a message run, or the last line of --check ("The
    # deployment works: ...").
    detail=$(grep -m 1 '^bmicheck: [0-9]* messages' "$logs/$name.err" | sed 's/^bmicheck: //; s/ in [0-9.]* s .*//' || true)
    [ -n "$detail" ] || detail=$(tail -n 1 "$logs/$name.out" | sed 's/:.*//')
    detail="${detail:-no output}; exit $run_rc"
    [ "$run_rc" -eq "$want" ] || problem="exit status $run_rc, want $want"
    [ "$run_rc" -ne 124 ] || problem="killed after $RUN_SECONDS s"
    [ -z "$problem" ] || tail -n 20 "$logs/$name.err" >&2
    report "$name" "$detail" "$problem"
}

# Spam among them: exit 1.  Every message must have been checked.
bmicheck_run bmicheck-messages 1 --options "$logs/private.options" --jobs 4 \
    --log "$logs/bmicheck-messages.debug" "$messages"
want_total=$((copies + 4 + 16))
if ! grep -q "^bmicheck: $want_total messages: .* 0 failed" "$logs/bmicheck-messages.err"; then
    faults=$((faults + 1))
    say "bmicheck-messages: FAILED: not all $want_total messages were checked (see $logs/bmicheck-messages.err)"
fi

bmicheck_run bmicheck-check 0 --options "$logs/private.options" --check \
    --log "$logs/bmicheck-check.debug"

# Nothing listens on the port: every message fails at the connect, the bad
# inputs before it; the options file has a malformed line, a bad integer
# and an unknown key.
closed_port=$(python3 scripts/spamc-probe.py free-port)
cat >"$logs/closed.options" <<EOF
HOST=127.0.0.1
PORT=$closed_port
TIMEOUT=12abc
a line without an equals sign
SOCKS_HSOT=127.0.0.1
DEBUG=2
EOF
printf 'Subject: x\n\n\0\0\0' >"$logs/binary.eml"
: >"$logs/empty.eml"
bmicheck_run bmicheck-failures 3 --options "$logs/closed.options" --json --jobs 2 \
    --log "$logs/bmicheck-failures.debug" examples/messages "$logs/binary.eml" "$logs/empty.eml" \
    "$logs/missing.eml" "$messages/archive.mbox"

# ---- 3. bmimilter under the miltertest scripts ---------------------------
if [ "$has_bmimilter" -eq 1 ] && command -v miltertest >/dev/null; then
    echo "== 3. bmimilter under memcheck, driven by miltertest"
    # miltertest starts the filter itself, so it is given a wrapper that
    # starts bmimilter under valgrind; run.sh reads spamd's port from
    # $logs/spamd/env.
    for script in tag reject error_accept stop; do
        wrapper=$logs/bmimilter-$script.sh
        printf '#!/bin/sh\nMEMCHECK_NAME=bmimilter-%s exec "%s" "%s" "%s" "$@"\n' \
            "$script" "$wrap" "$logs" "$here/$build/bin/bmimilter" >"$wrapper"
        chmod +x "$wrapper"
        problem=""
        MILTERTEST_START_WAIT=60 timeout "$RUN_SECONDS" tests/milter/miltertest/run.sh \
            "tests/milter/miltertest/$script.lua" "$logs" "$wrapper" \
            "$here/$build/lib/libmtacli_spamassassin.so" >"$logs/bmimilter-$script.out" 2>&1 ||
            problem="the miltertest script failed"
        [ -z "$problem" ] || tail -n 30 "$logs/bmimilter-$script.out" >&2
        report "bmimilter-$script" "miltertest $script.lua" "$problem"
    done
fi

elapsed=$(($(date +%s) - started))
if [ "$faults" -gt 0 ]; then
    say "FAILED: $faults problems found in $elapsed s (reports in $logs)"
    exit 1
fi
say "all clean under valgrind in $elapsed s"
