#!/bin/bash
# user_groups_compare.sh OLD_PLUGIN [NEW_PLUGIN] [ROUNDS] [MESSAGES]
# (an empty NEW_PLUGIN takes this build's)
#
# The plug-in's CPU time a message for one user, this build's against
# another's (a build of main, say), without USER_BY_RECIPIENT: both
# through mtacli_user_groups_load --no-mapping against canned daemons that
# answer at once, one round of each in turn, ROUNDS rounds (default 5) of
# MESSAGES messages (default 20000).  Prints each round with its ratio,
# the ratio of the medians and the median of the rounds' ratios (a busy
# machine moves both builds of a round alike, so that is the steadier
# figure); the host thread's CPU is the plug-in's, as the daemons run on
# threads of their own.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
old=$1
new=${2:-$build/lib/libmtacli_spamassassin.so}
rounds=${3:-5}
messages=${4:-20000}
program=$build/bin/mtacli_user_groups_load
[ -x "$program" ] || { echo "user_groups_compare: build mtacli_user_groups_load first ($program)" >&2; exit 1; }
errors=$(mktemp /tmp/user-groups-compare.XXXXXX)
trap 'rm -f "$errors"' EXIT

# The CPU time a message of the plug-in $1; a run that gives no figure (a
# plug-in that does not load, say) ends the script with its last lines.
cpu_of() {
    local figure
    figure=$("$program" --no-mapping --users 1 --delay 0 --daemons 1 --messages "$messages" --plugin "$1" \
        2>"$errors" | awk 'NF == 5 && $1 == "1" {print $3}')
    [ -n "$figure" ] || {
        echo "user_groups_compare: no figure from $1:" >&2
        tail -5 "$errors" >&2
        exit 1
    }
    echo "$figure"
}

old_figures=()
new_figures=()
ratios=()
for round in $(seq "$rounds"); do
    o=$(cpu_of "$old")
    n=$(cpu_of "$new")
    old_figures+=("$o")
    new_figures+=("$n")
    r=$(awk -v o="$o" -v n="$n" 'BEGIN {printf "%.3f", n / o}')
    ratios+=("$r")
    echo "round $round: old $o us, new $n us a message: ${r}x"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
mo=$(median "${old_figures[@]}")
mn=$(median "${new_figures[@]}")
awk -v o="$mo" -v n="$mn" 'BEGIN {printf "median: old %.1f us, new %.1f us a message: %.3fx\n", o, n, n / o}'
echo "median of the rounds' ratios: $(median "${ratios[@]}")x"
