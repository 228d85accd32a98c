#!/bin/sh
# man_pages_render.sh MAN_DIR - every page in MAN_DIR (the configured man
# pages of a build) renders with no groff warning at all.  Exit 77 (CTest's
# skip) when groff is not installed.
set -eu
dir=$1
command -v groff >/dev/null || { echo "groff is not installed: skipped"; exit 77; }
status=0
count=0
for page in "$dir"/*.[1-8]; do
    [ -f "$page" ] || continue
    count=$((count + 1))
    warnings=$(groff -ww -z -man "$page" 2>&1) || true
    if [ -n "$warnings" ]; then
        echo "$page:" >&2
        echo "$warnings" >&2
        status=1
    fi
done
[ "$count" -gt 0 ] || { echo "no man pages in $dir" >&2; exit 1; }
[ "$status" -eq 0 ] && echo "$count man pages render without warnings"
exit "$status"
