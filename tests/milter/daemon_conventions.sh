#!/bin/sh
# daemon_conventions.sh BMIMILTER PLUGIN - bmimilter as a daemon among
# others: its pid file, its local socket and the user it serves as.
#   - root without --user or --allow-root, and an unknown --user: exit 2,
#     nothing made
#   - a pid file that is a symbolic link, or a hard link to another file:
#     exit 3, the file it links to left as it was
#   - a stale pid file taken over; the daemon's lock survives its forks: a
#     second bmimilter on the pid file, or on the socket alone, exits 3 and
#     leaves the socket, the pid file and the first one serving
#   - a clean stop removes the socket and the pid file
#   - another program's live socket and a file that is no socket are left
#     alone (exit 3); a socket nobody listens on is replaced
#   - as root: --user, --socket-mode and --socket-group give the process
#     and the socket their owner, group and mode, and the socket still goes
#     at stop; a SIGHUP then reads the options file as --user's user and
#     says so when that user may not read it
# The plug-in starts on an address literal, so no daemon is needed.  Every
# process started here is bounded by timeout(1) and stopped on exit.
set -eu
milter=$1
plugin=$2
work=$(mktemp -d /tmp/bmimilter-daemon-XXXXXX)
chmod 755 "$work"
started=
# Each pid in $started is ours; a daemon's is read from its pid file.
trap 'for p in $started; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
failures=0
printf 'HOST=127.0.0.1\nPORT=783\nTIMEOUT=5\n' >"$work/milter.options"
chmod 644 "$work/milter.options"
as_root=0
[ "$(id -u)" -ne 0 ] || as_root=1

ok() { echo "ok: $1"; }
bad() {
    echo "FAIL: $1" >&2
    failures=$((failures + 1))
}

# bmimilter ARGS...: the milter on our options and plug-in, bounded.
bmimilter() {
    timeout 60 "$milter" --plugin "$plugin" --options "$work/milter.options" "$@"
}

# connects PATH: whether a process accepts on the local socket PATH.
connects() {
    python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])' "$1" 2>/dev/null
}

# expect_refusal NAME STATUS TEXT ARGS...: bmimilter in the foreground
# ends at once with STATUS and says TEXT.
expect_refusal() {
    name=$1 want_status=$2 want_text=$3
    shift 3
    status=0
    bmimilter --foreground "$@" >"$work/out" 2>&1 || status=$?
    if [ "$status" -eq "$want_status" ] && grep -q -F -- "$want_text" "$work/out"; then
        ok "$name"
    else
        bad "$name: exit $status, want $want_status and \"$want_text\"; it said: $(cat "$work/out")"
    fi
}

