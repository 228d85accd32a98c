#!/usr/bin/env python3
"""farm_pressure_test.py BMIMILTER PLUGIN DIR

Three real spamd with two children each (--max-children 2) and a burst of
200 messages at once through bmimilter, from 200 miltertest processes
(pressure_message.lua), twice: once without MAX_IN_FLIGHT, as a farm runs
today, and once with MAX_IN_FLIGHT=2 and IN_FLIGHT_WAIT.  With the bound:

  - no daemon ever holds more than 2 connections of ours: /proc/net/tcp
    is sampled every 2 ms through the burst for the established
    connections on each daemon's address and port (those waiting in
    spamd's backlog included);
  - no message waits past IN_FLIGHT_WAIT (the plug-in's "after N ms of
    waiting" lines, with a slack for a busy machine);
  - every message is either judged or answered 451, and every 451 is the
    bound's ("Every SpamAssassin server is at MAX_IN_FLIGHT").

FARM_PRESSURE_WAIT_MS (default 250) is IN_FLIGHT_WAIT, short so that the
burst meets it; FARM_PRESSURE_MESSAGES (default 200) the burst's size.
Both runs print their figures: judged messages a second, 451s, the most
connections seen on one daemon.  They are figures, not assertions: speed
is for the benchmarks.

Everything runs in network and mount namespaces of its own, which the
script makes by running itself again under unshare(1): the daemons listen
on 10.54.0.11..13:783, addresses of the namespace's loopback, and
/etc/hosts and /etc/resolv.conf are bind-mounted over with files of the
test's own, which name those addresses (spamd looks its clients up) and
send no query anywhere.  The script
exits 77, with a line saying why, when it is not root, when namespaces
cannot be made, or when spamd or miltertest are missing.  Every wait is
bounded.
"""
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import farm_namespace as ns

MESSAGES = int(os.environ.get("FARM_PRESSURE_MESSAGES", "200"))
BOUND = 2  # MAX_IN_FLIGHT, and each spamd's --max-children
WAIT_MS = int(os.environ.get("FARM_PRESSURE_WAIT_MS", "250"))  # IN_FLIGHT_WAIT: short, so a burst meets it
WAIT_SLACK_MS = 500  # a busy machine's scheduling
BURST_LIMIT = 300  # seconds for one burst
SAMPLE_GAP = 0.002
DAEMONS = ["10.54.0.%d" % (11 + n) for n in range(3)]
PORT = 783
HERE = os.path.dirname(os.path.abspath(__file__))


skip, fail = ns.skip, ns.fail


def outer(argv):
    return ns.enter(argv, "farm pressure test", ["ip", "spamd", "miltertest", "unshare"], "FARM_PRESSURE_INSIDE")


# /proc/net/tcp writes an IPv4 address as the hex of its four bytes in
# the machine's order, and the port in hex.
def proc_address(address, port):
    packed = bytes(int(part) for part in address.split("."))
    return "%08X:%04X" % (int.from_bytes(packed, sys.byteorder), port)


# States a daemon's side of a connection is busy in: ESTABLISHED (also
# while it waits in the backlog) and CLOSE_WAIT.
BUSY_STATES = {"01", "08"}


