#!/bin/bash
# booted_service.sh SOURCE_DIR WORK_PARENT - bmimilter's Debian packages in
# a booted systemd, as a new administrator uses them.
#
# A Debian root file system (tests/systemd/rootfs.sh, cached) is booted with
# systemd as PID 1 in fresh PID, mount, network and cgroup namespaces; the
# network namespace has loopback alone, so nothing leaves the machine.  Two
# versions of the packages are built (scripts/package.sh): this tree as it
# is, and the same with a "+upgrade1" changelog entry and a changed
# options file.  Mail is sent with swaks through that Postfix (smtpd
# chrooted as Debian ships it).  Checked, in order:
#   - installing neither enables nor starts the milter; autopkgtest runs
#     debian/tests (README.Debian's steps and two messages) with the null
#     runner; pkg-config mtahost works without libssl-dev
#   - the milter runs as its own user, its socket is group postfix 0660
#   - after `systemctl restart`, 10 messages sent at once are all checked
#     (milter_default_action = accept would let an unchecked one through)
#   - a reload takes a new FIELD in the same process; a reload of a file
#     the milter refuses fails, and the file before it keeps serving; a
#     reload after a change of /etc/default/bmimilter says a restart is
#     needed
#   - a second manual start refuses
#   - the upgrade: dpkg's prompt for the changed options file the
#     administrator edited (kept), the edit of /etc/default/bmimilter kept,
#     and the service running the new program
#   - an idle stop within two seconds; purge leaves no file and no enable
#     link (the system user stays, as Debian keeps system users)
#   - bmimilter installed before Postfix: its start fails and says why,
#     and once Postfix is installed it comes up and checks mail by itself
# Everything started is ended through the namespace's PID 1, also on
# failure.  Exit 77 when not root or the root file system cannot be made.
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

# Prints the paths of the four .deb files package.sh built from tree $1 in $2.
build_packages() {
    MTACLI_PKG_BUILD_DIR=$2 "$1/scripts/package.sh" 2>"$work/package.log" | grep '\.deb$' ||
        { cat "$work/package.log" >&2; fail "scripts/package.sh failed in $1"; }
}
echo "booted: packages"
debs=$(build_packages "$source_dir" "$work_parent/pkg")
# The next version: the same code with a changelog entry of its own and an
# options file that differs from the one an administrator has edited.
next_tree=$work/next-tree
mkdir -p "$next_tree"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$next_tree" -xf -
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
next_version=$version+upgrade1
{
    printf 'mtacli-spamassassin (%s) unstable; urgency=medium\n\n  * A test upgrade.\n\n' "$next_version"
    printf ' -- mtacli developers <mtacli-devel@example.org>  %s\n\n' "$(date -R -u -d @"$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Timestamp)")"
    cat "$source_dir/debian/changelog"
} >"$next_tree/debian/changelog"
echo "# The packaged file of $next_version." >>"$next_tree/service/bmimilter.options"
next_debs=$(build_packages "$next_tree" "$work_parent/pkg-next")

# What our packages need from Debian, read from the packages themselves
# (the first of any alternatives, without versions, our own left out), so
# that a library a new version links comes into the root file system.
runtime_dependencies() {
    own=$(for deb in "$@"; do dpkg-deb -f "$deb" Package; done)
    for deb in "$@"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
        sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep -v '^$' | sort -u |
        while read -r dependency; do
            printf '%s\n' "$own" | grep -qx "$dependency" || printf '%s ' "$dependency"
        done
}
# shellcheck disable=SC2086 # the .deb paths have no blanks
needed=$(runtime_dependencies $debs $next_debs)
tarball=$("$source_dir/tests/systemd/rootfs.sh" "$cache" $needed) || {
    rc=$?
    [ "$rc" -eq 77 ] && skip "no Debian root file system could be made (mmdebstrap, the package registry)"
    fail "rootfs.sh failed ($rc)"
}

echo "booted: root file system from $tarball"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
mkdir -p "$root/root/debs" "$root/root/next" "$root/root/src"
for deb in $debs; do cp "$deb" "$root/root/debs/"; done
for deb in $next_debs; do cp "$deb" "$root/root/next/"; done
cp -r "$source_dir/debian" "$root/root/src/"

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

# The development files as a user without libssl-dev has them.
inside dpkg-query -W libssl-dev >/dev/null 2>&1 && fail "the root file system has libssl-dev"
inside pkg-config --cflags --libs mtahost >"$work/pkg-config.log" 2>&1 ||
    { cat "$work/pkg-config.log" >&2; fail "pkg-config mtahost fails without libssl-dev"; }
