#!/bin/sh
# A library must export exactly its interface, nothing of its internals or
# of the C++ runtime.  EXPECTED is a list of names, one a line, or a Debian
# symbols file (" name@Base version" lines), whose names are then compared.
# usage: exported_symbols.sh LIBRARY EXPECTED
set -eu
library=$1
expected=$2
want=$(mktemp)
got=$(mktemp)
trap 'rm -f "$want" "$got"' EXIT
if head -n 1 "$expected" | grep -q '^lib[^ ]*\.so\.[0-9][0-9]* '; then
    sed -n 's/^ \([^@ ]*\)@.*/\1/p' "$expected" | sort -u >"$want"
else
    sort -u "$expected" >"$want"
fi
nm -D --defined-only "$library" | awk '{print $NF}' | sort -u >"$got"
if ! diff -u "$want" "$got"; then
    echo "exported symbols of $library differ from $expected (- want, + got)" >&2
    exit 1
fi
echo "$(wc -l <"$got") exported symbols, as listed"
