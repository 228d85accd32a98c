#!/bin/sh
# package.sh - builds the Debian package: build-pkg/mtacli-spamassassin_<version>_<arch>.deb
#
# Configures a release build for prefix /usr in build-pkg/ (MTACLI_PKG_BUILD_DIR
# names another), with Debian's hardening flags from dpkg-buildflags, without
# tests or benchmarks, and runs CPack.  The last line of output is the path
# of the package.  Needs dpkg-dev and file (scripts/install-deps.sh);
# bmimilter comes into the package where libmilter-dev is installed.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${MTACLI_PKG_BUILD_DIR:-build-pkg}
jobs=$(nproc 2>/dev/null || echo 2)

for tool in dpkg-buildflags dpkg-shlibdeps file; do
    command -v "$tool" >/dev/null || { echo "package: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# The flags a Debian package build uses, every hardening feature on; the
# preprocessor's go with the compilers', as CMake takes no CPPFLAGS.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

# A fresh configuration each time, so that no cached choice of an earlier
# run (another prefix, tests on) slips into the package.
rm -rf "$build"
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DMTACLI_BENCH=OFF >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; echo "package: cmake could not configure $build" >&2; exit 1; }
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
    { tail -n 40 "$build/build.log" >&2; echo "package: the build failed (log in $build/build.log)" >&2; exit 1; }
(cd "$build" && cpack -G DEB >cpack.log 2>&1) ||
    { tail -n 40 "$build/cpack.log" >&2; echo "package: cpack failed (log in $build/cpack.log)" >&2; exit 1; }

set -- "$build"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "package: want one .deb in $build, found: $*" >&2; exit 1; }
echo "$1"
