"""What the farm tests share: a run of their own in new network and mount
namespaces, the addresses of the farm on the namespace's loopback, the
machine's resolver files covered by the test's own, and a set of private
spamd started side by side and stopped again.

    import farm_namespace as ns
    ns.enter(argv, "farm DNS test", ["dnsmasq", "ip", "spamd", "unshare"], "FARM_DNS_INSIDE")
"""
import os
import shutil
import subprocess
import sys

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
_name = "farm test"


def skip(why):
    print("SKIP: %s: %s" % (_name, why))
    sys.exit(77)


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def enter(argv, name, tools, inside_variable):
    """Runs `argv` again inside new network and mount namespaces, with
    `inside_variable` set to 1, and returns its exit status; skips (77)
    without root, without one of `tools` or where namespaces cannot be
    made."""
    global _name
    _name = name
    if os.geteuid() != 0:
        skip("needs root for network and mount namespaces")
    for tool in tools:
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            skip(tool + " is not installed (scripts/install-deps.sh)")
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        skip("unshare --net --mount fails here: " + probe.stderr.decode(errors="replace").strip())
    env = dict(os.environ, **{inside_variable: "1"})
    return subprocess.run(["unshare", "--net", "--mount", "--fork", sys.executable] + argv, env=env).returncode


def add_addresses(addresses):
    """The namespace's own loopback carries every address: no link type
    beyond it is needed (a container may lack the dummy one)."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for address in addresses:
        subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True)


def cover_resolver_files(top, resolv_conf, hosts):
    """/etc/resolv.conf and /etc/hosts of the test's own, bound over the
    machine's inside the mount namespace: the machine's are never asked."""
    for name, text in (("resolv.conf", resolv_conf), ("hosts", hosts)):
        path = os.path.join(top, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)


def start_spamd(daemons):
    """Starts a private spamd for each (directory, extra environment) of
    `daemons` side by side with scripts/spamd-private.sh, each within
    240 s; fails naming those that did not start, with what they said."""
    starts = []
    for directory, extra in daemons:
        out = open(directory + ".start", "w")
        starts.append((directory, out, subprocess.Popen(
            [os.path.join(SCRIPTS, "spamd-private.sh"), "start", directory],
            env=dict(os.environ, **extra), stdout=out, stderr=subprocess.STDOUT)))
    failed = []
    for directory, out, process in starts:
        try:
            code = process.wait(timeout=240)
        except subprocess.TimeoutExpired:
            process.kill()
            code = -1
        out.close()
        if code != 0:
            failed.append(directory)
    if failed:
        fail("spamd %s did not start:\n%s" % ([os.path.basename(d) for d in failed],
                                              "".join(open(d + ".start").read() for d in failed)))


def stop_spamd(directories):
    for directory in directories:
        subprocess.run([os.path.join(SCRIPTS, "spamd-private.sh"), "stop", directory],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_milter(milter, output_path):
    """Stops a bmimilter the test started and returns what was wrong with
    its end, or None: one that had already ended, or ended with another
    status than 0, died of something (a crash, a sanitizer's report),
    and every message after it failed for that reason alone."""
    ended_early = milter.poll() is not None
    if not ended_early:
        milter.terminate()
        try:
            milter.wait(timeout=20)
        except subprocess.TimeoutExpired:
            milter.kill()
            milter.wait()
            return "bmimilter did not stop within 20 s of SIGTERM"
    if not ended_early and milter.returncode == 0:
        return None
    lines = open(output_path, errors="replace").read().splitlines()
    return "bmimilter %s with status %d; the last lines of its output:\n%s" % (
        "ended before it was stopped" if ended_early else "stopped", milter.returncode, "\n".join(lines[-40:]))
