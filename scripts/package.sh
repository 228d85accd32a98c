#!/bin/sh
# package.sh - builds the Debian packages in build-pkg/: libmtahost1,
# libmtahost-dev, mtacli-spamassassin and bmimilter, each
# <package>_<version>_<arch>.deb
#
# Configures a release build for prefix /usr in build-pkg/ (MTACLI_PKG_BUILD_DIR
# names another), with Debian's hardening flags from dpkg-buildflags, without
# tests or benchmarks, with bmimilter's service files, and runs CPack.  The
# output ends with the paths of the packages, one a line.  Needs dpkg-dev
# and file (scripts/install-deps.sh); the bmimilter package is built where
# libmilter-dev is installed.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${MTACLI_PKG_BUILD_DIR:-build-pkg}
jobs=$(nproc 2>/dev/null || echo 2)

for tool in dpkg-buildflags dpkg-shlibdeps dpkg-deb file strip; do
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
# Binaries are stripped as Debian strips them, the compiler's .comment and
# .note sections with the symbols.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DMTACLI_BENCH=OFF -DMTACLI_INSTALL_SERVICE=ON \
    -DCMAKE_STRIP="$here/scripts/debian-strip.sh" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; echo "package: cmake could not configure $build" >&2; exit 1; }
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
    { tail -n 40 "$build/build.log" >&2; echo "package: the build failed (log in $build/build.log)" >&2; exit 1; }
(cd "$build" && cpack -G DEB >cpack.log 2>&1) ||
    { tail -n 40 "$build/cpack.log" >&2; echo "package: cpack failed (log in $build/cpack.log)" >&2; exit 1; }

# CPack gives a package with a library in /usr/lib a postinst and a postrm
# that call ldconfig; dpkg's ldconfig trigger (cmake/debian/libmtahost1/
# triggers) does that job, so libmtahost1 is packed again without them.
library_deb=$(echo "$build"/libmtahost1_*.deb)
[ -f "$library_deb" ] || { echo "package: CPack made no libmtahost1 package in $build" >&2; exit 1; }
rm -rf "$build/libmtahost1.unpacked"
dpkg-deb -R "$library_deb" "$build/libmtahost1.unpacked"
rm -f "$build/libmtahost1.unpacked/DEBIAN/postinst" "$build/libmtahost1.unpacked/DEBIAN/postrm"
dpkg-deb --root-owner-group --build "$build/libmtahost1.unpacked" "$library_deb" >/dev/null
rm -rf "$build/libmtahost1.unpacked"

set -- "$build"/*.deb
[ $# -ge 3 ] && [ -f "$1" ] || { echo "package: want a .deb for each package in $build, found: $*" >&2; exit 1; }
printf '%s\n' "$@"
