#!/bin/bash
# package-check.sh - the Debian package, built and used as an administrator
# would: builds it (scripts/package.sh), fails on any lintian error,
# installs it with dpkg -i, checks the installed files (bmicheck's and
# bmimilter's default plug-in and `bmimilter --help`, the man pages, a C
# program built with pkg-config and a CMake project built with
# find_package(mtahost)), runs the installed
# `bmicheck --check` against a private spamd on loopback, and removes the
# package again (dpkg --purge, so dpkg keeps no record of it).  Exits 0
# only when every step worked; the last line says which step failed.
#
# Needs root (dpkg -i).  The private spamd is stopped by its pid and the
# package removed on every way out.  One run at a time: a second waits for
# the first (a lock under /tmp), as both would install the same package.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
package=mtacli-spamassassin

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
cleanup() {
    scripts/spamd-private.sh stop "$work/spamd" >/dev/null 2>&1 || true
    if [ "$installed" = yes ]; then
        dpkg --purge "$package" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; say "could not remove $package"; }
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'say "INTERRUPTED"; exit 130' INT
trap 'say "INTERRUPTED"; exit 143' TERM

say "building the package (scripts/package.sh)"
deb=$(scripts/package.sh | tail -n 1) || fail "scripts/package.sh failed"
say "built $deb"

# Errors fail the check; the warnings that remain are shown for the record.
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
sed 's/^/    /' "$work/lintian.log"
say "lintian: no errors"

dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i $deb"; }
installed=yes
say "installed $(dpkg-query -W -f='${Package} ${Version}' "$package")"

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
if dpkg -L "$package" | grep -qx "$milter"; then
    milter_help=$("$milter" --help) || fail "$milter --help exited $?, want 0"
    printf '%s\n' "$milter_help" | grep -qF -- "(default $plugin)" || fail "$milter --help does not name $plugin as its default"
    man -w 8 bmimilter >/dev/null 2>&1 || fail "man finds no page bmimilter(8)"
    say "$milter --help runs and names $plugin; man finds bmimilter(8)"
elif [ -e /usr/include/libmilter/mfapi.h ]; then
    fail "libmilter's header is installed, but the package has no $milter"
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
say "pkg-config mtahost and find_package(mtahost) build working programs"

say "starting a private spamd on 127.0.0.1"
scripts/spamd-private.sh start "$work/spamd" || fail "the private spamd did not start"
port=$(sed -n 's/^PORT=//p' "$work/spamd/env")
printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=30\n' "$port" >"$work/check.options"
say "$tool --options $work/check.options --check"
status=0
"$tool" --options "$work/check.options" --check || status=$?
[ "$status" -eq 0 ] || fail "the installed bmicheck --check exited $status, want 0"

scripts/spamd-private.sh stop "$work/spamd" >/dev/null
dpkg --purge "$package" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg --purge $package"; }
installed=no
[ ! -e "$tool" ] && [ ! -e "$plugin" ] && [ ! -e "$milter" ] || fail "dpkg --purge left $tool, $milter or $plugin behind"
! dpkg-query -W "$package" >/dev/null 2>&1 || fail "dpkg still lists $package after the purge"
say "OK: the package passes lintian, installs, checks a private spamd with the installed bmicheck, and removes cleanly"
