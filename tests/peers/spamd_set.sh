# shellcheck shell=bash
# shellcheck disable=SC2034 # private and action are read by the sourcing script
# shellcheck disable=SC2154 # here comes from the sourcing script
# spamd_set.sh - the part the fixtures on private spamd have in common:
# "start|stop DIR", and a set of daemons of scripts/spamd-private.sh, one
# in DIR/NAME each.  Sourced, after `set -eu` and with `here` set to
# tests/peers, by spamd_users.sh, spamd_learn.sh and spamd_tls.sh; it
# reads their arguments and sets
#   private  the path of scripts/spamd-private.sh
#   action   start or stop
#   dir      DIR, made and absolute
# A script that uses spamd_set_start defines start_one NAME, which starts
# the daemon of DIR/NAME and fails when it does not come up.

private="$here/../../scripts/spamd-private.sh"
[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)

# spamd_set_stop NAME...: ends the daemon of each DIR/NAME, if it runs.
spamd_set_stop() {
    local name
    for name in "$@"; do "$private" stop "$dir/$name"; done
}

# spamd_set_start NAME...: start_one for each NAME side by side, as a
# daemon takes seconds to come up; when one fails, all are ended again
# and it returns 1.
spamd_set_start() {
    local name pid failed=0 pids=()
    for name in "$@"; do
        start_one "$name" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    if [ "$failed" -ne 0 ]; then
        spamd_set_stop "$@"
        return 1
    fi
}

# spamd_set_env_lines NAME...: NAME_PORT= and NAME_PID= of each daemon,
# the name in capitals, for the script's DIR/env.
spamd_set_env_lines() {
    local name upper
    for name in "$@"; do
        upper=$(echo "$name" | tr '[:lower:]' '[:upper:]')
        echo "${upper}_PORT=$(sed -n 's/^PORT=//p' "$dir/$name/env")"
        echo "${upper}_PID=$(sed -n 's/^PID=//p' "$dir/$name/env")"
    done
}