# wait_gone PID: true once PID has ended (at most 30 s).
wait_gone() {
    for _ in $(seq 300); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

# start_foreground NAME ARGS...: bmimilter in the foreground, in our
# background (with no timeout(1) between, so that milter_pid is its own and
# the signal reaches it; the exit trap ends it); sets milter_pid once it
# listens (at most 30 s).
start_foreground() {
    name=$1
    shift
    "$milter" --plugin "$plugin" --options "$work/milter.options" --foreground "$@" >"$work/$name.out" 2>&1 &
    milter_pid=$!
    started="$started $milter_pid"
    for _ in $(seq 300); do
        grep -q "listening on" "$work/$name.out" && return 0
        kill -0 "$milter_pid" 2>/dev/null || break
        sleep 0.1
    done
    bad "$name: bmimilter did not start: $(cat "$work/$name.out")"
    return 1
}

# stop_foreground NAME: SIGTERM to milter_pid, which ends with 0.
stop_foreground() {
    kill -TERM "$milter_pid"
    status=0
    wait "$milter_pid" || status=$?
    [ "$status" -eq 0 ] || bad "$1: bmimilter stopped with $status, want 0: $(cat "$work/$1.out")"
}

root_only="--allow-root"
[ "$as_root" -eq 1 ] || root_only=

# --- what is refused before anything is made
if [ "$as_root" -eq 1 ]; then
    expect_refusal "root without --user or --allow-root is refused" 2 \
        "refusing to serve as root: give --user USER" \
        --socket "local:$work/root.sock" --pid-file "$work/root.pid"
    [ ! -e "$work/root.sock" ] && [ ! -e "$work/root.pid" ] || bad "the refused root start left a socket or pid file"
else
    echo "skipped: root without --user (not root)"
fi
expect_refusal "an unknown --user is refused" 2 '--user: there is no user "no-such-user-bmimilter"' \
    --socket "local:$work/user.sock" --user no-such-user-bmimilter
expect_refusal "an unknown --socket-group is refused" 2 \
    '--socket-group: there is no group "no-such-group-bmimilter"' $root_only \
    --socket "local:$work/user.sock" --socket-group no-such-group-bmimilter

# --- a pid file that is a symbolic link is not followed
printf 'keep\n' >"$work/precious"
ln -s "$work/precious" "$work/link.pid"
ln -s "$work/nowhere" "$work/dangling.pid"
expect_refusal "a pid file that links to a file is refused" 3 "is a symbolic link, which bmimilter does not follow" \
    $root_only --socket "local:$work/link.sock" --pid-file "$work/link.pid"
expect_refusal "a pid file that links nowhere is refused" 3 "is a symbolic link, which bmimilter does not follow" \
    $root_only --socket "local:$work/link.sock" --pid-file "$work/dangling.pid"
[ "$(cat "$work/precious")" = keep ] && [ ! -e "$work/nowhere" ] && [ ! -e "$work/link.sock" ] ||
    bad "a refused pid-file link wrote through the link or made the socket"
ln "$work/precious" "$work/hard.pid"
expect_refusal "a pid file that is a hard link to another file is refused" 3 \
    "the pid file $work/hard.pid has 2 links, so it is also another file, which bmimilter does not overwrite" \
    $root_only --socket "local:$work/hard.sock" --pid-file "$work/hard.pid"
[ "$(cat "$work/precious")" = keep ] && [ -e "$work/hard.pid" ] && [ ! -e "$work/hard.sock" ] ||
    bad "a refused hard-linked pid file was written, removed or made the socket: $(cat "$work/precious")"

# --- a daemon on a stale pid file, and a second instance
echo 999999 >"$work/milter.pid"
status=0
bmimilter $root_only --socket "local:$work/milter.sock" --pid-file "$work/milter.pid" >"$work/daemon.out" 2>&1 ||
    status=$?
daemon_pid=$(cat "$work/milter.pid" 2>/dev/null || true)
if [ "$status" -eq 0 ] && [ -n "$daemon_pid" ] && [ "$daemon_pid" != 999999 ] && kill -0 "$daemon_pid" 2>/dev/null; then
    started="$started $daemon_pid"
    ok "a stale pid file is taken over by the daemon"
    socket_inode=$(stat -c %i "$work/milter.sock")
    expect_refusal "a second bmimilter on the pid file is refused" 3 \
        "the pid file $work/milter.pid is held by the bmimilter with pid $daemon_pid: it is running already" \
        $root_only --socket "local:$work/milter.sock" --pid-file "$work/milter.pid"
    expect_refusal "a second bmimilter on the socket alone is refused" 3 \
        "cannot listen on local:$work/milter.sock: another process listens on $work/milter.sock" \
        $root_only --socket "local:$work/milter.sock" --pid-file "$work/second.pid"
    if [ "$(stat -c %i "$work/milter.sock")" = "$socket_inode" ] && [ "$(cat "$work/milter.pid")" = "$daemon_pid" ] &&
        connects "$work/milter.sock" && [ ! -e "$work/second.pid" ]; then
        ok "the refused ones left the first one's socket and pid file, and it serves"
    else
        bad "a refused second bmimilter touched the socket or the pid file of the first, or the first stopped serving"
    fi
    kill -TERM "$daemon_pid"
    if wait_gone "$daemon_pid" && [ ! -e "$work/milter.sock" ] && [ ! -e "$work/milter.pid" ]; then
        ok "a clean stop removes the socket and the pid file"
    else
        bad "after SIGTERM the daemon still runs, or its socket or pid file is left: $(ls "$work")"
    fi
else
    bad "the daemon on a stale pid file: exit $status, pid file \"$daemon_pid\": $(cat "$work/daemon.out")"
fi

# --- other programs' files
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen()
print("ready", flush=True)
time.sleep(60)
' "$work/other.sock" >"$work/other.out" &
holder=$!
started="$started $holder"
for _ in $(seq 100); do
    [ -s "$work/other.out" ] && break
    sleep 0.1
done
other_inode=$(stat -c %i "$work/other.sock")
expect_refusal "another program's live socket is refused" 3 \
    "cannot listen on local:$work/other.sock: another process listens on $work/other.sock, and bmimilter leaves it alone" \
    $root_only --socket "local:$work/other.sock"
[ "$(stat -c %i "$work/other.sock")" = "$other_inode" ] && connects "$work/other.sock" ||
    bad "bmimilter replaced another program's live socket"
kill "$holder"

printf 'data\n' >"$work/plain.sock"
expect_refusal "a file that is no socket is refused" 3 "$work/plain.sock is no socket, and bmimilter does not replace it" \
    $root_only --socket "local:$work/plain.sock"
[ "$(cat "$work/plain.sock")" = data ] || bad "bmimilter changed a file that is no socket"

python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/stale.sock"
if start_foreground stale $root_only --socket "local:$work/stale.sock"; then
    connects "$work/stale.sock" && ok "a socket nobody listens on is replaced" ||
        bad "bmimilter on a stale socket does not answer"
    stop_foreground stale
    [ ! -e "$work/stale.sock" ] || bad "the replaced socket is left after the stop"
fi

# --- the user, the group and the socket's mode
if [ "$as_root" -eq 1 ] && id nobody >/dev/null 2>&1 && getent group daemon >/dev/null; then
    mkdir "$work/run"
    chown nobody "$work/run"
    nobody_uid=$(id -u nobody)
    daemon_gid=$(getent group daemon | cut -d: -f3)
    if start_foreground user --user nobody --group daemon --socket "local:$work/run/milter.sock" \
        --socket-mode 0660 --socket-group daemon --pid-file "$work/user.pid"; then
        uids=$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$milter_pid/status")
        gids=$(awk '/^Gid:/ { print $2, $3, $4, $5 }' "/proc/$milter_pid/status")
        socket=$(stat -c '%a %U %G' "$work/run/milter.sock")
        want_socket="660 nobody daemon"
        if [ "$uids" = "$nobody_uid $nobody_uid $nobody_uid $nobody_uid" ] &&
            [ "$gids" = "$daemon_gid $daemon_gid $daemon_gid $daemon_gid" ] && [ "$socket" = "$want_socket" ] &&
            [ "$(cat "$work/user.pid")" = "$milter_pid" ]; then
            ok "--user and --group drop root; the socket gets its owner, group and mode"
        else
            bad "--user nobody --group daemon: uids \"$uids\", gids \"$gids\", socket \"$socket\" (want \"$want_socket\")"
        fi
        # A reload reads the options file as --user's user, who may not
        # read a file that only root may.
        chmod 600 "$work/milter.options"
        kill -HUP "$milter_pid"
        want="SIGHUP: the options file $work/milter.options does not start, so the running system stays: cannot read the options file $work/milter.options: Permission denied (read as user nobody)"
        for _ in $(seq 300); do
            grep -q "SIGHUP" "$work/user.out" && break
            sleep 0.1
        done
        if grep -q -F -- "$want" "$work/user.out" && connects "$work/run/milter.sock"; then
            ok "a reload as --user that may not read the options file says so, as whom, and keeps serving"
        else
            bad "a reload as --user of a root-only options file: want \"$want\"; it said: $(cat "$work/user.out")"
        fi
        chmod 644 "$work/milter.options"
        stop_foreground user
        # The pid file's directory is root's: the file stays, emptied.
        if [ ! -e "$work/run/milter.sock" ] && [ ! -s "$work/user.pid" ]; then
            ok "the socket goes at stop as --user; the pid file names no process"
        else
            bad "after a stop as --user: $(ls -l "$work/run" "$work/user.pid")"
        fi
    fi
else
    echo "skipped: --user, --socket-mode and --socket-group (not root, or no user nobody or group daemon)"
fi

[ "$failures" -eq 0 ]
