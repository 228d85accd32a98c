#!/bin/sh
# debian-strip.sh FILE - strips a binary for a Debian package as dh_strip
# does: the symbols not needed to run or link it, and the compiler's
# .comment and .note sections (lintian: binary-has-unneeded-section).
# scripts/package.sh gives it to CMake as its strip program.
exec strip --remove-section=.comment --remove-section=.note --strip-unneeded "$@"
