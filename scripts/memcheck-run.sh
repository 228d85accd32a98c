#!/bin/sh
# memcheck-run.sh LOGDIR PROGRAM [ARG...]
#
# Runs PROGRAM under valgrind's memcheck with the settings every memory
# check of this project uses, and writes valgrind's report to
# LOGDIR/NAME.log, where NAME is $MEMCHECK_NAME or else PROGRAM's base name
# (one log per run: a second run under the same name replaces it).
# scripts/memcheck.sh hands it to CTest as MTACLI_TEST_WRAPPER and runs
# bmicheck through it.
#
# What counts as a fault: any memcheck error (invalid read or write, use of
# an uninitialised value, bad free, overlapping copy, ...) and any block
# definitely or indirectly lost at exit.  Blocks still reachable at exit
# (the host's node cache, the C++ runtime's pools) are not, nor are
# possibly lost ones: valgrind cannot tell those from a pointer into the
# middle of a live block.  Descriptors are not tracked: the tests prove
# closed sockets closed themselves.
#
# Exit status: MEMCHECK_FAULT (99) when valgrind found a fault, otherwise
# PROGRAM's own status (the programs run here use 0..3); 2 for a usage
# error.  PROGRAM runs without a time bound: the caller sets one.
set -eu

MEMCHECK_FAULT=99

if [ $# -lt 2 ]; then
    echo "usage: $0 LOGDIR PROGRAM [ARG...]" >&2
    exit 2
fi
logdir=$1
shift
name=${MEMCHECK_NAME:-$(basename "$1")}
mkdir -p "$logdir"

# --track-origins names the allocation or stack frame an uninitialised
# value came from; the programs run here are small enough to afford it.
exec valgrind --tool=memcheck --error-exitcode="$MEMCHECK_FAULT" \
    --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --track-fds=no --track-origins=yes \
    --num-callers=40 --log-file="$logdir/$name.log" "$@"
