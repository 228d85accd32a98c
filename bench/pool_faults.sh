#!/bin/bash
# pool_faults.sh [MESSAGES]
#
# What the plug-in's own pool does when the network between it and its
# daemons fails.  Three real spamd (Debian's, 3 children each, local rules
# only) each run in a network namespace of their own, a fourth holds the
# client, and a fifth the bridge between them (bench/fault_net.sh): every
# address is one of these namespaces' and no host has a route beyond
# their /24.  The client drives the plug-in with bmicheck --jobs 8 over
# MESSAGES (default 3000) messages of the public SpamAssassin corpus
# (scripts/corpus-sample.py; without it the GTUBE/plain messages of
# smtp_burst.py), with
#
#   HOST=<the three daemons' addresses>  CONNECT_TIMEOUT=2  HOST_RETRY=5
#   TIMEOUT=10
#
# and, once per run, one fault, POOL_FAULTS_AT seconds (default 8) into
# the run, for POOL_FAULTS_FOR seconds (default 15):
#
#   none    no fault: the figures to compare with
#   cut     the second daemon's link drops every packet (nftables): its
#           connects hang, so CONNECT_TIMEOUT and the health marks must
#           do the work
#   loss    5% of the client's packets are dropped, both ways
#   delay   the client's link is delayed 50 +- 20 ms each way (vde_switch
#           and wirefilter; this kernel has no netem)
#   kill    the second spamd is killed (KILL, parent and children), then
#           started again
#   cert    (TLS only) the second spamd's certificate is replaced by one
#           from a CA the client does not trust, then put back
#
# Each run reports the messages that failed, the messages some spamd was
# handed twice (from the "checking message <ID>" lines of the three spamd
# logs: every message has its own Message-ID, and must be 0: nothing is
# retried once sent), the time from the fault's end until all three
# daemons take messages again, and the latency (median / 95th
# percentile) and throughput before, during and after.  Then Postfix in
# the client's namespace, with bmimilter in front of the same pool, takes
# POOL_FAULTS_MILTER_MESSAGES (default 4000) SMTP messages from 8 clients
# per run for the faults in POOL_FAULTS_MILTER (default "none cut kill").
#
# POOL_FAULTS chooses the bmicheck runs (default "none cut loss
# loss:CONNECT_TIMEOUT=4 delay kill", and cert with TLS); a run
# FAULT:KEY=VALUE has that setting in place of the pool's.  POOL_FAULTS_TLS=1 runs the daemons with TLS
# (a private CA made here; spamd --listen=ssl:...) and the plug-in with
# TLS=1 and TLS_CA_FILE.  The tables go to standard output and to
# $BUILD_DIR/bench/pool_faults.md; the runs' files stay in
# $BUILD_DIR/bench/pool_faults/.  Every run is bounded (RUN_LIMIT s), and
# every namespace and process goes on any exit.  Root only.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=bmimilter_start.sh
. "$here/bmimilter_start.sh"
# shellcheck source-path=SCRIPTDIR source=fault_net.sh
. "$here/fault_net.sh"
messages=$(count_argument "${1:-3000}" MESSAGES)
[ "$(id -u)" -eq 0 ] || { echo "pool_faults: network namespaces need root; run this as root" >&2; exit 1; }

tls=${POOL_FAULTS_TLS:-0}
default_faults="none cut loss loss:CONNECT_TIMEOUT=4 delay kill"
[ "$tls" = 1 ] && default_faults="$default_faults cert"
faults=${POOL_FAULTS:-$default_faults}
case " $faults " in
*" cert "*) [ "$tls" = 1 ] || { echo "pool_faults: the cert fault needs POOL_FAULTS_TLS=1" >&2; exit 2; } ;;
esac
milter_faults=${POOL_FAULTS_MILTER-none cut kill}
milter_messages=${POOL_FAULTS_MILTER_MESSAGES:-4000}
fault_at=${POOL_FAULTS_AT:-8}
fault_for=${POOL_FAULTS_FOR:-15}
RUN_LIMIT=600
HEALTHY_LIMIT=60
CHILDREN=3
JOBS=8
SPAMD_PORT=783
faulty=s2 # the daemon a fault of one host falls on
daemons=(s1 s2 s3)

for tool in spamd nft vde_switch wirefilter postfix openssl; do
    command -v "$tool" >/dev/null || { echo "pool_faults: $tool is not installed" >&2; exit 1; }
