#!/bin/bash
# unit_helpers.sh SERVICE_DIR - the two helpers of bmimilter.service on
# their own, each way out of them.
#
# bmimilter-socket-dir runs in a mount namespace of its own, with a
# /etc/passwd and /etc/group of the test's and a tmpfs over /var/spool, so
# that the spool, the group postfix and the user bmimilter are there or not
# as each case needs (root only; exit 77 otherwise).  bmimilter-reload
# meets a stand-in milter (a shell that answers SIGHUP by writing a STATUS
# line) and a stand-in systemctl that reads that line, so each outcome can
# be played.  Every wait is bounded.
set -eu
service_dir=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/bmimilter-helpers-XXXXXX)
milter_pid=""
cleanup() {
    [ -z "$milter_pid" ] || kill "$milter_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() { # NAME GOT WANT
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAIL: $1: got \"$2\", want \"$3\"" >&2
        failures=$((failures + 1))
    fi
}

# ---- bmimilter-socket-dir ----------------------------------------------
# One case in its namespace: GROUP_LINE is /etc/group's postfix line (or
# empty), SPOOL yes/no whether /var/spool/postfix exists; prints the exit
# status, the last line of standard error, and the directory's owner and
# mode (or "none").
socket_dir_case() {
    local group_line=$1 spool=$2
    shift 2
    unshare -m /bin/sh -s "$service_dir" "$work" "$group_line" "$spool" "$@" <<'CASE'
set -u
service_dir=$1 work=$2 group_line=$3 spool=$4
shift 4
mount --make-rprivate /
grep -v '^bmimilter:' /etc/passwd >"$work/passwd"
echo 'bmimilter:x:64999:64999::/nonexistent:/usr/sbin/nologin' >>"$work/passwd"
grep -v '^postfix:\|^bmimilter:' /etc/group >"$work/group"
echo 'bmimilter:x:64999:' >>"$work/group"
[ -z "$group_line" ] || echo "$group_line" >>"$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group
mount -t tmpfs tmpfs /var/spool
[ "$spool" = no ] || mkdir /var/spool/postfix
"$service_dir/bmimilter-socket-dir" "$@" 2>"$work/stderr" >/dev/null
status=$?
dir=/var/spool/postfix/bmimilter
printf '%s|%s|%s\n' "$status" "$(tail -n 1 "$work/stderr")" \
    "$(stat -c '%U:%G %a' "$dir" 2>/dev/null || echo none)"
CASE
}

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIP: bmimilter-socket-dir's cases need root and mount namespaces"
    skipped=yes
else
    skipped=no
    spool_socket=(--options /etc/bmimilter/spamassassin.options --socket local:/var/spool/postfix/bmimilter/bmimilter.sock --socket-mode 0660)
    postfix_group='postfix:x:64998:'
    check "a socket in the spool gets its directory, in Postfix's group, setgid" \
        "$(socket_dir_case "$postfix_group" yes "${spool_socket[@]}")" "0||bmimilter:postfix 2750"
    check "the unix: form and --socket=VALUE name the same directory" \
        "$(socket_dir_case "$postfix_group" yes --socket=unix:/var/spool/postfix/bmimilter/bmimilter.sock)" \
        "0||bmimilter:postfix 2750"
    check "the short -s names it too" \
        "$(socket_dir_case "$postfix_group" yes -s local:/var/spool/postfix/bmimilter/bmimilter.sock)" \
        "0||bmimilter:postfix 2750"
    check "another directory of the spool, which the service may not write, fails the start" \
        "$(socket_dir_case "$postfix_group" yes --socket local:/var/spool/postfix/milter/bmi.sock | cut -d'|' -f1,3)" \
        "1|none"
    socket_dir_case "$postfix_group" yes --socket local:/var/spool/postfix/milter/bmi.sock |
        grep -q "is not /var/spool/postfix/bmimilter, the one directory of Postfix's spool the service may write" ||
        { echo "FAIL: the refusal of another spool directory does not say why" >&2; failures=$((failures + 1)); }
    check "without the group postfix the start fails, saying so" \
        "$(socket_dir_case "" yes "${spool_socket[@]}" | cut -d'|' -f1,3)" "1|none"
    socket_dir_case "" yes "${spool_socket[@]}" | grep -q "belongs to Postfix's group postfix, which does not exist" ||
        { echo "FAIL: the refusal without the group postfix does not name it" >&2; failures=$((failures + 1)); }
    check "without Postfix's spool the start fails, saying so" \
        "$(socket_dir_case "$postfix_group" no "${spool_socket[@]}" | cut -d'|' -f1,3)" "1|none"
    socket_dir_case "$postfix_group" no "${spool_socket[@]}" | grep -q "spool /var/spool/postfix does not exist" ||
        { echo "FAIL: the refusal without the spool does not name it" >&2; failures=$((failures + 1)); }
    check "a socket elsewhere is the administrator's: nothing is made, nothing fails" \
        "$(socket_dir_case "" no --socket local:/run/bmimilter/bmimilter.sock)" "0||none"
    check "a TCP socket needs no directory" "$(socket_dir_case "" no --socket inet:8894@127.0.0.1)" "0||none"
