#!/bin/bash
# booted_service.sh SOURCE_DIR WORK_PARENT - bmimilter's Debian packages in
# a booted systemd.
#
# A Debian root file system (tests/systemd/rootfs.sh, cached) is booted with
# systemd as PID 1 in fresh PID, mount, network and cgroup namespaces; the
# network namespace has loopback alone, so nothing leaves the machine.  The
# packages scripts/package.sh builds are installed there with spamd, the
# milter is turned on as the README says, and mail is sent with swaks
# through that Postfix (smtpd chrooted as Debian ships it).  Checked: GTUBE
# and a plain message arrive with their verdicts, the milter runs as its own
# user, its socket is group postfix mode 0660, a reload after a change of
# FIELD gives the new header name without a restart, a second manual start
# refuses, an idle stop is done within two seconds, and purging leaves
# no file behind (the system user stays, as Debian keeps system users).  Everything started is ended through the namespace's
# PID 1, also on failure.  Exit 77 when not root or the root file system
# cannot be made.
set -eu
source_dir=$(cd "$1" && pwd)
work_parent=$2
cache=${XDG_CACHE_HOME:-$HOME/.cache}/mtacli

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || skip "the booted-systemd test needs root"
for tool in unshare nsenter chroot mount umount; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done
tarball=$("$source_dir/tests/systemd/rootfs.sh" "$cache") || {
    rc=$?
    [ "$rc" -eq 77 ] && skip "no Debian root file system could be made (mmdebstrap, the package registry)"
    fail "rootfs.sh failed ($rc)"
}

mkdir -p "$work_parent"
work=$(mktemp -d "$work_parent/booted.XXXXXX")
root=$work/root
pid1=""
cgroup_name=mtacli-booted-$$

# Every process in the namespaces dies with its PID 1; then the mounts under
# the tree go, the cgroups systemd made, and the work directory.
cleanup() {
    if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
        kill -KILL "$pid1" 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "$pid1" 2>/dev/null || break
            sleep 0.1
        done
    fi
    [ -n "${boot_pid:-}" ] && wait "$boot_pid" 2>/dev/null || true
    # The mounts were made in the namespace's own mount table; any that
    # reached this one (none should) are taken down deepest first.
    if [ -d "$root" ]; then
        grep -F " $root" /proc/self/mounts | awk '{print $2}' | sort -r | while read -r m; do
            umount -l "$m" 2>/dev/null || true
        done
    fi
    for dir in ${cgroup_dirs:-}; do
        [ -d "$dir" ] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

echo "booted: packages"
debs=$(MTACLI_PKG_BUILD_DIR="$work_parent/pkg" "$source_dir/scripts/package.sh" 2>"$work/package.log" | grep '\.deb$') ||
    { cat "$work/package.log" >&2; fail "scripts/package.sh failed"; }

echo "booted: root file system from $tarball"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
mkdir -p "$root/root/debs"
for deb in $debs; do cp "$deb" "$root/root/debs/"; done

# spamd with local tests only: no DNS, no network checks, no learning.
cat >"$root/etc/spamassassin/local-tests.cf" <<'CF'
dns_available no
skip_rbl_checks 1
use_razor2 0
use_pyzor 0
use_bayes 0
bayes_auto_learn 0
CF
sed -i 's/^OPTIONS=.*/OPTIONS="--create-prefs --max-children 2 --helper-home-dir --local"/' "$root/etc/default/spamd"

# The namespace's first process makes its mounts, moves into a cgroup of
# its own (so that systemd's cgroups stay under it), and becomes systemd.
# Each hierarchy gets a child of this process's own cgroup there.
cgroup_dirs=""
while IFS=: read -r _ controllers path; do
    case "$controllers" in
    "") # cgroup2: beside the v1 hierarchies (hybrid) or alone
        mount_dir=/sys/fs/cgroup/unified
        [ -d "$mount_dir" ] || mount_dir=/sys/fs/cgroup
        ;;
    name=*) mount_dir=/sys/fs/cgroup/${controllers#name=} ;;
    *) mount_dir=/sys/fs/cgroup/${controllers%%,*} ;;
    esac
    [ -d "$mount_dir" ] || continue
    dir=$mount_dir${path%/}/$cgroup_name
    mkdir "$dir" 2>/dev/null || continue
    cgroup_dirs="$cgroup_dirs $dir"