# A pass over /proc/net/tcp is no snapshot: a connection that ends while
# the pass goes on and one that begins behind it can both be read as
# established.  A connection counts towards a sample's figure only when
# the next pass finds it too, so that such a pair is not taken for two
# held at once; a request lasts many passes.  The raw figure is kept
# beside it.
class ConnectionSampler(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.keys = {proc_address(a, PORT): a for a in DAEMONS}
        self.most = {a: 0 for a in DAEMONS}
        self.most_raw = {a: 0 for a in DAEMONS}
        self.samples = 0
        self.stopping = threading.Event()

    def one_pass(self):
        held = {a: set() for a in DAEMONS}
        with open("/proc/net/tcp") as table:
            next(table)
            for line in table:
                fields = line.split()
                daemon = self.keys.get(fields[1])
                if daemon is not None and fields[3] in BUSY_STATES:
                    held[daemon].add(fields[2])
        return held

    def run(self):
        last = self.one_pass()
        while not self.stopping.is_set():
            time.sleep(SAMPLE_GAP)
            now = self.one_pass()
            for a in DAEMONS:
                self.most_raw[a] = max(self.most_raw[a], len(now[a]))
                self.most[a] = max(self.most[a], len(last[a] & now[a]))
            last = now
            self.samples += 1


class Farm:
    def __init__(self, bmimilter, plugin, top):
        self.bmimilter, self.plugin, self.top = bmimilter, plugin, top

    def daemon_dir(self, n):
        return os.path.join(self.top, "spamd%d" % n)

    def make_network(self):
        ns.add_addresses(DAEMONS)

    # spamd asks for the name of each client address and drops a
    # connection whose look-up fails: the namespace's addresses get names
    # from a hosts file of the test's own, and no DNS server is asked.
    def cover_resolver_files(self):
        names = "".join("%s spamd%d.farm.test\n" % (a, n) for n, a in enumerate(DAEMONS))
        ns.cover_resolver_files(self.top, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
                                "127.0.0.1 localhost\n::1 localhost\n" + names)

    def start_spamd(self):
        ns.start_spamd([(self.daemon_dir(n), {
            "SPAMD_PRIVATE_CHILDREN": str(BOUND),
            "SPAMD_PRIVATE_EXTRA_ARGS": "--listen=%s:%d --allowed-ips=10.54.0.0/24" % (address, PORT)})
            for n, address in enumerate(DAEMONS)])

    def stop(self):
        ns.stop_spamd([self.daemon_dir(n) for n in range(len(DAEMONS))])

    def burst(self, name, more_options):
        """One burst through a bmimilter of its own: the figures, or a failure."""
        options = os.path.join(self.top, name + ".options")
        with open(options, "w") as f:
            f.write("HOST=%s\nPORT=%d\nCONNECT_TIMEOUT=30\nTIMEOUT=120\nHOST_RETRY=5\n%s" %
                    (",".join(DAEMONS), PORT, more_options))
        plugin_log = os.path.join(self.top, name + ".plugin.log")
        socket_path = os.path.join(self.top, name + ".sock")
        milter_out_path = os.path.join(self.top, name + ".bmimilter.out")
        milter_out = open(milter_out_path, "w")
        milter = subprocess.Popen([self.bmimilter, "--foreground", "--allow-root", "--options", options,
                                   "--socket", "local:" + socket_path, "--plugin", self.plugin, "--log", plugin_log,
                                   "--on-error", "tempfail"], stdout=milter_out, stderr=subprocess.STDOUT)
        try:
            for _ in range(100):
                if os.path.exists(socket_path):
                    break
                time.sleep(0.1)
            else:
                fail("bmimilter did not listen within 10 s")
            figures = self.send_burst(name, socket_path, plugin_log)
        finally:
            milter_end = ns.stop_milter(milter, milter_out_path)
            milter_out.close()
        if milter_end is not None:
            fail("%s: %s" % (name, milter_end))
        return figures

    def send_burst(self, name, socket_path, plugin_log):
        script = os.path.join(HERE, "pressure_message.lua")
        sampler = ConnectionSampler()
        sampler.start()
        started = time.monotonic()
        clients = [subprocess.Popen(["miltertest", "-s", script, "-D", "SOCKET=local:" + socket_path,
                                     "-D", "N=%d" % n], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                   for n in range(1, MESSAGES + 1)]
        outputs = []
        last_judged = started
        try:
            for client in clients:
                left = BURST_LIMIT - (time.monotonic() - started)
                try:
                    out, _ = client.communicate(timeout=max(left, 1))
                except subprocess.TimeoutExpired:
                    fail("%s: the burst did not end within %d s" % (name, BURST_LIMIT))
                text = out.decode(errors="replace")
                outputs.append((client.returncode, text))
                if "judged" in text:
                    last_judged = max(last_judged, time.monotonic())
        finally:
            for client in clients:
                if client.poll() is None:
                    client.kill()
                    client.wait()
            sampler.stopping.set()
            sampler.join(timeout=5)
        elapsed = time.monotonic() - started
        bad = [(code, text) for code, text in outputs if code != 0 or ("judged" not in text and
                                                                      "deferred" not in text)]
        judged = sum(1 for _, text in outputs if "judged" in text)
        deferred = sum(1 for _, text in outputs if "deferred" in text)
        log = open(plugin_log, errors="replace").read() if os.path.exists(plugin_log) else ""
        waits = [int(m) for m in re.findall(r"Every spamd server is at MAX_IN_FLIGHT \(\d+\) after (\d+) ms", log)]
        return {
            "name": name, "elapsed": elapsed, "judged": judged, "deferred": deferred, "bad": bad,
            "rate": judged / (last_judged - started) if last_judged > started else 0.0,
            "most": sampler.most, "most_raw": sampler.most_raw, "samples": sampler.samples, "waits": waits, "log": log,
        }


def show(figures):
    print("%s: %d messages in %.1f s: %d judged (%.1f a second), %d answered 451; most connections on each "
          "daemon: %s (in one pass: %s; %d samples); longest wait before a 451: %s ms" %
          (figures["name"], MESSAGES, figures["elapsed"], figures["judged"], figures["rate"], figures["deferred"],
           " ".join("%s:%d" % (a, n) for a, n in figures["most"].items()),
           " ".join(str(n) for n in figures["most_raw"].values()), figures["samples"],
           max(figures["waits"]) if figures["waits"] else "-"))


def inner(bmimilter, plugin, top):
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(top)
    os.chmod(top, 0o755)
    farm = Farm(bmimilter, plugin, top)
    try:
        farm.make_network()
        farm.cover_resolver_files()
        farm.start_spamd()
        today = farm.burst("without MAX_IN_FLIGHT", "")
        show(today)
        bounded = farm.burst("MAX_IN_FLIGHT=%d" % BOUND,
                             "MAX_IN_FLIGHT=%d\nIN_FLIGHT_WAIT=%d\n" % (BOUND, WAIT_MS))
        show(bounded)
    finally:
        farm.stop()

    problems = []
    for figures in (today, bounded):
        if figures["bad"]:
            problems.append("%s: %d messages neither judged nor answered 451 (first: %s)" %
                            (figures["name"], len(figures["bad"]), figures["bad"][0][1][-500:]))
    over = {a: n for a, n in bounded["most"].items() if n > BOUND}
    if over:
        problems.append("with MAX_IN_FLIGHT=%d a daemon held more connections: %s" % (BOUND, over))
    if bounded["samples"] < 10:
        problems.append("only %d samples of the connections were taken" % bounded["samples"])
    late = [w for w in bounded["waits"] if w > WAIT_MS + WAIT_SLACK_MS]
    if late:
        problems.append("messages waited past IN_FLIGHT_WAIT=%d: %s ms" % (WAIT_MS, late[:5]))
    if len(bounded["waits"]) != bounded["deferred"]:
        problems.append("%d answers 451 but %d lines of the bound in the log" %
                        (bounded["deferred"], len(bounded["waits"])))
    if bounded["judged"] == 0:
        problems.append("with the bound no message was judged")
    if problems:
        fail("; ".join(problems))
    print("PASS: farm pressure")
    return 0


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    if os.environ.get("FARM_PRESSURE_INSIDE") != "1":
        return outer(argv)
    return inner(*argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