done

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j 8 --target bmimilter bmicheck mtacli_spamassassin >/dev/null
work="$build/bench/pool_faults"
rm -rf "$work"
mkdir -p "$work"
chmod 755 "$build/bench" "$work"
tool="$here/pool_faults.py"

milter_pid=""
postfix_up=0
finish() {
    [ -z "$milter_pid" ] || { kill -TERM "$milter_pid" 2>/dev/null; wait "$milter_pid" 2>/dev/null || true; }
    [ "$postfix_up" = 0 ] || net_in c "$root/tests/peers/postfix.sh" stop "$work/postfix" >/dev/null 2>&1 || true
    local d
    for d in "$work"/spamd-*; do
        [ -d "$d" ] && "$root/scripts/spamd-private.sh" stop "$d" >/dev/null 2>&1
    done
    net_teardown
}
trap finish EXIT
trap 'exit 130' INT TERM

# ---- the messages ----------------------------------------------------------

if python3 "$root/scripts/corpus-sample.py" "$work/corpus" "$messages" >"$work/corpus.log" 2>&1; then
    corpus="the public SpamAssassin corpus"
else
    python3 "$here/smtp_burst.py" --write "$work/corpus" "$messages"
    for f in "$work/corpus"/*; do mv "$f" "$f.eml"; done
    corpus="GTUBE and plain messages (no corpus: $(tail -1 "$work/corpus.log"))"
fi
python3 "$tool" prepare "$work/corpus" "$work/messages" pf >/dev/null

# ---- the network and the daemons -------------------------------------------

net_build "pf$$" c "${daemons[@]}"
client=$(net_address c)

make_certificate() { # NAME ADDRESS CA
    openssl req -newkey rsa:2048 -nodes -keyout "$work/tls/$1.key" -out "$work/tls/$1.csr" -subj "/CN=$2" \
        2>/dev/null
    openssl x509 -req -in "$work/tls/$1.csr" -CA "$work/tls/$3.pem" -CAkey "$work/tls/$3.key" -CAcreateserial \
        -days 2 -out "$work/tls/$1.pem" -extfile <(printf 'subjectAltName=IP:%s\n' "$2") 2>/dev/null
    chmod 644 "$work/tls/$1.key"
}
if [ "$tls" = 1 ]; then
    mkdir -p "$work/tls"
    for ca in ca stranger-ca; do
        openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls/$ca.key" -out "$work/tls/$ca.pem" -days 2 \
            -subj "/CN=pool faults $ca" 2>/dev/null
    done
    # spamd reads DAEMON.key and DAEMON.pem; a reload copies another
    # pair over them.
    for d in "${daemons[@]}"; do
        make_certificate "$d.trusted" "$(net_address "$d")" ca
        cp "$work/tls/$d.trusted.key" "$work/tls/$d.key"
        cp "$work/tls/$d.trusted.pem" "$work/tls/$d.pem"
    done
    make_certificate "$faulty.stranger" "$(net_address "$faulty")" stranger-ca
fi

# spamd_dir[HOST]: the directory of HOST's running spamd; every start has
# one of its own, so that no log is cut by a restart.
declare -A spamd_dir
starts=0
start_spamd() { # HOST
    starts=$((starts + 1))
    local d="$work/spamd-$1-$starts" address extra
    address=$(net_address "$1")
    spamd_dir[$1]=$d
    extra="--listen=$address:$SPAMD_PORT --allowed-ips=$client"
    [ "$tls" = 1 ] &&
        extra="--listen=ssl:$address:$SPAMD_PORT --allowed-ips=$client --server-key=$work/tls/$1.key --server-cert=$work/tls/$1.pem"
    net_in "$1" env SPAMD_PRIVATE_CHILDREN=$CHILDREN SPAMD_PRIVATE_EXTRA_ARGS="$extra" \
        "$root/scripts/spamd-private.sh" start "$d" >"$d.start" 2>&1
}

pids=()
for d in "${daemons[@]}"; do
    start_spamd "$d" &
    pids+=($!)
done
for p in "${pids[@]}"; do
    wait "$p" || { cat "$work"/spamd-*.start >&2; exit 1; }
done
# The starts ran in subshells: their directories again, as they named them.
for d in "${daemons[@]}"; do spamd_dir[$d]="$work/spamd-$d-1"; done
starts=1

hosts=""
for d in "${daemons[@]}"; do hosts="$hosts${hosts:+,}$(net_address "$d")"; done
{
    printf 'HOST=%s\nPORT=%s\nTIMEOUT=10\nCONNECT_TIMEOUT=2\nHOST_RETRY=5\n' "$hosts" "$SPAMD_PORT"
    [ "$tls" != 1 ] || printf 'TLS=1\nTLS_CA_FILE=%s\n' "$work/tls/ca.pem"
} >"$work/pool.options"

# ---- the faults --------------------------------------------------------------

# The logs of a run: each spamd's log with its size now.  A restart adds
# its new log (log_marks+=).
log_marks=()
mark_logs() {
    log_marks=()
    local d
    for d in "${daemons[@]}"; do
        log_marks+=("${spamd_dir[$d]}/spamd.log:$(stat -c %s "${spamd_dir[$d]}/spamd.log")")
    done
}

spamd_pids() { ip netns pids "$(net_ns "$1")"; }

# The spamd parent re-executes itself on HUP and reads its key and
# certificate anew (ending the children and their messages, as for any
# certificate an administrator renews this way).
reload_certificate() { # PAIR
    cp "$work/tls/$1.key" "$work/tls/$faulty.key"
    cp "$work/tls/$1.pem" "$work/tls/$faulty.pem"
    kill -HUP "$(cat "${spamd_dir[$faulty]}/run/spamd.pid")"
}

note=""
fault_begin() {
    case "$1" in
    none) ;;
    cut) net_cut "$faulty" ;;
    loss) net_lose c 5 ;;
    delay)
        mkdir -p "$work/delay"
        net_delay c 50 20 "$work/delay"
        sleep 1
        note="round trip under load $(net_in c python3 "$tool" rtt "$(net_address s1)" "$SPAMD_PORT" 5) ms"
        ;;
    kill)
        # shellcheck disable=SC2046 # one word a pid
        kill -KILL $(spamd_pids "$faulty")
        ;;
    cert) reload_certificate "$faulty.stranger" ;;
    esac
}

# Ends the fault; a restart goes on in the background (restart_pid), its
# new log, empty so far, in restarted_log.
restart_pid=""
restarted_log=""
fault_end() {
    case "$1" in
    none) ;;
    cut) net_mend "$faulty" ;;
    loss) net_mend c ;;
    delay) net_undelay c ;;
    kill)
        # start_spamd counts this start in its own subshell: the same
        # directory as here.
        restarted_log="$work/spamd-$faulty-$((starts + 1))/spamd.log:0"
        start_spamd "$faulty" &
        restart_pid=$!
        ;;
    cert) reload_certificate "$faulty.trusted" ;;
    esac
}

finish_restart() {
    [ -n "$restart_pid" ] || return 0
    wait "$restart_pid" || { cat "$work/spamd-$faulty-$((starts + 1)).start" >&2; exit 1; }
    restart_pid=""
    starts=$((starts + 1))
    spamd_dir[$faulty]="$work/spamd-$faulty-$starts"
}

# The timeline of a run that the caller has started: FAULT at fault_at
# seconds, for fault_for seconds, then the wait until every daemon takes
# messages whose IDs start with ID_PREFIX again.  Sets fault_time,
# restore_time (wall clock) and healthy (seconds, "none" or "-").
run_with_fault() { # FAULT ID_PREFIX
    note=""
    if [ "$1" = none ]; then
        fault_time=inf restore_time=inf healthy=-
        return 0
    fi
    sleep "$fault_at"
    fault_time=$EPOCHREALTIME
    fault_begin "$1"
    sleep "$fault_for"
    restore_time=$EPOCHREALTIME
    # Healthy again is counted from here, in every daemon's log as it is
    # now (a restarted one's in its new log); the whole run's stay in
    # log_marks for counting.
    local counted=("${log_marks[@]}") i
    restarted_log=""
    mark_logs
    fault_end "$1"
    if [ -n "$restarted_log" ]; then
        counted+=("$restarted_log")
        for i in "${!log_marks[@]}"; do
            case "${log_marks[$i]}" in "${spamd_dir[$faulty]}/"*) log_marks[i]=$restarted_log ;; esac
        done
    fi
    healthy=$(python3 "$tool" watch "$HEALTHY_LIMIT" "$restore_time" "$2" "${log_marks[@]}")
    log_marks=("${counted[@]}")
}

# A run's options: the pool's, with KEY=VALUE in place of KEY's line
# (or added) for a run named FAULT:KEY=VALUE.
run_options() { # RUN FILE
    local setting=${1#*:}
    [ "$setting" != "$1" ] || { cp "$work/pool.options" "$2"; return 0; }
    sed "s|^${setting%%=*}=.*|$setting|" "$work/pool.options" >"$2"
    grep -qx "$setting" "$2" || echo "$setting" >>"$2"
}

tool_run() { # FAULT[:KEY=VALUE]
    local fault=${1%%:*} file=${1//[^a-zA-Z0-9_-]/_}
    run_options "$1" "$work/$file.options"
    mark_logs
    # The plug-in's debug log goes to standard error with the summary.
    net_in c timeout "$RUN_LIMIT" "$build/bin/bmicheck" --options "$work/$file.options" --json --jobs "$JOBS" \
        "$work/messages" 2>"$work/$file.summary" | python3 "$tool" stamp >"$work/$file.jsonl" &
    local run_pid=$!
    run_with_fault "$fault" "pf-"
    wait "$run_pid" || true
    finish_restart
    python3 "$tool" row "${1/:/, }" "$work/$file.jsonl" "$JOBS" "$fault_time" "$restore_time" "$healthy" \
        "$(grep -c "Failing over" "$work/$file.summary")" "pf-" "${log_marks[@]}"
    [ -z "$note" ] || echo "- $fault: $note" >>"$work/notes"
}

milter_run() { # FAULT
    mark_logs
    local tag="m$1"
    net_in c timeout "$RUN_LIMIT" python3 "$here/smtp_burst.py" "$smtp_port" "$maildir/someone" "$milter_messages" \
        "$JOBS" "$tag" >"$work/$tag.burst" 2>&1 &
    local run_pid=$!
    run_with_fault "$1" "burst-$tag-"
    wait "$run_pid" || true
    finish_restart
    local line spam ham refused twice
    line=$(head -1 "$work/$tag.burst")
    spam=$(sed -n 's/.*verdicts \([0-9]*\) True.*/\1/p' <<<"$line")
    ham=$(sed -n 's/.* \([0-9]*\) False.*/\1/p' <<<"$line")
    refused=$(sed -n 's/.* \([0-9]*\) failed$/\1/p' <<<"$line")
    read -r _ twice < <(python3 "$tool" ids "burst-$tag-" "${log_marks[@]}")
    local shown_healthy="$healthy s"
    [ "$healthy" = - ] && shown_healthy=-
    [ "$healthy" = none ] && shown_healthy=never
    echo "| $1 | $milter_messages | $((milter_messages - ${spam:-0} - ${ham:-0} - ${refused:-0})) |" \
        "${refused:-?} | $twice | $shown_healthy | $(sed -n 's/.*s: \([0-9.]* messages\/s\).*/\1/p' <<<"$line") |"
}

