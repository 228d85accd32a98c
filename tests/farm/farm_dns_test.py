#!/usr/bin/env python3
"""farm_dns_test.py names|srv|milter BMICHECK PLUGIN DIR

A farm of real spamd behind a DNS server of the test's own, changed while
bmicheck --jobs 8 runs 5,000 messages through the plug-in: 3 daemons,
then 5, then 2.  Nothing may fail, no message may reach spamd twice, a
daemon added to the zone must take mail within its TTL and the refresh
gap, and a daemon taken out of it must get none after them.

"names" gives HOST=spamd.farm.test with HOST_REFRESH=1 (A records);
"srv" gives HOST=_spamd._tcp.farm.test, whose SRV record names
spamd.farm.test.  The zone changes only those A records.  "milter" runs
the names through bmimilter (beside BMICHECK) instead, driven by eight
miltertest processes at once (farm_milter.lua), each message checked for
its verdict header.

Everything runs in network and mount namespaces of its own, which the
script makes by running itself again under unshare(1):
  - dnsmasq serves farm.test from a hosts directory on 10.53.0.1:53, with
    no upstream server (it never recurses; any other name is refused);
  - five spamd (scripts/spamd-private.sh, one child each) listen on
    10.53.0.11..15:783, addresses of the namespace's loopback;
  - /etc/resolv.conf and /etc/hosts are bind-mounted over with files of
    the test's own (nameserver 10.53.0.1; localhost alone), so neither the
    machine's resolver nor its hosts file is ever asked: not by the
    start-up look-up (getaddrinfo), nor by c-ares, which DNS_SERVER points
    at 10.53.0.1 anyway.
Nothing leaves the namespace.  The script exits 77, with a line saying why,
when it is not root, when namespaces cannot be made, or when dnsmasq, ip
or spamd are missing.  Every wait is bounded.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import farm_namespace as ns

MESSAGES = int(os.environ.get("FARM_DNS_MESSAGES", "5000"))  # fewer for a quick try by hand
JOBS = 8
TTL = 2  # seconds, dnsmasq's --local-ttl
REFRESH_GAP = 2  # the plug-in's least time between two refreshes
SLACK = 3  # a busy machine's scheduling, and the poll of the logs
RUN_LIMIT = 900  # seconds for the whole batch
DNS = "10.53.0.1"
DAEMONS = {n: "10.53.0.%d" % (10 + n) for n in range(1, 6)}
PHASES = [(0, [1, 2, 3]), (MESSAGES // 3, [1, 2, 3, 4, 5]), (2 * MESSAGES // 3, [4, 5])]
HERE = os.path.dirname(os.path.abspath(__file__))


skip, fail = ns.skip, ns.fail


def outer(argv):
    tools = ["dnsmasq", "ip", "spamd", "unshare"] + (["miltertest"] if argv[1] == "milter" else [])
    return ns.enter(argv, "farm DNS test", tools, "FARM_DNS_INSIDE")


class Farm:
    def __init__(self, form, bmicheck, plugin, top):
        self.form, self.bmicheck, self.plugin, self.top = form, bmicheck, plugin, top
        self.dnsmasq = None
        self.started = []

    # ---- the namespace -------------------------------------------------
    def make_network(self):
        ns.add_addresses([DNS] + list(DAEMONS.values()))

    def cover_resolver_files(self):
        ns.cover_resolver_files(self.top, "nameserver %s\noptions timeout:1 attempts:2\n" % DNS,
                                "127.0.0.1 localhost\n::1 localhost\n")

    # ---- the zone --------------------------------------------------------
    def set_zone(self, members):
        zone = os.path.join(self.top, "zone")
        os.makedirs(zone, exist_ok=True)
        staged = os.path.join(self.top, "farm.hosts")
        with open(staged, "w") as f:
            for n in members:
                f.write("%s spamd.farm.test\n" % DAEMONS[n])
        os.replace(staged, os.path.join(zone, "farm.hosts"))  # dnsmasq sees the whole file at once
        if self.dnsmasq is not None:
            self.dnsmasq.send_signal(signal.SIGHUP)

    def start_dns(self):
        self.set_zone(PHASES[0][1])
        log = os.path.join(self.top, "dnsmasq.log")
        self.dnsmasq = subprocess.Popen([
            "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
            "--hostsdir=" + os.path.join(self.top, "zone"), "--local=/farm.test/",
            "--local-ttl=%d" % TTL, "--listen-address=" + DNS, "--bind-interfaces", "--port=53",
            "--srv-host=_spamd._tcp.farm.test,spamd.farm.test,783,0,10", "--user=root",
            # spamd asks for the name of every client address: each has one
            # for good, whatever the zone holds, and any other private
            # address is answered "no such name" here, never passed on.
            "--bogus-priv"] + ["--host-record=spamd%d.farm.test,%s" % (n, a) for n, a in DAEMONS.items()] + [
            "--pid-file=" + os.path.join(self.top, "dnsmasq.pid"), "--log-queries",
            "--log-facility=" + log])
        self.started.append(("dnsmasq", self.dnsmasq))
        for _ in range(100):
            if os.path.exists(log) and "started" in open(log).read():
                return
            if self.dnsmasq.poll() is not None:
                fail("dnsmasq did not start:\n" + (open(log).read() if os.path.exists(log) else ""))
            time.sleep(0.1)
        fail("dnsmasq did not say it started within 10 s")

    # ---- the daemons -----------------------------------------------------
    def daemon_dir(self, n):
        return os.path.join(self.top, "spamd%d" % n)

    def start_spamd(self):
        # Two daemons must hold the batch's 8 connections at once: a spamd
        # whose children are all busy drops connections it cannot serve.
        ns.start_spamd([(self.daemon_dir(n), {
            "SPAMD_PRIVATE_CHILDREN": "4",
            "SPAMD_PRIVATE_EXTRA_ARGS": "--listen=%s:783 --allowed-ips=10.53.0.0/24" % address})
            for n, address in DAEMONS.items()])
        self.started += [("spamd%d" % n, None) for n in DAEMONS]

    def stop(self):
        ns.stop_spamd([self.daemon_dir(n) for n in DAEMONS])
        if self.dnsmasq is not None and self.dnsmasq.poll() is None:
            self.dnsmasq.terminate()
            try:
                self.dnsmasq.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.dnsmasq.kill()

    # ---- the batch -------------------------------------------------------
    def write_messages(self):
        folder = os.path.join(self.top, "messages")
        os.makedirs(folder, exist_ok=True)
        for n in range(1, MESSAGES + 1):
            body = ("XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\n" if n % 4 == 0
                    else "Hello,\n\nthe minutes of meeting %d are in the usual folder.\n" % n)
            with open(os.path.join(folder, "%05d.eml" % n), "w") as f:
                f.write("From: sender@farm.test\nTo: postmaster@localhost\nSubject: farm %d\n"
                        "Date: Sat, 02 Jan 2027 10:00:00 +0000\nMessage-ID: <farm-%d@farm.test>\n\n%s"
                        % (n, n, body))
        return folder

    def write_options(self):
        path = os.path.join(self.top, "farm.options")
        host = ("HOST=spamd.farm.test\nHOST_REFRESH=1\nPORT=783\n" if self.form in ("names", "milter")
                else "HOST=_spamd._tcp.farm.test\n")
        with open(path, "w") as f:
            f.write(host + "DNS_SERVER=%s\nCONNECT_TIMEOUT=5\nTIMEOUT=120\nHOST_RETRY=5\n" % DNS)
            f.write(os.environ.get("FARM_DNS_MORE_OPTIONS", "").replace(";", "\n") + "\n")  # by hand: "DEBUG=1"
        return path


# "checking message <farm-N@farm.test>" lines of each spamd's log, with
# the moment (the test's clock) each was first seen.
CHECKING = re.compile(r"checking message <(farm-\d+)@farm\.test>")


class LogWatch:
    def __init__(self, farm):
        self.paths = {n: os.path.join(farm.daemon_dir(n), "spamd.log") for n in DAEMONS}
        self.offsets = {n: 0 for n in DAEMONS}
        self.seen = {n: [] for n in DAEMONS}  # (time, id)

    def poll(self):
        now = time.monotonic()
        for n, path in self.paths.items():
            try:
                with open(path, "rb") as f:
                    f.seek(self.offsets[n])
                    chunk = f.read()
            except OSError:
                continue
            end = chunk.rfind(b"\n") + 1
            self.offsets[n] += end
            for match in CHECKING.finditer(chunk[:end].decode(errors="replace")):
                self.seen[n].append((now, match.group(1)))

    def total(self):
        return sum(len(v) for v in self.seen.values())


def inner(form, bmicheck, plugin, top):
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(top)
    os.chmod(top, 0o755)
    farm = Farm(form, bmicheck, plugin, top)
    try:
        farm.make_network()
        farm.cover_resolver_files()
        farm.start_dns()
        farm.start_spamd()
        return check_batch(farm)
    finally:
        farm.stop()


# The batch's clients: bmicheck --jobs 8, or bmimilter and eight
# miltertest processes.  Each client is a process; the batch is done when
# all have ended.
def start_clients(farm, options, plugin_log):
    if farm.form != "milter":
        output = open(os.path.join(farm.top, "results.json"), "w")
        tool = subprocess.Popen([farm.bmicheck, "--options", options, "--plugin", farm.plugin, "--jobs", str(JOBS),
                                 "--json", "--log", plugin_log, farm.write_messages()], stdout=output,
                                stderr=subprocess.PIPE)
        output.close()
        return [tool], None
    milter = os.path.join(os.path.dirname(farm.bmicheck), "bmimilter")
    socket_path = os.path.join(farm.top, "milter.sock")
    milter_out = open(os.path.join(farm.top, "bmimilter.out"), "w")
    daemon = subprocess.Popen([milter, "--foreground", "--allow-root", "--options", options, "--socket",
                               "local:" + socket_path, "--plugin", farm.plugin, "--log", plugin_log],
                              stdout=milter_out, stderr=subprocess.STDOUT)
    for _ in range(100):
        if os.path.exists(socket_path):
            break
        time.sleep(0.1)
    else:
        daemon.kill()
        fail("bmimilter did not listen within 10 s")
    script = os.path.join(HERE, "farm_milter.lua")
    stream = os.path.join(HERE, "..", "support", "milter_stream.lua")
    share = MESSAGES // JOBS
    clients = []
    for j in range(JOBS):
        first, last = j * share + 1, (j + 1) * share if j < JOBS - 1 else MESSAGES
        clients.append(subprocess.Popen(
            ["miltertest", "-s", script, "-D", "STREAM=" + stream, "-D", "SOCKET=local:" + socket_path,
             "-D", "FIRST=%d" % first, "-D", "LAST=%d" % last], stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
    return clients, daemon


def check_batch(farm):
    options = farm.write_options()
    plugin_log = os.path.join(farm.top, "plugin.log")
    clients, daemon = start_clients(farm, options, plugin_log)
    watch = LogWatch(farm)
    started = time.monotonic()
    changes = {}  # phase -> moment the zone changed
    phase = 1
    try:
        while any(c.poll() is None for c in clients):
            if time.monotonic() - started > RUN_LIMIT:
                fail("the clients did not finish %d messages within %d s" % (MESSAGES, RUN_LIMIT))
            watch.poll()
            if phase < len(PHASES) and watch.total() >= PHASES[phase][0]:
                farm.set_zone(PHASES[phase][1])
                changes[phase] = time.monotonic()
                phase += 1
            time.sleep(0.05)
    finally:
        for c in clients:
            if c.poll() is None:
                c.kill()
        milter_end = ns.stop_milter(daemon, os.path.join(farm.top, "bmimilter.out")) if daemon else None
    if milter_end is not None:
        fail(milter_end)
    elapsed = time.monotonic() - started
    outputs = [c.stdout.read() if c.stdout else c.stderr.read() for c in clients]
    time.sleep(0.5)
    watch.poll()
    return judge(farm, watch, changes, [c.returncode for c in clients],
                 [o.decode(errors="replace") for o in outputs], plugin_log, elapsed)


def judge(farm, watch, changes, codes, outputs, plugin_log, elapsed):
    problems = []
    if farm.form == "milter":
        # farm_milter.lua has checked every reply and verdict header.
        for code, output in zip(codes, outputs):
            if code != 0:
                problems.append("miltertest exited %d: %s" % (code, output[-1000:]))
        results = [None] * MESSAGES
        spam = MESSAGES // 4 if not problems else 0
    else:
        results = [json.loads(line) for line in open(os.path.join(farm.top, "results.json")) if line.strip()]
        failed = [r for r in results if r.get("status") == "failed"]
        if codes[0] not in (0, 1):
            problems.append("bmicheck exited %d: %s" % (codes[0], outputs[0][-2000:]))
        if len(results) != MESSAGES or failed:
            problems.append("%d results, %d failed (first: %s)" % (len(results), len(failed), failed[:1]))
        spam = sum(1 for r in results if r.get("status") == "spam")
        if spam != MESSAGES // 4:
            problems.append("%d spam verdicts, want %d (every GTUBE message)" % (spam, MESSAGES // 4))

    ids = [i for n in DAEMONS for _, i in watch.seen[n]]
    twice = len(ids) - len(set(ids))
    if twice or len(set(ids)) != MESSAGES:
        problems.append("spamd checked %d messages, %d distinct, want each of %d once" %
                        (len(ids), len(set(ids)), MESSAGES))

    if len(changes) != 2:
        problems.append("the zone changed %d times, want 2" % len(changes))
    bound = TTL + REFRESH_GAP + SLACK
    figures = []
    if 1 in changes:
        grown = changes[1]
        for n in (4, 5):
            firsts = [t for t, _ in watch.seen[n]]
            if not firsts:
                problems.append("spamd%d (added) took no mail" % n)
                continue
            late = firsts[0] - grown
            figures.append("spamd%d took its first message %.2f s after it was added" % (n, late))
            if late > bound:
                problems.append("spamd%d took its first message %.1f s after it was added, bound %d s" %
                                (n, late, bound))
    if 2 in changes:
        shrunk = changes[2]
        for n in (1, 2, 3):
            lasts = [t for t, _ in watch.seen[n]]
            after = [t for t in lasts if t > shrunk + bound]
            last = (lasts[-1] - shrunk) if lasts else float("nan")
            figures.append("spamd%d took its last message %.2f s after it was removed" % (n, last))
            if after:
                problems.append("spamd%d (removed) took %d messages more than %d s after it left the zone" %
                                (n, len(after), bound))

    log = open(plugin_log, errors="replace").read()
    refreshed = re.findall(r"Pool refreshed: (\d+) daemons?", log)
    # The plug-in asks about the farm's names; spamd itself asks for the
    # name of each client address (PTR), of the namespace's own addresses.
    queries = 0
    others = set()
    for line in open(os.path.join(farm.top, "dnsmasq.log"), errors="replace"):
        match = re.search(r"query\[\w+\] (\S+) from", line)
        if match:
            name = match.group(1)
            if name.endswith("farm.test"):
                queries += 1
            elif not name.endswith(".0.53.10.in-addr.arpa"):
                others.add(name)
    if others:
        problems.append("the DNS server was asked about names outside the farm: %s" % sorted(others)[:5])

    per_phase = []
    bounds = [0] + [changes.get(p, float("inf")) for p in (1, 2)] + [float("inf")]
    for p in range(3):
        counts = {n: sum(1 for t, _ in watch.seen[n] if bounds[p] <= t < bounds[p + 1]) for n in DAEMONS}
        per_phase.append(" ".join("%d:%d" % (n, c) for n, c in counts.items()))
    print("farm (%s): %d messages in %.1f s (%.0f a second) through %s" %
          (farm.form, len(results), elapsed, len(results) / elapsed if elapsed else 0,
           "bmimilter and 8 miltertest" if farm.form == "milter" else "bmicheck --jobs %d" % JOBS))
    for p, line in enumerate(per_phase):
        print("  phase %d (%s in the zone) messages per spamd: %s" % (p + 1, PHASES[p][1], line))
    for line in figures:
        print("  " + line)
    print("  set sizes published: %s; DNS queries for the farm: %d; spam verdicts: %d" % (refreshed, queries, spam))
    if problems:
        for p in problems:
            print("FAIL: " + p)
        return 1
    print("PASS")
    return 0


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("names", "srv", "milter"):
        print(__doc__.splitlines()[0], file=sys.stderr)
        return 2
    if os.environ.get("FARM_DNS_INSIDE") != "1":
        return outer([os.path.abspath(__file__)] + sys.argv[1:])
    return inner(*sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
