#!/bin/sh
# package.sh - builds the Debian source package and its binary packages
# with dpkg-buildpackage from debian/ (debhelper over the CMake build):
# libmtahost1, libmtahost-dev, mtacli-spamassassin and bmimilter, each
# <package>_<version>_<arch>.deb, with their -dbgsym packages, the source
# (.dsc, .tar.xz) and the .changes, all in build-pkg/ (MTACLI_PKG_BUILD_DIR
# names another).
#
# The tree as git sees it (tracked files and new ones not ignored, with
# their changes) is copied to build-pkg/src/<source>-<version>/ and built
# there, so nothing is written beside the work tree and no earlier build
# slips in.  The directory's path stays the same from build to build: with
# the same tree, a second build gives the same .deb files byte for byte
# (SOURCE_DATE_EPOCH comes from debian/changelog).  The output ends with the
# paths of the four packages, one a line, then the .changes.  Needs
# dpkg-dev, debhelper and the Build-Depends of debian/control
# (scripts/install-deps.sh); at most 6 jobs.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${MTACLI_PKG_BUILD_DIR:-build-pkg}
case "$build" in /*) ;; *) build=$here/$build ;; esac

for tool in dpkg-buildpackage dpkg-parsechangelog dh; do
    command -v "$tool" >/dev/null || { echo "package: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
source=$(dpkg-parsechangelog -l debian/changelog -S Source)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6

rm -rf "$build"
tree=$build/src/$source-$version
mkdir -p "$tree"
# git's view only where this tree is the top of its own work tree (a copy
# of it may lie inside another one, ignored there).
if [ "$(git -C "$here" rev-parse --show-toplevel 2>/dev/null)" = "$here" ]; then
    git -C "$here" ls-files -z --cached --others --exclude-standard |
        (cd "$here" && xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' files) |
        tar -C "$here" --null -T - -cf - | tar -C "$tree" -xf -
else
    tar -C "$here" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
fi

# Signed by nobody: the packages are for this machine and its tests.
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc) \
    >"$build/build.log" 2>&1 ||
    { tail -n 40 "$build/build.log" >&2; echo "package: dpkg-buildpackage failed (log in $build/build.log)" >&2; exit 1; }

changes=$(echo "$build/src/${source}_${version}_"*.changes)
[ -f "$changes" ] || { echo "package: dpkg-buildpackage left no .changes in $build/src" >&2; exit 1; }
for file in "$build"/src/*.deb "$build"/src/*.dsc "$build"/src/*.tar.* "$build"/src/*.buildinfo "$changes"; do
    cp "$file" "$build/"
done
set --
for deb in "$build"/*.deb; do
    case "$deb" in *-dbgsym_*) ;; *) set -- "$@" "$deb" ;; esac
done
[ $# -eq 4 ] || { echo "package: want a .deb for each of the four packages in $build, found: $*" >&2; exit 1; }
printf '%s\n' "$@" "$build/$(basename "$changes")"