exec > >(tee "$build/bench/pool_faults.md")
{
    echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; three spamd with $CHILDREN children each," \
        "local rules only, TLS $([ "$tls" = 1 ] && echo on || echo off); $corpus"
    echo "# $(tr '\n' ' ' <"$work/pool.options" | sed "s|$work/||g"); faults $fault_at s into a run, for $fault_for s"
    echo
    echo "bmicheck --jobs $JOBS, $messages messages a run:"
    echo
    echo "| fault | messages | failed | sent twice | healthy again after | connects failed over |" \
        "before: median / p95, rate | during | after | slowest that passed | why they failed |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    for f in $faults; do tool_run "$f"; done
    [ ! -f "$work/notes" ] || { echo; cat "$work/notes"; }
    if [ -n "$milter_faults" ]; then
        net_in c "$root/tests/peers/postfix.sh" start "$work/postfix" >"$work/postfix.start" 2>&1
        postfix_up=1
        smtp_port=$(sed -n 's/^SMTP_PORT=//p' "$work/postfix/env")
        maildir=$(sed -n 's/^MAILDIR_BASE=//p' "$work/postfix/env")
        milter_runner=(ip netns exec "$(net_ns c)")
        start_bmimilter "$work/bmimilter.log" "inet:$(sed -n 's/^MILTER_PORT=//p' "$work/postfix/env")@127.0.0.1" \
            "$work/pool.options"
        # One message first, so that no start-up is counted.
        net_in c python3 "$here/smtp_burst.py" "$smtp_port" "$maildir/someone" 1 1 warm >/dev/null
        echo
        echo "Postfix and bmimilter, $milter_messages SMTP messages a run from $JOBS clients:"
        echo
        echo "| fault | messages | delivered unchecked | refused by Postfix | sent twice | healthy again after | rate |"
        echo "|---|---|---|---|---|---|---|"
        for f in $milter_faults; do milter_run "$f"; done
    fi
}