echo "booted: pkg-config mtahost without libssl-dev: $(cat "$work/pkg-config.log")"

# README.Debian's three steps and two messages, as debian/tests has them,
# by autopkgtest's null runner in this system.  The system is thrown away
# after the test, which is what the test's restrictions ask of a testbed.
echo "booted: autopkgtest"
inside sh -c 'autopkgtest --ignore-restrictions=breaks-testbed,isolation-container --no-built-binaries \
    /root/src /root/debs/*.deb -- null' >"$work/autopkgtest.log" 2>&1 ||
    { tail -n 40 "$work/autopkgtest.log" >&2; fail "autopkgtest of debian/tests failed"; }
grep -E '^milter-checks-mail +PASS' "$work/autopkgtest.log" || { tail -n 20 "$work/autopkgtest.log" >&2; fail "autopkgtest did not pass milter-checks-mail"; }

options=/etc/bmimilter/spamassassin.options
socket=/var/spool/postfix/bmimilter/bmimilter.sock
inside test -S "$socket" || fail "no socket at $socket"
main_pid=$(inside systemctl show -P MainPID bmimilter)
[ "$(inside ps -o user= -p "$main_pid")" = bmimilter ] || fail "bmimilter runs as $(inside ps -o user= -p "$main_pid")"
[ "$(inside stat -c '%U:%G %a' "$socket")" = "bmimilter:postfix 660" ] ||
    fail "the socket is $(inside stat -c '%U:%G %a' "$socket"), not bmimilter:postfix 660"
echo "booted: the milter runs as bmimilter; its socket is bmimilter:postfix 660"
echo "booted: status: $(inside systemctl show -P StatusText bmimilter)"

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
journal() {
    inside journalctl -u bmimilter --no-pager | tail -n "${1:-20}"
}

# Ten messages at once, the moment a restart returns: every one is checked.
inside sh -c ': >/var/mail/root'
inside systemctl restart bmimilter || { journal >&2; fail "systemctl restart bmimilter failed"; }
inside sh -c 'for i in $(seq 1 10); do
    swaks --silent 2 --server 127.0.0.1 --to root@localhost --from sender@localhost \
        --h-Subject "after restart $i" --body "Message $i after the restart." >/dev/null 2>&1 &
done
wait' || true
wait_for 600 inside sh -c '[ "$(grep -c "^Subject: after restart" /var/mail/root)" -ge 10 ]' ||
    { inside journalctl -u postfix@- --no-pager | tail -n 20 >&2; fail "not all 10 messages arrived after the restart"; }
checked=$(inside grep -c '^Spam-Test: ' /var/mail/root) || true
[ "$checked" -eq 10 ] || { inside journalctl --no-pager | grep -i milter | tail -n 20 >&2; fail "$checked of 10 messages sent right after a restart were checked"; }
echo "booted: after a restart, 10 messages sent at once were all checked"

# A reload with another FIELD: the same process, the new header name.
main_pid=$(inside systemctl show -P MainPID bmimilter)
inside sh -c "echo FIELD=Booted-Verdict >>$options"
inside systemctl reload bmimilter || { journal >&2; fail "the reload of a good options file failed"; }
send_and_read "After the reload." >"$work/reload.eml"
grep -q '^Booted-Verdict: False' "$work/reload.eml" ||
    { cat "$work/reload.eml" >&2; journal >&2; fail "no Booted-Verdict line after the reload"; }
[ "$(inside systemctl show -P MainPID bmimilter)" = "$main_pid" ] || fail "the reload restarted bmimilter"
journal 40 | grep -q 'reload 1 took /etc/bmimilter/spamassassin.options' ||
    { journal >&2; fail "the reload did not log that the milter took the file"; }
journal 40 | grep -q 'has changed since the milter started' &&
    fail "a reload with /etc/default/bmimilter as it was says that it changed"
echo "booted: reload gave the new header name in the same process"

# A file the milter refuses: the reload fails, and the one before serves.
inside cp "$options" /root/options.good
inside sh -c "echo ENVELOPE=1 >>$options"
if inside systemctl reload bmimilter >"$work/refused.log" 2>&1; then
    journal >&2
    fail "the reload of a refused options file succeeded"