fi

# ---- bmimilter-reload --------------------------------------------------
# The stand-in milter: at SIGHUP it writes what $work/answer holds (a
# STATUS text, or "exit" to end) to $work/status, as bmimilter's notify
# messages set the unit's StatusText.  The stand-in systemctl prints it.
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<STUB
#!/bin/sh
cat "$work/status"
STUB
chmod +x "$work/bin/systemctl"
echo "Listening on local:/s, options from /o" >"$work/status"
cat >"$work/milter" <<MILTER
#!/bin/bash
trap 'a=\$(cat "$work/answer"); [ "\$a" = exit ] && exit 0; echo "\$a" >"$work/status"' HUP
for _ in \$(seq 1 600); do sleep 0.1; done
MILTER
chmod +x "$work/milter"
"$work/milter" --socket local:/s &
milter_pid=$!
# Arguments as the unit gives them: the pid, then the command line it would
# start now.
reload() {
    local status=0
    PATH=$work/bin:$PATH "$service_dir/bmimilter-reload" "$milter_pid" "$@" >"$work/out" 2>"$work/err" || status=$?
    echo "$status"
}
running=(/bin/bash "$work/milter" --socket local:/s)

echo "Listening on local:/s, options from /o; reload 1 took /o" >"$work/answer"
check "a file the milter takes: the reload succeeds" "$(reload "${running[@]}")" 0
check "... and says which reload took it" "$(cat "$work/out")" "bmimilter: reload 1 took /o"
echo "Listening on local:/s, options from /o; reload 2 refused /o (no HOST; a list), the options before it serve" >"$work/answer"
check "a file the milter refuses: the reload fails" "$(reload "${running[@]}")" 1
check "... with the milter's reason" "$(cat "$work/err")" \
    "bmimilter: reload 2 refused /o (no HOST; a list), the options before it serve"
echo "Listening on local:/s, options from /o; reload 3 took /o" >"$work/answer"
check "a changed /etc/default/bmimilter: the reload still takes the options file" \
    "$(reload "${running[@]}" --stop-wait 60)" 0
grep -q "/etc/default/bmimilter has changed since the milter started; a reload does not take it: systemctl restart bmimilter" \
    "$work/out" || { echo "FAIL: no note on /etc/default/bmimilter: $(cat "$work/out")" >&2; failures=$((failures + 1)); }
echo "Listening on local:/s, options from /o; reload 4 took /o" >"$work/answer"
reload "${running[@]}" >/dev/null || true
grep -q "has changed" "$work/out" && { echo "FAIL: a note on an unchanged /etc/default/bmimilter" >&2; failures=$((failures + 1)); }
echo exit >"$work/answer"
check "a milter that ends during the reload fails it" "$(reload "${running[@]}")" 1
grep -q "ended during the reload" "$work/err" || { echo "FAIL: the end is not named: $(cat "$work/err")" >&2; failures=$((failures + 1)); }
milter_pid=""

[ "$failures" -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
[ "$skipped" = no ] || exit 77
echo "all cases passed"