done </proc/self/cgroup
/bin/sh -c '
    for dir in $1; do echo $$ >"$dir/cgroup.procs"; done
    exec unshare -f -p -m -n -C --mount-proc /bin/sh -c "$2" booted "$3"
' cgroups "$cgroup_dirs" '
    set -e
    root=$1
    mount --make-rprivate /
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    ip link set lo up 2>/dev/null || true
    export container=mtacli-test
    exec chroot "$root" /lib/systemd/systemd --system --log-target=console
' "$root" </dev/null >"$work/console.log" 2>&1 &
boot_pid=$!
# Its child is systemd, the PID 1 of the new namespaces.
for _ in $(seq 1 100); do
    pid1=$(pgrep -P "$boot_pid" | head -n 1) || true
    [ -n "$pid1" ] && break
    sleep 0.1
done
[ -n "$pid1" ] || { cat "$work/console.log" >&2; fail "no PID 1 came up"; }

inside() {
    nsenter -t "$pid1" -m -p -n -r -w "$@"
}

# Bounded waits: up to $1 tenths of a second for the command to succeed.
wait_for() {
    local tenths=$1
    shift
    for _ in $(seq 1 "$tenths"); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

echo "booted: waiting for systemd"
state=""
for _ in $(seq 1 600); do
    state=$(inside systemctl is-system-running 2>/dev/null) || true
    case "$state" in running | degraded) break ;; esac
    sleep 0.1
done
case "$state" in
running) ;;
degraded) inside systemctl --failed --no-pager >&2 || true ;;
*)
    tail -n 40 "$work/console.log" >&2
    fail "systemd is not running (is-system-running: ${state:-no answer})"
    ;;
esac
inside systemctl is-active postfix >/dev/null || fail "postfix is not active"
echo "booted: systemd is $state, postfix active"

echo "booted: installing the packages"
inside sh -c 'DEBIAN_FRONTEND=noninteractive dpkg -i /root/debs/*.deb' >"$work/dpkg.log" 2>&1 ||
    { tail -n 30 "$work/dpkg.log" >&2; fail "dpkg -i of the packages failed"; }
inside systemctl is-enabled bmimilter >/dev/null 2>&1 && fail "installing enabled bmimilter"
inside systemctl is-active bmimilter >/dev/null 2>&1 && fail "installing started bmimilter"

# The README's three steps.
inside systemctl enable --now spamd >/dev/null 2>&1 || fail "spamd did not start"
wait_for 600 inside sh -c 'printf "Subject: probe\n\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\n" | spamc -y | grep -q GTUBE' ||
    { inside journalctl -u spamd --no-pager | tail -n 20 >&2; fail "spamd never flagged GTUBE"; }
options=/etc/bmimilter/spamassassin.options
inside bmicheck --options "$options" --check >"$work/check.log" 2>&1 ||
    { cat "$work/check.log" >&2; fail "bmicheck --check found mistakes in the installed options file"; }
inside systemctl enable --now bmimilter >/dev/null 2>&1 ||
    { inside journalctl -u bmimilter --no-pager | tail -n 20 >&2; fail "bmimilter did not start"; }
inside postconf -e 'smtpd_milters = unix:bmimilter/bmimilter.sock' 'non_smtpd_milters = $smtpd_milters' \
    'milter_default_action = accept'
inside systemctl reload postfix

socket=/var/spool/postfix/bmimilter/bmimilter.sock
wait_for 100 inside test -S "$socket" ||
    { inside journalctl -u bmimilter --no-pager | tail -n 20 >&2; fail "no socket at $socket"; }
echo "booted: the milter runs"

main_pid=$(inside systemctl show -P MainPID bmimilter)
[ "$(inside ps -o user= -p "$main_pid")" = bmimilter ] || fail "bmimilter runs as $(inside ps -o user= -p "$main_pid")"
[ "$(inside stat -c '%U:%G %a' "$socket")" = "bmimilter:postfix 660" ] ||
    fail "the socket is $(inside stat -c '%U:%G %a' "$socket"), not bmimilter:postfix 660"

