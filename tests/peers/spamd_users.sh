#!/bin/bash
# spamd_users.sh start|stop DIR
#
# CTest fixture: a private spamd on 127.0.0.1 that reads preferences per
# user from DIR/users/USER/user_prefs (SPAMD_PRIVATE_USERS in
# scripts/spamd-private.sh), made here for four users of the sender
# sender@users.example:
#   alice  required_score 50: a message of a few points is far from spam
#   bob    blacklist_from the sender: spam whatever it says
#   carol  whitelist_from the sender: ham whatever it says
#   dave   no preferences at all: the site's rules alone
# start writes DIR/env with PORT= and PID=; stop ends the daemon.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=spamd_set.sh
. "$here/spamd_set.sh"

write_prefs() {
    local users="$dir/users"
    rm -rf "$users"
    mkdir -p "$users/alice" "$users/bob" "$users/carol" "$users/dave"
    echo "required_score 50" >"$users/alice/user_prefs"
    echo "blacklist_from sender@users.example" >"$users/bob/user_prefs"
    echo "whitelist_from sender@users.example" >"$users/carol/user_prefs"
    : >"$users/dave/user_prefs"
    # spamd reads them as the user it runs as.
    chmod -R a+rX "$users"
}

case "$action" in
start)
    "$private" stop "$dir/spamd"
    write_prefs
    SPAMD_PRIVATE_CHILDREN=2 SPAMD_PRIVATE_USERS="$dir/users" "$private" start "$dir/spamd"
    {
        echo "PORT=$(sed -n 's/^PORT=//p' "$dir/spamd/env")"
        echo "PID=$(sed -n 's/^PID=//p' "$dir/spamd/env")"
    } >"$dir/env.new"
    mv "$dir/env.new" "$dir/env"
    ;;
stop)
    "$private" stop "$dir/spamd"
    rm -f "$dir/env"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
