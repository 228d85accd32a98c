#!/usr/bin/env python3
"""documented_commands.py BMIMILTER MANPAGE EXAMPLE INSTALLED_EXAMPLE GUIDE...

Runs the command lines that the guides (README.md and doc/*.md, every
code block of each) and the configured bmimilter(8) (EXAMPLES) give for
starting the milter by hand, as a reader types them as root on Debian with
Postfix installed, and fails when one does not do what the document says:

  - a set-up command (adduser, install, mkdir, ...) exits 0;
  - a start of bmimilter as a daemon exits 0, and the milter then listens
    on its --socket and serves as its --user; one with --foreground keeps
    running, listens, and ends with status 0 at SIGTERM;
  - a kill command exits 0 and the milter it names ends.

Each start is an alternative to the one before, so a milter the document
leaves running is stopped by the test before the next start.

The guides are read as one document, in the order given: a reader follows
the README's start by hand, then the administrator's guide, which builds
on the user and directories the README made.

Each document runs in a mount and network namespace of its own: /etc is a
scratch copy (the user the document makes goes there), /run and
/var/spool/postfix are empty tmpfs, and loopback is private, so the
documented port 8783 is free and nothing of the machine changes.  A command
that would write anywhere else fails the test instead.  The only changes
to the command lines are these, printed with each command:

  - the program bmimilter (or /usr/sbin/bmimilter) is BMIMILTER, the one
    built, which finds the plug-in built beside it;
  - the installed example options file (INSTALLED_EXAMPLE, and Debian's
    path in the README) is EXAMPLE, the file in the source tree.

Root only: exits 77 (skipped) otherwise, or where namespaces cannot be made.
Every command and wait is bounded.
"""
import json
import os
import pwd
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
# The commands of a set-up the test runs; other lines of a code block
# (main.cf settings, Sendmail's m4) are not commands.
SET_UP_COMMANDS = {"adduser", "useradd", "install", "mkdir", "chown", "chmod", "cp", "postconf"}
PROGRAMS = {"bmimilter", "/usr/sbin/bmimilter"}
DEBIAN_EXAMPLE = "/usr/share/doc/mtacli-spamassassin/examples/spamassassin.options"
# Where the documents may write: these are the namespace's own.
ISOLATED = ("/etc/", "/run/", "/var/spool/postfix/")
COMMAND_SECONDS = 60
WAIT_SECONDS = 20


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def joined(lines):
    """Lines continued with a trailing backslash, joined into commands."""
    commands, current = [], ""
    for line in lines:
        line = line.strip()
        if line.endswith("\\"):
            current += line[:-1].strip() + " "
            continue
        commands.append(current + line)
        current = ""
    if current:
        commands.append(current.strip())
    return [c for c in commands if c]


def markdown_blocks(text):
    """The code blocks (indented by four) of a whole guide."""
    blocks, block = [], []
    for line in text.split("\n"):
        if line.startswith("    "):
            block.append(line)
        elif block:
            blocks.append(block)
            block = []
    return [joined(b) for b in blocks + ([block] if block else [])]


def unescape_roff(line):
    return (line.replace("\\-", "-").replace("\\e", "\\").replace("\\(lq", '"').replace("\\(rq", '"')
            .replace("\\&", ""))


def man_blocks(text):
    """The .EX blocks of the page's EXAMPLES section."""
    section = re.search(r"^\.SH EXAMPLES\n(.*?)^\.SH", text, re.M | re.S)
    if not section:
        fail("the man page has no EXAMPLES section")
    return [joined(unescape_roff(l) for l in b.split("\n"))
            for b in re.findall(r"^\.EX\n(.*?)^\.EE", section.group(1), re.M | re.S)]


def runnable(blocks):
    out = []
    for block in blocks:
        for command in block:
            first = command.split()[0]
            if first in PROGRAMS or first in SET_UP_COMMANDS or first == "kill":
                out.append(command)
    return out


