#!/bin/bash
# learn_compare.sh [COUNT] - teaching spamd through the plug-in against
# spamc -L started once per message, through the same spamd.
#
# Starts a private learning spamd on loopback (scripts/spamd-private.sh
# with SPAMD_PRIVATE_LEARN: --allow-tell, Bayes on, a database a user) and
# learns COUNT messages (default 200: copies of examples/messages/plain.eml,
# each with a Message-ID of its own) as spam, one after the other, for a
# user of their own per run:
#   plugin     bmicheck --learn spam, one process, one system
#   spamc -L   Debian's spamc -L spam, started once per message
# and prints the wall time of each run, the messages a second and the
# ratio to the plug-in's run, and the spam count spamd's database shows for
# each user afterwards (sa-learn --dump magic), which must be COUNT for
# both.  The daemon is stopped at the end.
#
# BUILD_DIR (default build) is the CMake build directory; bmicheck must be
# built there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
timed_run_name=learn_compare
# shellcheck source=timed_run.sh
. "$here/timed_run.sh"
compare_setup "$@"
command -v sa-learn >/dev/null || { echo "learn_compare: sa-learn is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/learn-compare.XXXXXX)
chmod 755 "$work"
stop_all() {
    "$root/scripts/spamd-private.sh" stop "$work/spamd" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap stop_all EXIT INT TERM

SPAMD_PRIVATE_LEARN="$work/users" "$root/scripts/spamd-private.sh" start "$work/spamd" >/dev/null
port=$(sed -n 's/^PORT=//p' "$work/spamd/env")

# Each message its own Message-ID (the plug-in's run sends a Message-ID
# once) and a last line of its own (Bayes takes a body it has seen for a
# message it has learnt).
mkdir "$work/messages"
for i in $(seq -w 1 "$count"); do
    {
        printf 'Message-ID: <learn-%s@bench.example>\n' "$i"
        grep -v -i '^Message-ID:' "$root/examples/messages/plain.eml"
        printf 'Copy %s of the benchmark.\n' "$i"
    } >"$work/messages/$i.eml"
done
printf 'HOST=127.0.0.1\nPORT=%s\nTIMEOUT=60\n' "$port" >"$work/learn.options"

spamc_each() {
    local message
    for message in "$work"/messages/*.eml; do
        spamc -d 127.0.0.1 -p "$port" -u bench-spamc -L spam <"$message" >/dev/null
    done
}

# The spam count of USER's database, as sa-learn reads it.
learned() { sa-learn --dbpath "$work/users/$1/bayes" --dump magic 2>/dev/null | awk '$7 == "nspam" { print $3 }'; }

# Warm the daemon (its first message loads the rules' caches) for a user of
# its own.
"$bmicheck" --options "$work/learn.options" --learn ham --user bench-warm "$root/examples/messages/plain.eml" \
    >/dev/null 2>&1 || true

run "plugin" "$bmicheck" --options "$work/learn.options" --learn spam --user bench-plugin "$work/messages"
plugin=$took
run "spamc -L" spamc_each
spamc=$took

line() { awk -v label="$1" -v ns="$2" -v base="$plugin" -v n="$count" -v got="$3" \
    'BEGIN { printf "%-10s %8.2f s  %7.1f messages/s  %5.2f x the plug-in  (%s learned)\n", label, ns / 1e9, n / (ns / 1e9), ns / base, got }'; }
echo "$count messages learnt as spam, one at a time, spamd on loopback:"
line "plugin" "$plugin" "$(learned bench-plugin)"
line "spamc -L" "$spamc" "$(learned bench-spamc)"