# A message to root through Postfix's smtpd on loopback; waits (bounded) for
# the delivered copy and prints it.  Delivery is to /var/mail/root, emptied
# before each message.
send_and_read() {
    local body=$1
    inside sh -c ': >/var/mail/root'
    inside swaks --silent 2 --server 127.0.0.1 --to root@localhost --from sender@localhost \
        --h-Subject "booted test" --body "$body" >"$work/swaks.log" 2>&1 ||
        { cat "$work/swaks.log" >&2; fail "swaks could not send"; }
    wait_for 600 inside grep -q '^Subject: booted test' /var/mail/root ||
        { inside journalctl --no-pager | tail -n 30 >&2; fail "the message never arrived"; }
    inside cat /var/mail/root
}
gtube="XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
send_and_read "$gtube" >"$work/spam.eml"
grep -q '^Spam-Test: True' "$work/spam.eml" || { cat "$work/spam.eml" >&2; fail "GTUBE arrived without Spam-Test: True"; }
send_and_read "A plain note to say hello." >"$work/ham.eml"
grep -q '^Spam-Test: False' "$work/ham.eml" || { cat "$work/ham.eml" >&2; fail "the plain message arrived without Spam-Test: False"; }
echo "booted: GTUBE and a plain message arrived with their verdicts"

# A reload with another FIELD: the same process, the new header name.
inside sh -c "echo FIELD=Booted-Verdict >>$options"
inside systemctl reload bmimilter
# The swap is done once the journal says so; only then is the next message
# sure to meet the new system.
wait_for 300 inside sh -c "journalctl -u bmimilter --no-pager | grep -q 'SIGHUP: started a new system'" ||
    { inside journalctl -u bmimilter --no-pager | tail -n 20 >&2; fail "no log line of a new system after the reload"; }
send_and_read "After the reload." >"$work/reload.eml"
grep -q '^Booted-Verdict: False' "$work/reload.eml" ||
    { cat "$work/reload.eml" >&2; inside journalctl -u bmimilter --no-pager | tail -n 20 >&2; fail "no Booted-Verdict line after the reload"; }
[ "$(inside systemctl show -P MainPID bmimilter)" = "$main_pid" ] || fail "the reload restarted bmimilter"
echo "booted: reload gave the new header name in the same process"

# A second instance started by hand, as the unit's user on the same pid
# file and socket, refuses with 3 and leaves the live socket alone.
set +e
inside setpriv --reuid=bmimilter --regid=bmimilter --init-groups sh -c \
    '. /etc/default/bmimilter; exec /usr/sbin/bmimilter --foreground --pid-file /run/bmimilter/bmimilter.pid $BMIMILTER_OPTS' \
    >"$work/second.log" 2>&1
second=$?
set -e
[ "$second" -eq 3 ] || { cat "$work/second.log" >&2; fail "a second manual start exited $second, not 3"; }
inside test -S "$socket" || fail "the second start removed the live socket"
send_and_read "After the second start." >"$work/second.eml"
grep -q '^Booted-Verdict: False' "$work/second.eml" || fail "the milter does not answer after the second start"
echo "booted: a second manual start refused: $(head -n 1 "$work/second.log")"

# An idle stop within two seconds; the socket goes with it.
start_ns=$(date +%s%N)
inside systemctl stop bmimilter
stop_ms=$((($(date +%s%N) - start_ns) / 1000000))
[ "$stop_ms" -le 2000 ] || fail "an idle stop took $stop_ms ms"
inside test -e "$socket" && fail "the socket is left after the stop"
echo "booted: idle stop in $stop_ms ms"

# Purge: no files or directories of the packages are left.
inside systemctl disable bmimilter >/dev/null 2>&1 || true
packages=$(for deb in $debs; do dpkg-deb -f "$deb" Package; done | tr '\n' ' ')
inside sh -c "DEBIAN_FRONTEND=noninteractive dpkg --purge $packages" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
left=""
for path in /etc/bmimilter /etc/default/bmimilter /var/spool/postfix/bmimilter /run/bmimilter /var/log/bmimilter \
    /usr/sbin/bmimilter /usr/bin/bmicheck /lib/systemd/system/bmimilter.service \
    /etc/systemd/system/multi-user.target.wants/bmimilter.service; do
    inside test -e "$path" && left="$left $path"
done
# The system user stays by design (postrm: files it owned may remain).
[ -z "$left" ] || fail "purge left:$left"
echo "booted: purge left nothing"
echo "booted: all checks passed"
