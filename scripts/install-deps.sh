#!/bin/sh
# Make sure the build tools and the real peers the tests run are present.
# As root, missing Debian packages are installed; otherwise the script names
# the one command to run and fails.
set -eu
packages="clang-format cmake g++ libgtest-dev libgmock-dev libbenchmark-dev spamd spamassassin microsocks dante-server mmdebstrap rspamd python3 procps valgrind clang libclang-rt-14-dev strace util-linux dpkg-dev file lintian groff-base man-db pkgconf haproxy gnuplot-nox linux-perf spamc postfix swaks libmilter-dev miltertest libssl-dev openssl nftables vde-switch vde-wirefilter stunnel4 libc-ares-dev dnsmasq-base iproute2 prometheus-cpp-dev libmicrohttpd-dev prometheus debhelper libsystemd-dev"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing" >&2
    echo "run: sudo apt-get update && sudo apt-get install -y$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# The daemons' packages start their services on install where they can;
# nothing here relies on those: the tests start private instances.  The
# recommended packages come too (sa-compile, spamc and the perl modules
# spamd prefers): that is the set the tests are known to pass with.
# Postfix is a test peer only (tests/peers/postfix.sh runs private
# instances): "No configuration" keeps its package from writing a system
# main.cf, so no system-wide Postfix is set up or started.
case " $missing " in
*" postfix "*)
    echo 'postfix postfix/main_mailer_type select No configuration' | debconf-set-selections
    ;;
esac
apt-get install -y -qq $missing >/dev/null
case " $missing " in
*" postfix "*)
    if [ -f /etc/postfix/main.cf ]; then
        echo "install-deps: the postfix package configured a system-wide Postfix (/etc/postfix/main.cf)" >&2
    fi
    if command -v ss >/dev/null && ss -Hltn 'sport = :25' | grep -q .; then
        echo "install-deps: something listens on port 25 after installing postfix; stop it (the tests run their own)" >&2
        exit 1
    fi
    ;;
esac
