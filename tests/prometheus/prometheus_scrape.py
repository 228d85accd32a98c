#!/usr/bin/env python3
"""prometheus_scrape.py BMIMILTER PLUGIN SCRIPTS_DIR POSTFIX_PEER_DIR

The real Prometheus scraping bmimilter --metrics while mail goes through
the private Postfix (the "postfix" fixture) and bmimilter to a pool of two
private spamd started here, with a SIGHUP reload half-way and then one
spamd killed.  Checks that
promtool finds a scrape clean, that /healthz and /readyz answer, and that
Prometheus's own queries over the series it stored give exactly what was
sent: per action, and per daemon (which one judged which message follows
from the pool's turn, and the killed one's refusal, failover and mark).

Everything listens on 127.0.0.1: spamd, bmimilter's milter and metrics
ports, Prometheus (its own data directory in a temporary directory,
scrape interval 1s, one scrape target, no remote write, no alerting).
Every wait is bounded by time.  Root only, as the Postfix fixture is;
exits 77 (skipped) without root, prometheus, promtool or swaks.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SKIP = 77
WAIT = 60  # seconds for any one thing to happen
GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def env_of(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


def free_ports(scripts, count):
    """Ports of 127.0.0.1 outside the range outgoing connections take (the
    peers' own helper), so that neither Postfix's connections nor
    Prometheus's take them before bmimilter and Prometheus listen."""
    out = subprocess.run([os.path.join(scripts, "spamc-probe.py"), "free-port", str(count)], capture_output=True,
                         text=True, timeout=30, check=True).stdout.split()
    return [int(port) for port in out]


def http(url, headers=None, timeout=5):
    """(status, body) of a GET; (0, reason) when no answer came."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()
    except OSError as error:
        return 0, str(error)


def wait_for(what, check, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.2)
    fail("waited %d s for %s" % (seconds, what))


def refuses(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) != 0


class Processes:
    """What the test started, stopped by pid at the end, whatever happens."""

    def __init__(self):
        self.running = []

    def start(self, arguments, log):
        process = subprocess.Popen(arguments, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.running.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.running):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    bmimilter, plugin, scripts, postfix_dir = sys.argv[1:]
    if os.geteuid() != 0:
        skip("needs root (the private Postfix is started as root)")
    for program in ("/usr/bin/prometheus", "/usr/bin/promtool", "/usr/bin/swaks"):
        if not os.access(program, os.X_OK):
            skip(program + " is not installed (Debian: prometheus, swaks)")
    postfix = env_of(os.path.join(postfix_dir, "env"))
    maildir = os.path.join(postfix["MAILDIR_BASE"], "someone")

    work = tempfile.mkdtemp(prefix="prometheus_scrape_")
    spamd_script = os.path.join(scripts, "spamd-private.sh")
    processes = Processes()
    started_spamd = []
    try:
        # Two private spamd, started side by side.
        starts = []
        for name in ("a", "b"):
            starts.append(subprocess.Popen([spamd_script, "start", os.path.join(work, name)]))
            started_spamd.append(os.path.join(work, name))
        for start in starts:
            if start.wait(timeout=180) != 0:
                fail("a private spamd did not start")
        a = env_of(os.path.join(work, "a", "env"))
        b = env_of(os.path.join(work, "b", "env"))
        daemon_a = "127.0.0.1:" + a["PORT"]
        daemon_b = "127.0.0.1:" + b["PORT"]

        options = os.path.join(work, "spamassassin.options")
        with open(options, "w") as f:
            # HOST_RETRY long enough that the killed daemon's mark outlasts
            # the test: one refusal, one failover, one mark.
            f.write("HOST=%s,%s\nTIMEOUT=30\nHOST_RETRY=600\n" % (daemon_a, daemon_b))
        metrics_port, prometheus_port = free_ports(scripts, 2)
        milter_log = open(os.path.join(work, "bmimilter.log"), "w")
        milter = processes.start([bmimilter, "--foreground", "--allow-root", "--options", options,
                                  "--socket", "inet:%s@127.0.0.1" % postfix["MILTER_PORT"], "--plugin", plugin,
                                  "--metrics", "127.0.0.1:%d" % metrics_port], milter_log)
        metrics = "http://127.0.0.1:%d" % metrics_port
        wait_for("bmimilter's /healthz", lambda: milter.poll() is None and http(metrics + "/healthz")[0] == 200)
        wait_for("/readyz with both daemons up", lambda: http(metrics + "/readyz")[0] == 200, 20)

        def check_a_scrape(when):
            status, scrape = http(metrics + "/metrics")
            if status != 200:
                fail("a scrape answered %d: %s" % (status, scrape))
            lint = subprocess.run(["/usr/bin/promtool", "check", "metrics"], input=scrape, text=True,
                                  capture_output=True, timeout=60)
            if lint.returncode != 0 or lint.stdout.strip() or lint.stderr.strip():
                fail("promtool check metrics %s: %s%s\n%s" % (when, lint.stdout, lint.stderr, scrape))
            print("promtool check metrics %s: clean" % when)

        check_a_scrape("before any mail")

        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: bmimilter\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % metrics_port)
        prometheus_log = open(os.path.join(work, "prometheus.log"), "w")
        prometheus = processes.start(["/usr/bin/prometheus", "--config.file=" + config,
                                      "--storage.tsdb.path=" + os.path.join(work, "data"),
                                      "--web.listen-address=127.0.0.1:%d" % prometheus_port,
                                      "--log.level=warn"], prometheus_log)
        api = "http://127.0.0.1:%d" % prometheus_port
        wait_for("Prometheus to be ready", lambda: prometheus.poll() is None and http(api + "/-/ready")[0] == 200)

        def query(expression):
            status, body = http(api + "/api/v1/query?" + urllib.parse.urlencode({"query": expression}))
            if status != 200:
                return None
            result = json.loads(body)["data"]["result"]
            return sum(float(series["value"][1]) for series in result) if result else None

        sent = []

        def send(n):
            spam = n % 2 == 0
            ident = "<prom-%d-%d@test.example>" % (os.getpid(), n)
            text = ("From: sender@test.example\nTo: someone@test.example\nSubject: metrics %d\n"
                    "Message-ID: %s\n\n%s\n" % (n, ident, GTUBE if spam else "the notes of the meeting"))
            run = subprocess.run(["/usr/bin/swaks", "--server", "127.0.0.1:" + postfix["SMTP_PORT"],
                                  "--helo", "client.test.example", "--from", "sender@test.example",
                                  "--to", "someone@test.example", "--timeout", "90", "--data", "-"],
                                 input=text, text=True, capture_output=True, timeout=120)
            if run.returncode != 0:
                fail("swaks: %s%s" % (run.stdout[-2000:], run.stderr[-2000:]))
            sent.append(ident)

        def delivered():
            found = 0
            for sub in ("new", "cur"):
                folder = os.path.join(maildir, sub)
                for name in os.listdir(folder) if os.path.isdir(folder) else []:
                    with open(os.path.join(folder, name), errors="replace") as f:
                        text = f.read()
                    found += sum(1 for ident in sent if "Message-ID: " + ident in text)
            return found

        # Messages 1 to 4 alternate between A and B by the pool's turn:
        # ham 1 and 3 to A, spam 2 and 4 to B.
        for n in range(1, 5):
            send(n)
        wait_for("the first four deliveries", lambda: delivered() == 4)
        # A reload: the new system's counters start at 0, and the figures
        # carry on from the old one's.  Its turn starts at A again.
        milter.send_signal(signal.SIGHUP)
        wait_for("the reload", lambda: "SIGHUP: started a new system" in open(milter_log.name).read(), 20)
        # A dies; 5 starts at A, is refused, fails over to B, and A stays
        # marked down: 5 to 8 all go to B.
        os.killpg(int(a["PID"]), signal.SIGKILL)
        wait_for("spamd A to refuse", lambda: refuses(int(a["PORT"])), 20)
        for n in range(5, 9):
            send(n)
        wait_for("all eight deliveries", lambda: delivered() == 8)
        wait_for("Prometheus to have stored all eight",
                 lambda: query("sum(bmimilter_messages_total)") == 8, 30)

        want = {
            'bmimilter_messages_total{action="tagged"}': 4,
            'bmimilter_messages_total{action="passed"}': 4,
            'sum(bmimilter_messages_total{action="failed"})': 0,
            'bmimilter_check_duration_seconds_count': 8,
            'mtacli_daemon_requests_total{daemon="%s",outcome="clean"}' % daemon_a: 2,
            'mtacli_daemon_requests_total{daemon="%s",outcome="spam"}' % daemon_a: 0,
            'mtacli_daemon_requests_total{daemon="%s",outcome="clean"}' % daemon_b: 2,
            'mtacli_daemon_requests_total{daemon="%s",outcome="spam"}' % daemon_b: 4,
            'sum(mtacli_daemon_requests_total{outcome="failed"})': 0,
            'mtacli_daemon_connect_failures_total{daemon="%s",reason="refused"}' % daemon_a: 1,
            'mtacli_daemon_connect_failures_total{daemon="%s",reason="refused"}' % daemon_b: 0,
            'mtacli_daemon_failovers_total{daemon="%s"}' % daemon_a: 1,
            'mtacli_daemon_marks_total{daemon="%s"}' % daemon_a: 1,
            'mtacli_daemon_marked_down{daemon="%s"}' % daemon_a: 1,
            'mtacli_daemon_marked_down{daemon="%s"}' % daemon_b: 0,
            'mtacli_daemon_request_duration_seconds_count{daemon="%s"}' % daemon_b: 6,
            'sum(mtacli_daemon_requests_in_flight)': 0,
            'mtacli_requests_unconnected_total': 0,
            'bmimilter_messages_in_flight': 0,
            'bmimilter_reloads_total{outcome="success"}': 1,
            'bmimilter_reloads_total{outcome="failure"}': 0,
        }
        check_a_scrape("after the mail")
        wrong = []
        for expression, value in want.items():
            got = query(expression)
            if got != value:
                wrong.append("%s: got %s, want %s" % (expression, got, value))
            else:
                print("%s = %s" % (expression, value))
        if wrong:
            fail("Prometheus's queries disagree with what was sent:\n  " + "\n  ".join(wrong))
        if http(metrics + "/readyz")[0] != 200:
            fail("/readyz no longer answers 200 with spamd B alive")
        print("PASS")
        return 0
    finally:
        processes.stop_all()
        for directory in started_spamd:
            subprocess.run([spamd_script, "stop", directory], timeout=60, capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
