#!/bin/bash
# package-check.sh - the Debian packages, built and used as an administrator
# would: builds them (scripts/package.sh: dpkg-buildpackage on debian/),
# builds them a second time elsewhere and wants the same .deb files byte
# for byte, fails on any lintian error or warning on the .changes (the
# source and the binaries, --pedantic; the informational tags left are
# shown), installs
# them all with dpkg -i, checks the installed files (bmicheck's and
# bmimilter's default plug-in and `bmimilter --help`, the man pages, a C
# program built with pkg-config and a CMake project built with
# find_package(mtahost), pkg-config's paths as they are), checks
# bmimilter's service as far as no booted systemd is needed (its system
# user, its conffiles and their modes, the unit not enabled,
# `systemd-analyze verify` on the unit, the socket directory in Postfix's
# spool as the unit's start makes it, and the milter started with the
# command line of /etc/default/bmimilter as the unit's user), runs the installed `bmicheck --check` against a
# private spamd on loopback, and removes the packages again (dpkg --purge,
# so dpkg keeps no record of them; the system user stays, as Debian
# leaves system users).  Exits 0 only when every step worked; the last
# line says which step failed.
#
# Needs root (dpkg -i).  The private spamd and the milter are stopped by
# their pids and the packages removed on every way out.  One run at a
# time: a second waits for the first (a lock under /tmp), as both would
# install the same packages.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
package=mtacli-spamassassin
# In the order dpkg --purge takes them: users first.
packages=(bmimilter libmtahost-dev mtacli-spamassassin libmtahost1)

say() { echo "package-check: $*"; }
fail() {
    say "FAILED: $*"
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "run as root: dpkg -i installs the package"
for tool in lintian dpkg-deb pkg-config cc flock; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh)"
done

exec 9>/tmp/mtacli-package-check.lock
flock -w 600 9 || fail "another package check holds /tmp/mtacli-package-check.lock"

