#!/bin/sh
# installed_tree.sh BUILD_DIR BINDIR [SBINDIR] - installs BUILD_DIR under a
# private prefix, moves the whole tree elsewhere, and checks that the moved
# bmicheck finds its own libmtahost and plug-in: --help names the plug-in
# under the new place, and --check starts the plug-in (status 3: no daemon
# listens on the port it is given, rather than 2: the plug-in did not load
# or start).  Where the build has bmimilter, the moved one in SBINDIR
# (default sbin) does the same: --help names the same plug-in, and a start
# on a socket that cannot be made gets past the plug-in and its system
# (status 3 with "cannot listen", rather than 2).  Nothing is left behind.
set -eu
build=$1
bindir=$2
sbindir=${3:-sbin}
work=$(mktemp -d /tmp/mtacli-installed-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "installed_tree: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$work/first" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
mv "$work/first" "$work/moved"
tool=$work/moved/$bindir/bmicheck
[ -x "$tool" ] || fail "no bmicheck at $tool"

# The plug-in a program's --help names as its default.
default_plugin() {
    help=$("$1" --help) || fail "$1 --help failed"
    printf '%s\n' "$help" | sed -n 's/.*--plugin PATH .*(default \(.*\)).*/\1/p'
}

plugin=$(default_plugin "$tool")
case "$plugin" in
"$work/moved/"*) ;;
*) fail "the moved bmicheck's default plug-in is \"$plugin\", not one under $work/moved" ;;
esac
[ -f "$plugin" ] || fail "the default plug-in $plugin does not exist"

# A port nothing listens on: the kernel's pick for a socket that is then
# closed again.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=5\n' "$port" >"$work/check.options"
status=0
"$tool" --options "$work/check.options" --check >"$work/check.out" 2>&1 || status=$?
if [ "$status" -ne 3 ]; then
    cat "$work/check.out" >&2
    fail "bmicheck --check against a closed port exited $status, want 3 (plug-in loaded, daemon unreachable)"
fi
echo "the moved tree's bmicheck loads $plugin and its library"

[ -x "$build/bin/bmimilter" ] || { echo "bmimilter is not built: not checked"; exit 0; }
milter=$work/moved/$sbindir/bmimilter
[ -x "$milter" ] || fail "no bmimilter at $milter"
milter_plugin=$(default_plugin "$milter")
[ "$milter_plugin" = "$plugin" ] ||
    fail "the moved bmimilter's default plug-in is \"$milter_plugin\", not bmicheck's $plugin"
status=0
"$milter" --foreground --allow-root --options "$work/check.options" --socket "local:$work/no-such-dir/milter.sock" \
    >"$work/milter.out" 2>&1 || status=$?
if [ "$status" -ne 3 ] || ! grep -q 'cannot listen' "$work/milter.out"; then
    cat "$work/milter.out" >&2
    fail "bmimilter on a socket in a missing directory exited $status, want 3 with \"cannot listen\" (plug-in started, socket refused)"
fi
echo "the moved tree's bmimilter loads $plugin and its library"
