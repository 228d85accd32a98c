#!/bin/sh
# rootfs.sh CACHE_DIR [PACKAGE...] - prints the path of a Debian root file
# system tarball for the booted-systemd test, made with mmdebstrap when the
# cache has none.  The PACKAGEs come on top of the list below: what the
# packages under test depend on.
#
# The tarball's name carries a hash of this script (its package list and
# set-up) and of the PACKAGEs, so a change of either makes a new one and a
# second run is quick.
# Postfix is set up for local delivery only: it listens on loopback and any
# other destination bounces, so no mail can leave.  spamd and spamassassin
# come without their cron job's rule updates.  Postfix's own .deb is kept in
# /root/peers/, so that the test can install it after bmimilter.  pkgconf
# (and no libssl-dev) is there to use libmtahost-dev as a user would, and
# autopkgtest (with dpkg-dev, for a source tree) to run debian/tests.  Exit 77 when mmdebstrap is
# missing or cannot make the tree.
set -eu
cache=$1
shift
release=bookworm
extra=$(printf '%s\n' "$@" | sort -u | tr '\n' ' ')
packages="$extra systemd dbus postfix spamd spamc spamassassin swaks adduser libmilter1.0.1 procps iproute2 pkgconf autopkgtest dpkg-dev"

command -v mmdebstrap >/dev/null || { echo "rootfs: mmdebstrap is missing (scripts/install-deps.sh)" >&2; exit 77; }
key=$({ cat "$0"; echo "$extra"; } | sha256sum | cut -c1-16)
tarball=$cache/rootfs-$release-$key.tar
if [ -s "$tarball" ]; then
    echo "$tarball"
    exit 0
fi
mkdir -p "$cache"

# The mirror apt uses on this machine.
mirror=$(sed -n 's/^URIs:[[:space:]]*\(http[^[:space:]]*debian\)[[:space:]]*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb[[:space:]]\{1,\}\(http[^[:space:]]*debian\)[[:space:]].*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
[ -n "$mirror" ] || { echo "rootfs: no Debian mirror in /etc/apt/sources.list*" >&2; exit 77; }

partial=$tarball.partial.$$
trap 'rm -f "$partial"' EXIT
log=$cache/rootfs-$release-$key.log
if ! mmdebstrap --variant=apt --mode=root --format=tar \
    --include="$(echo "$packages" | tr ' ' ',')" \
    --essential-hook='echo "postfix postfix/main_mailer_type select Local only" | chroot "$1" debconf-set-selections' \
    --essential-hook='echo "postfix postfix/mailname string test.invalid" | chroot "$1" debconf-set-selections' \
    --customize-hook='chroot "$1" postconf -e inet_interfaces=loopback-only inet_protocols=ipv4 default_transport=error relay_transport=error mydestination=test.invalid,localhost' \
    --customize-hook='rm -f "$1"/etc/cron.daily/spamassassin "$1"/etc/cron.d/spamassassin' \
    --customize-hook='mkdir -p "$1"/root/peers && cp "$1"/var/cache/apt/archives/postfix_*.deb "$1"/root/peers/' \
    --customize-hook='echo test-systemd >"$1"/etc/hostname' \
    "$release" "$partial" "$mirror" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "rootfs: mmdebstrap could not make the root file system (log: $log)" >&2
    exit 77
fi
mv "$partial" "$tarball"
echo "$tarball"