work=$(mktemp -d /tmp/mtacli-package-check-XXXXXX)
installed=no
milter_pid=
cleanup() {
    [ -z "$milter_pid" ] || { kill "$milter_pid" 2>/dev/null; wait "$milter_pid" 2>/dev/null; } || true
    scripts/spamd-private.sh stop "$work/spamd" >/dev/null 2>&1 || true
    if [ "$installed" = yes ]; then
        installed_packages=()
        for p in "${packages[@]}"; do
            dpkg-query -W "$p" >/dev/null 2>&1 && installed_packages+=("$p")
        done
        [ ${#installed_packages[@]} -eq 0 ] || dpkg --purge "${installed_packages[@]}" >"$work/remove.log" 2>&1 ||
            { cat "$work/remove.log" >&2; say "could not remove ${installed_packages[*]}"; }
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'say "INTERRUPTED"; exit 130' INT
trap 'say "INTERRUPTED"; exit 143' TERM

# bmimilter's service as the package leaves it, without a booted systemd.
check_milter_service() {
    local unit=/lib/systemd/system/bmimilter.service options=/etc/bmimilter/spamassassin.options
    getent passwd bmimilter >/dev/null || fail "the package made no user bmimilter"
    [ "$(id -u bmimilter)" -lt 1000 ] || fail "bmimilter is not a system user (uid $(id -u bmimilter))"
    for conffile in /etc/default/bmimilter "$options"; do
        dpkg-query -W -f='${Conffiles}\n' bmimilter | grep -q " $conffile " || fail "$conffile is not a conffile"
    done
    [ "$(stat -c '%U:%G %a' "$options")" = "root:bmimilter 640" ] ||
        fail "$options is $(stat -c '%U:%G %a' "$options"), want root:bmimilter 640"
    [ ! -e /etc/systemd/system/multi-user.target.wants/bmimilter.service ] || fail "installing enabled bmimilter.service"
    if command -v systemd-analyze >/dev/null; then
        systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify $unit"; }
    fi
    say "bmimilter: system user, conffiles, unit not enabled; systemd-analyze verify passes"

    local opts socket
    # shellcheck disable=SC1091 # the installed file
    opts=$(. /etc/default/bmimilter && printf '%s' "$BMIMILTER_OPTS")
    # The socket directory, as the unit's start makes it where Postfix is.
    if getent group postfix >/dev/null && [ -d /var/spool/postfix ]; then
        # shellcheck disable=SC2086 # the unit splits BMIMILTER_OPTS into words too
        /usr/libexec/bmimilter/bmimilter-socket-dir $opts >"$work/socket-dir.log" 2>&1 ||
            { cat "$work/socket-dir.log" >&2; fail "bmimilter-socket-dir failed where Postfix is"; }
        [ "$(stat -c '%U:%G %a' /var/spool/postfix/bmimilter)" = "bmimilter:postfix 2750" ] ||
            fail "/var/spool/postfix/bmimilter is $(stat -c '%U:%G %a' /var/spool/postfix/bmimilter 2>&1), want bmimilter:postfix 2750"
    fi

    # The unit's command line, as its user; the socket comes out as Postfix
    # needs it, and goes at the stop.
    socket=$(printf '%s\n' "$opts" | sed -n 's/.*--socket local:\([^ ]*\).*/\1/p')
    [ -n "$socket" ] || fail "/etc/default/bmimilter names no local socket"
    printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=30\nCONNECT_TIMEOUT=5\n' "$(unused_port)" >"$work/milter.options"
    chmod 0644 "$work/milter.options"
    chmod 0755 "$work"
    opts=${opts/\/etc\/bmimilter\/spamassassin.options/$work/milter.options}
    # shellcheck disable=SC2086 # the unit splits BMIMILTER_OPTS into words too
    (umask 0007 && exec setpriv --reuid bmimilter --regid bmimilter --init-groups "$milter" --foreground $opts) \
        >"$work/milter.log" 2>&1 &
    milter_pid=$!
    for _ in $(seq 100); do
        [ -S "$socket" ] && break
        kill -0 "$milter_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -S "$socket" ] || { cat "$work/milter.log" >&2; fail "bmimilter with /etc/default/bmimilter made no socket $socket"; }
    [ "$(stat -c '%U:%G %a' "$socket")" = "bmimilter:postfix 660" ] ||
        fail "$socket is $(stat -c '%U:%G %a' "$socket"), want bmimilter:postfix 660"
    kill "$milter_pid"
    wait "$milter_pid" || fail "bmimilter exited $? at SIGTERM, want 0"
    milter_pid=
    [ ! -e "$socket" ] || fail "bmimilter left $socket behind at its stop"
    say "bmimilter runs as bmimilter with /etc/default/bmimilter; $socket was bmimilter:postfix 660 and went at the stop"
}

unused_port() {
    python3 "$here/scripts/spamc-probe.py" free-port
}

say "building the packages (scripts/package.sh)"
scripts/package.sh >"$work/package.log" || { cat "$work/package.log" >&2; fail "scripts/package.sh failed"; }
mapfile -t debs < <(grep '\.deb$' "$work/package.log")
[ ${#debs[@]} -eq 4 ] || fail "scripts/package.sh built ${#debs[@]} packages, want 4"
changes=$(tail -n 1 "$work/package.log")
say "built ${debs[*]}"

# A second build of the same tree, in another place, gives the same files.
say "building them again in $work/again"
MTACLI_PKG_BUILD_DIR=$work/again scripts/package.sh >"$work/again.log" ||
    { cat "$work/again.log" >&2; fail "the second scripts/package.sh failed"; }
for deb in "$(dirname "$changes")"/*.deb; do
    cmp "$deb" "$work/again/$(basename "$deb")" || fail "two builds of one tree differ in $(basename "$deb")"
done
say "two builds give the same .deb files, -dbgsym ones included"

# Errors and warnings fail the check, pedantic ones included; the
# informational tags that remain are shown for the record.
lintian --pedantic -I --fail-on error,warning,pedantic "$changes" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }
grep -v "running with root privileges" "$work/lintian.log" | sed "s/^/    /" || true
say "lintian --pedantic on $(basename "$changes") (source and binaries): no errors, no warnings"

# The check installs and purges the packages: one that is on the machine
# already (an administrator's own, with its edited files) is not touched.
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || continue
    [ "$status" = "unknown ok not-installed" ] || fail "$p is on this machine already ($status): remove it first"
done
# Set before the install: a postinst that fails half-way leaves packages
# to purge all the same.
installed=yes
dpkg -i "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i ${debs[*]}"; }
say "installed $(dpkg-query -W -f='${Package} ${Version}  ' "${packages[@]}" 2>/dev/null)"

tool=/usr/bin/bmicheck
plugin=$(dpkg -L "$package" | grep '/mtacli/libmtacli_spamassassin\.so$') || fail "the package has no plug-in"
"$tool" --help | grep -qF -- "(default $plugin)" || fail "$tool --help does not name $plugin as its default"
for page in bmicheck mtacli-spamassassin.options; do
    man -w "$page" >/dev/null 2>&1 || fail "man finds no page $page"
done
say "bmicheck's default plug-in is $plugin; man finds both pages"

# bmimilter is in the package wherever the build found libmilter, as it
# does here when its header is installed.
milter=/usr/sbin/bmimilter
if dpkg-query -W bmimilter >/dev/null 2>&1 && dpkg -L bmimilter | grep -qx "$milter"; then
    milter_help=$("$milter" --help) || fail "$milter --help exited $?, want 0"
    printf '%s\n' "$milter_help" | grep -qF -- "(default $plugin)" || fail "$milter --help does not name $plugin as its default"
    man -w 8 bmimilter >/dev/null 2>&1 || fail "man finds no page bmimilter(8)"
    say "$milter --help runs and names $plugin; man finds bmimilter(8)"
elif [ -e /usr/include/libmilter/mfapi.h ]; then
    fail "libmilter's header is installed, but no package has $milter"
else
    say "no libmilter here: the package has no bmimilter"
fi

# The host library's development files, as a third party would use them.
cat >"$work/consumer.c" <<'CEOF'
#include <mtahost.h>
#include <stdio.h>
int main(void) { return zel_inet_addr("127.0.0.1") == INADDR_NONE; }
CEOF
# shellcheck disable=SC2046 # pkg-config prints words
cc -std=c99 -Wall -Werror -o "$work/consumer" "$work/consumer.c" $(pkg-config --cflags --libs mtahost) ||
    fail "a C program does not build with pkg-config mtahost"
"$work/consumer" || fail "the C program built with pkg-config mtahost does not run"
mkdir -p "$work/cmake-consumer"
cp "$work/consumer.c" "$work/cmake-consumer/"
cat >"$work/cmake-consumer/CMakeLists.txt" <<'CEOF'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(mtahost 1 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE mtahost::mtahost)
CEOF
{ cmake -S "$work/cmake-consumer" -B "$work/cmake-consumer/build" && cmake --build "$work/cmake-consumer/build"; } \
    >"$work/cmake-consumer.log" 2>&1 || { cat "$work/cmake-consumer.log" >&2; fail "find_package(mtahost) does not build a program"; }
"$work/cmake-consumer/build/consumer" || fail "the program built with find_package(mtahost) does not run"
[ "$(pkg-config --variable=includedir mtahost)" = /usr/include ] ||
    fail "pkg-config mtahost gives includedir $(pkg-config --variable=includedir mtahost), want /usr/include"
say "pkg-config mtahost and find_package(mtahost) build working programs; pkg-config prints canonical paths"

if dpkg-query -W bmimilter >/dev/null 2>&1; then
    check_milter_service
fi

say "starting a private spamd on 127.0.0.1"
scripts/spamd-private.sh start "$work/spamd" || fail "the private spamd did not start"
port=$(sed -n 's/^PORT=//p' "$work/spamd/env")
printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=30\n' "$port" >"$work/check.options"
say "$tool --options $work/check.options --check"
status=0
"$tool" --options "$work/check.options" --check || status=$?
[ "$status" -eq 0 ] || fail "the installed bmicheck --check exited $status, want 0"

scripts/spamd-private.sh stop "$work/spamd" >/dev/null
dpkg --purge "${packages[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg --purge ${packages[*]}"; }
installed=no
[ ! -e "$tool" ] && [ ! -e "$plugin" ] && [ ! -e "$milter" ] || fail "dpkg --purge left $tool, $milter or $plugin behind"
for left in /etc/bmimilter /etc/default/bmimilter /var/spool/postfix/bmimilter /usr/lib/x86_64-linux-gnu/libmtahost.so.1; do
    [ ! -e "$left" ] || fail "dpkg --purge left $left behind"
done
for p in "${packages[@]}"; do
    ! dpkg-query -W "$p" >/dev/null 2>&1 || fail "dpkg still lists $p after the purge"
done
say "OK: the packages pass lintian --pedantic, install, check a private spamd with the installed bmicheck, and remove cleanly"