fi
journal 40 | grep -q 'refused /etc/bmimilter/spamassassin.options (ENVELOPE=1' ||
    { journal >&2; fail "the journal does not say why the reload failed"; }
inside systemctl is-active bmimilter >/dev/null || fail "bmimilter is not active after a refused reload"
send_and_read "After the refused reload." >"$work/refused.eml"
grep -q '^Booted-Verdict: False' "$work/refused.eml" || { cat "$work/refused.eml" >&2; fail "the options before the refused file do not serve"; }
echo "booted: a refused reload failed ($(head -n 1 "$work/refused.log")); the file before it serves"
inside cp /root/options.good "$options"
inside systemctl reload bmimilter || { journal >&2; fail "the reload of the mended file failed"; }

# The administrator's edit of the command line: a reload says that only a
# restart takes it (the upgrade below does).
inside sed -i 's/--stop-wait 90/--stop-wait 60/' /etc/default/bmimilter
inside systemctl reload bmimilter || { journal >&2; fail "the reload after a change of /etc/default/bmimilter failed"; }
journal 10 | grep -q '/etc/default/bmimilter has changed since the milter started; a reload does not take it' ||
    { journal >&2; fail "the reload did not say that /etc/default/bmimilter needs a restart"; }
inside tr '\0' ' ' <"/proc/$main_pid/cmdline" >/dev/null 2>&1 || true
inside cat "/proc/$main_pid/cmdline" | tr '\0' ' ' | grep -q -- '--stop-wait 90' || fail "the reload changed the running command line"
echo "booted: a reload after a change of /etc/default/bmimilter says a restart is needed"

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

# The upgrade.  The options file was edited here and changed in the
# package: dpkg asks, and the administrator keeps theirs.  The edit of
# /etc/default/bmimilter (unchanged in the package) stays without a word.
echo "booted: upgrading to $next_version"
old_pid=$(inside systemctl show -P MainPID bmimilter)
inside sh -c 'printf "N\n" | dpkg -i /root/next/*.deb' >"$work/upgrade.log" 2>&1 ||
    { tail -n 30 "$work/upgrade.log" >&2; fail "dpkg -i of $next_version failed"; }
for line in "Configuration file '$options'" "Modified (by you or by a script) since installation." \
    "Package distributor has shipped an updated version." "Y or I  : install the package maintainer's version" \
    "N or O  : keep your currently-installed version"; do
    grep -qF -- "$line" "$work/upgrade.log" || { cat "$work/upgrade.log" >&2; fail "dpkg's conffile prompt lacks: $line"; }
done
grep -qF "Configuration file '/etc/default/bmimilter'" "$work/upgrade.log" && fail "dpkg asked about /etc/default/bmimilter, which the package did not change"
inside grep -q '^FIELD=Booted-Verdict' "$options" || fail "the upgrade lost the administrator's FIELD"
inside test -f "$options.dpkg-dist" || fail "dpkg left no $options.dpkg-dist with the packaged file"
[ "$(inside stat -c '%U:%G %a' "$options")" = "root:bmimilter 640" ] || fail "$options is $(inside stat -c '%U:%G %a' "$options") after the upgrade"
[ "$(inside dpkg-query -W -f='${Version}' bmimilter)" = "$next_version" ] || fail "bmimilter is not at $next_version"
new_pid=$(inside systemctl show -P MainPID bmimilter)
[ "$new_pid" != "$old_pid" ] && [ "$new_pid" != 0 ] || fail "the upgrade did not restart bmimilter (pid $old_pid, now $new_pid)"
# The program that runs is the file the new package put in place, not a
# deleted one (/proc/PID/exe names it relative to this side's root).
exe=$(inside readlink "/proc/$new_pid/exe")
case "$exe" in *" (deleted)") fail "the service runs a deleted program after the upgrade: $exe" ;; esac
[ "$(inside stat -L -c %i "/proc/$new_pid/exe")" = "$(inside stat -c %i /usr/sbin/bmimilter)" ] ||
    fail "the service runs $exe, not the installed /usr/sbin/bmimilter"
exe=/usr/sbin/bmimilter
inside cat "/proc/$new_pid/cmdline" | tr '\0' ' ' | grep -q -- '--stop-wait 60' ||
    fail "the restarted milter does not run with the administrator's /etc/default/bmimilter"
send_and_read "After the upgrade." >"$work/upgrade.eml"
grep -q '^Booted-Verdict: False' "$work/upgrade.eml" || { cat "$work/upgrade.eml" >&2; fail "no verdict after the upgrade"; }
echo "booted: upgrade: dpkg asked about $options (kept), /etc/default/bmimilter kept, $exe running as pid $new_pid"

