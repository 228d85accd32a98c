#!/bin/sh
# bad_policy_options.sh BMIMILTER PLUGIN - a policy option whose value
# cannot be used stops bmimilter at start with exit status 2 and one line
# naming the option and what is wrong, before it loads anything or listens.
set -eu
milter=$1
plugin=$2
work=$(mktemp -d /tmp/bmimilter-policy-XXXXXX)
trap 'rm -rf "$work"' EXIT
printf 'HOST=127.0.0.1\nPORT=783\nTIMEOUT=5\n' >"$work/milter.options"
failures=0

# expect_refusal WANTED OPTION VALUE
expect_refusal() {
    wanted=$1
    shift
    status=0
    timeout 30 "$milter" --foreground --allow-root --plugin "$plugin" --options "$work/milter.options" \
        --socket "local:$work/milter.sock" "$@" >"$work/out" 2>&1 || status=$?
    if [ "$status" -eq 2 ] && grep -q -F -- "$wanted" "$work/out" && [ ! -e "$work/milter.sock" ]; then
        echo "ok: $*"
    else
        echo "FAIL: $*: exit $status, want 2 and \"$wanted\"; it said:" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
}

score="--action-score takes a score of at least 0, such as 15 or 7.5"
expect_refusal "$score, not \"-1\"" --action-score -1
expect_refusal "$score, not \"-0.5\"" --action-score=-0.5
expect_refusal "$score, not \"fifteen\"" --action-score fifteen
expect_refusal "$score, not \"15x\"" --action-score 15x
expect_refusal "--action-score needs a value" --action-score
size="--skip-larger-than takes a whole number of bytes above 0"
expect_refusal "$size, not \"-1\"" --skip-larger-than -1
expect_refusal "$size, not \"0\"" --skip-larger-than 0
expect_refusal "$size, not \"10k\"" --skip-larger-than 10k
expect_refusal "$size, not \"big\"" --skip-larger-than=big
expect_refusal "--skip-networks: \"10.0.0/8\" is no IPv4 or IPv6 address or network" --skip-networks 10.0.0/8
expect_refusal "--skip-networks: the prefix length of \"10.0.0.0/33\" is not a whole number from 0 to 32" \
    --skip-networks 10.0.0.0/8,10.0.0.0/33
expect_refusal "--skip-networks has an empty entry" --skip-networks "10.0.0.0/8,"
expect_refusal "--subject-tag must not hold a line break" --subject-tag "$(printf '[SPAM]\r\nBcc: x@example.org')"
expect_refusal "--subject-tag must not hold a line break" --subject-tag "$(printf '[SPAM]\nX')"
expect_refusal "--subject-tag needs a value that is not empty" --subject-tag ""
expect_refusal "--subject-tag must not hold control characters (a tab among them)" --subject-tag "$(printf '[SPAM]\tx')"
expect_refusal "--subject-tag must not start with a blank" --subject-tag " [SPAM]"
expect_refusal "--subject-tag is 70000 bytes long; a tag must fit on the Subject's first line, 989 bytes at most" \
    --subject-tag "$(head -c 70000 /dev/zero | tr '\0' x)"
expect_refusal "--skip-authenticated takes no value" --skip-authenticated=yes
expect_refusal "--spam-headers takes no value" --spam-headers=1

[ "$failures" -eq 0 ] || exit 1