class Milter:
    """A bmimilter a documented command started: its pid and socket."""

    def __init__(self, pid, command, child=None):
        self.pid, self.command, self.child = pid, command, child

    def running(self):
        if self.child is not None:
            return self.child.poll() is None
        try:
            os.kill(self.pid, 0)
            return True
        except ProcessLookupError:
            return False

    def wait_ended(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while self.running() and time.monotonic() < deadline:
            time.sleep(0.05)
        return not self.running()

    def stop(self):
        if self.running():
            os.kill(self.pid, signal.SIGTERM)
        if not self.wait_ended():
            os.kill(self.pid, signal.SIGKILL)
            return False
        return True


def option(words, *names):
    for i, word in enumerate(words[:-1]):
        if word in names:
            return words[i + 1]
    return None


def listens(spec):
    kind, _, where = spec.partition(":")
    if kind == "inet":
        port, _, address = where.partition("@")
        family, target = socket.AF_INET, (address or "127.0.0.1", int(port))
    elif kind in ("local", "unix"):
        family, target = socket.AF_UNIX, where
    else:
        fail("socket " + spec + " is of no kind this test knows")
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        try:
            s.connect(target)
            return True
        except OSError:
            return False


def wait_listening(spec, milter):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if listens(spec):
            return True
        if not milter.running():
            return False
        time.sleep(0.05)
    return False


def check_isolated(command):
    """A set-up command writes only into the namespace's own places."""
    words = shlex.split(command)
    paths = [w for w in words[1:] if w.startswith("/")]
    if words[0] in ("install", "cp") and "-d" not in words:
        paths = paths[-1:]  # the destination; the rest are read
    for path in paths:
        if not path.startswith(ISOLATED):
            fail(command + ": writes " + path + ", which this test does not isolate")


def run_bmimilter(command, words, name, log):
    socket_spec = option(words, "--socket", "-s")
    user = option(words, "--user")
    if socket_spec is None:
        fail(name + ": " + command + ": no --socket")
    if "--foreground" in words or "-f" in words:
        # exec: the child's pid is the milter's, and SIGTERM reaches it.
        child = subprocess.Popen(["bash", "-c", "exec " + command], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        milter = Milter(child.pid, command, child)
    else:
        done = subprocess.run(["timeout", str(COMMAND_SECONDS), "bash", "-c", command], stdin=subprocess.DEVNULL,
                              stdout=log, stderr=log)
        if done.returncode != 0:
            fail(name + ": " + command + ": exit status " + str(done.returncode) + "\n" + read_log(log))
        pid_file = option(words, "--pid-file")
        if pid_file is None:
            fail(name + ": " + command + ": a daemon without --pid-file cannot be stopped as documented")
        with open(pid_file) as f:
            milter = Milter(int(f.read().strip()), command)
    if not wait_listening(socket_spec, milter):
        milter.stop()
        fail(name + ": " + command + ": does not listen on " + socket_spec + "\n" + read_log(log))
    if user is not None:
        with open("/proc/%d/status" % milter.pid) as f:
            uid = int(re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1))
        if uid != pwd.getpwnam(user).pw_uid:
            milter.stop()
            fail(name + ": " + command + ": serves as uid " + str(uid) + ", not as " + user)
    return milter


def read_log(log):
    """What the command now running has written."""
    log.flush()
    log.seek(0)
    return log.read().decode(errors="replace")


def substituted(command, plan):
    """The command with the built program and the source tree's example."""
    first, _, rest = command.partition(" ")
    if first in PROGRAMS:
        command = plan["milter"] + " " + rest
    for installed in plan["installed_examples"]:
        command = command.replace(installed, plan["example"])
    return command


def run_document(plan):
    """In the namespace: each command as a reader runs it, in order."""
    milter = None
    with tempfile.TemporaryFile() as log:
        try:
            for name, documented in plan["commands"]:
                log.seek(0)
                log.truncate()
                command = substituted(documented, plan)
                words = shlex.split(command, comments=True)
                shown = documented if command == documented else documented + "\n    run as: " + command
                if words[0] == plan["milter"]:
                    if milter is not None:
                        milter.stop()
                    milter = run_bmimilter(command, words, name, log)
                    if milter.child is not None:  # in the foreground: SIGTERM ends it with status 0
                        os.kill(milter.pid, signal.SIGTERM)
                        if not milter.wait_ended() or milter.child.returncode != 0:
                            milter.stop()
                            fail(name + ": " + command + ": did not end with status 0 at SIGTERM: " +
                                 str(milter.child.returncode) + "\n" + read_log(log))
                        milter = None
                    print("ok: " + name + ": " + shown)
                    continue
                if words[0] != "kill":
                    check_isolated(command)
                done = subprocess.run(["timeout", str(COMMAND_SECONDS), "bash", "-c", command],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log)
                if done.returncode != 0:
                    fail(name + ": " + command + ": exit status " + str(done.returncode) + "\n" + read_log(log))
                if words[0] == "kill":
                    if milter is None:
                        fail(name + ": " + command + ": no milter runs to stop")
                    if not milter.wait_ended():
                        fail(name + ": " + command + ": the milter did not end")
                    milter = None
                print("ok: " + name + ": " + shown)
        finally:
            if milter is not None:
                milter.stop()


def inside(plan_file):
    """Makes this namespace's /etc, /run and spool, then runs the document."""
    with open(plan_file) as f:
        plan = json.load(f)
    scratch = tempfile.mkdtemp(prefix="bmimilter-documented-")
    try:
        # A file that a package manager beside this test removes while it
        # is copied is no matter; the user and group files are.
        subprocess.run(["cp", "-a", "/etc", scratch + "/etc"], stderr=subprocess.DEVNULL)
        for needed in ("passwd", "group", "shadow", "gshadow"):
            if os.path.exists("/etc/" + needed) and not os.path.exists(scratch + "/etc/" + needed):
                fail("/etc/" + needed + " was not copied")
        for argv in (["mount", "--make-rprivate", "/"], ["mount", "--bind", scratch + "/etc", "/etc"],
                     ["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run"],
                     ["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/var/spool/postfix"],
                     ["ip", "link", "set", "lo", "up"]):
            subprocess.run(argv, check=True)
        run_document(plan)
    finally:
        subprocess.run(["umount", "/etc"], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", scratch])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
        return
    if len(sys.argv) < 6:
        fail("usage: documented_commands.py BMIMILTER MANPAGE EXAMPLE INSTALLED_EXAMPLE GUIDE...")
    milter, man_page, example, installed_example = sys.argv[1:5]
    guides = sys.argv[5:]
    if os.geteuid() != 0:
        print("skipped: the documented commands are run as root")
        sys.exit(SKIP)
    if subprocess.run(["unshare", "--mount", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("skipped: no mount and network namespace can be made here")
        sys.exit(SKIP)
    # Each command with the document it comes from, named from the
    # README's directory (the top of the tree).
    top = os.path.dirname(os.path.abspath(guides[0]))
    guide_commands = []
    for guide in guides:
        with open(guide) as f:
            guide_commands += [(os.path.relpath(guide, top), c) for c in runnable(markdown_blocks(f.read()))]
    with open(man_page) as f:
        man_commands = [("bmimilter(8)", c) for c in runnable(man_blocks(f.read()))]
    for name, commands in (("the guides", guide_commands), ("bmimilter(8)", man_commands)):
        if not any(c.split()[0] in PROGRAMS for _, c in commands):
            fail(name + ": no bmimilter command line found")
        plan = {"name": name, "commands": commands, "milter": os.path.abspath(milter), "example": example,
                "installed_examples": [DEBIAN_EXAMPLE, installed_example]}
        with tempfile.NamedTemporaryFile("w", suffix=".json") as listed:
            json.dump(plan, listed)
            listed.flush()
            done = subprocess.run(["timeout", "200", "unshare", "--mount", "--net", "--fork", sys.executable,
                                   os.path.abspath(__file__), "--inside", listed.name])
        if done.returncode != 0:
            sys.exit(1)


if __name__ == "__main__":
    main()