# An idle stop within two seconds; the socket goes with it.
start_ns=$(date +%s%N)
inside systemctl stop bmimilter
stop_ms=$((($(date +%s%N) - start_ns) / 1000000))
[ "$stop_ms" -le 2000 ] || fail "an idle stop took $stop_ms ms"
inside test -e "$socket" && fail "the socket is left after the stop"
echo "booted: idle stop in $stop_ms ms"

# Purge, with the administrator's enable link still there: no file of the
# packages and no link is left.
packages=$(for deb in $debs; do dpkg-deb -f "$deb" Package; done | tr '\n' ' ')
wants=/etc/systemd/system/multi-user.target.wants/bmimilter.service
inside test -L "$wants" || fail "the enable link $wants is not there before the purge"
inside sh -c "DEBIAN_FRONTEND=noninteractive dpkg --purge $packages" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
left=""
for path in /etc/bmimilter /etc/default/bmimilter /var/spool/postfix/bmimilter /run/bmimilter /var/log/bmimilter \
    /usr/sbin/bmimilter /usr/bin/bmicheck /usr/libexec/bmimilter /lib/systemd/system/bmimilter.service \
    /usr/lib/sysusers.d/bmimilter.conf "$wants" /var/lib/systemd/deb-systemd-helper-enabled/bmimilter.service.dsh-also; do
    { inside test -e "$path" || inside test -L "$path"; } && left="$left $path"
done
# The system user stays by design (Debian keeps system users).
[ -z "$left" ] || fail "purge left:$left"
echo "booted: purge left no file and no enable link"

# bmimilter before Postfix.  Its start fails and says why; Postfix comes,
# and the milter, retried by its unit, serves without a manual step.
inside sh -c 'DEBIAN_FRONTEND=noninteractive dpkg --purge postfix' >"$work/postfix-purge.log" 2>&1 ||
    { cat "$work/postfix-purge.log" >&2; fail "dpkg --purge postfix failed"; }
inside getent group postfix >/dev/null && fail "the group postfix is left after Postfix's purge"
inside sh -c 'DEBIAN_FRONTEND=noninteractive dpkg -i /root/next/*.deb' >"$work/dpkg-first.log" 2>&1 ||
    { tail -n 30 "$work/dpkg-first.log" >&2; fail "dpkg -i without Postfix failed"; }
if inside systemctl enable --now bmimilter >"$work/enable-first.log" 2>&1; then
    journal >&2
    fail "systemctl enable --now bmimilter succeeded without Postfix"
fi
journal 20 | grep -q "belongs to Postfix's group postfix, which does not exist" ||
    { journal >&2; fail "the failed start does not say that Postfix's group is missing"; }
echo "booted: without Postfix the start fails: $(journal 20 | grep -m 1 -o "bmimilter: the socket directory.*")"
inside sh -c 'echo "postfix postfix/main_mailer_type select Local only" | debconf-set-selections
    echo "postfix postfix/mailname string test.invalid" | debconf-set-selections
    DEBIAN_FRONTEND=noninteractive dpkg -i /root/peers/postfix_*.deb' >"$work/postfix-install.log" 2>&1 ||
    { tail -n 30 "$work/postfix-install.log" >&2; fail "installing Postfix failed"; }
# The test's own Postfix settings (rootfs.sh), then README.Debian's step 3.
inside postconf -e inet_interfaces=loopback-only inet_protocols=ipv4 default_transport=error relay_transport=error \
    mydestination=test.invalid,localhost
inside systemctl restart postfix
wait_for 300 inside test -S "$socket" ||
    { journal >&2; fail "bmimilter did not come up by itself once Postfix was installed"; }
inside postconf -e 'smtpd_milters = unix:bmimilter/bmimilter.sock' 'non_smtpd_milters = $smtpd_milters' \
    'milter_default_action = accept'
inside systemctl reload postfix
gtube="XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
send_and_read "$gtube" >"$work/late-postfix.eml"
grep -q '^Spam-Test: True' "$work/late-postfix.eml" ||
    { cat "$work/late-postfix.eml" >&2; fail "GTUBE arrived unchecked with Postfix installed after bmimilter"; }
echo "booted: Postfix installed after bmimilter: the milter came up by itself and checks mail"
echo "booted: all checks passed"
