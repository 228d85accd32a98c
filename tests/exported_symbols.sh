#!/bin/sh
# The plug-in must export exactly the interface: the bmi* calls and
# read_status, nothing of its internals or of the C++ runtime.
# usage: exported_symbols.sh LIBRARY EXPECTED_LIST
set -eu
library=$1
expected=$2
got=$(mktemp)
trap 'rm -f "$got"' EXIT
nm -D --defined-only "$library" | awk '{print $NF}' | sort -u >"$got"
if ! diff -u "$expected" "$got"; then
    echo "exported symbols of $library differ from $expected (- want, + got)" >&2
    exit 1
fi
echo "$(wc -l <"$got") exported symbols, as listed"
