#!/usr/bin/env python3
"""Compare what two builds of the plug-in put on the wire and in the log.

    scripts/compare-transcripts.py OLD_BUILD NEW_BUILD

OLD_BUILD and NEW_BUILD are build trees (each with bin/bmicheck and
lib/libmtacli_spamassassin.so).  A private spamd is started on loopback;
a relay in front of it records, per connection, the bytes the plug-in
sends.  Every options file of the table below is run through both builds
with the same messages.  The requests must be byte for byte the same, and
so must the debug logs once the parts that differ from run to run
(timestamps, socket numbers, ports, times, the Received line's date) are
masked.  Exit status 0
when all agree, 1 otherwise (the first difference of each is printed).
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Each row: a name and the options beside HOST and PORT.
OPTION_FILES = [
    ("defaults", ""),
    ("debug1", "DEBUG=1"),
    ("debug2", "DEBUG=2"),
    ("symbols", "DEBUG=1\nUSE_CHECK=0"),
    ("user", "DEBUG=1\nUSERNAME=someone"),
    ("field", "DEBUG=1\nFIELD=X-Spam-Verdict"),
    ("mode1", "DEBUG=1\nMODE=1"),
    ("mode2", "DEBUG=1\nMODE=2\nVERDICT=Junk"),
    ("mode3", "DEBUG=1\nMODE=3"),
    ("small_buffer", "DEBUG=1\nMESSAGE_BUFFER_SIZE=300"),
    ("half_close", "DEBUG=1\nHALF_CLOSE=1"),
    ("envelope", "DEBUG=1\nENVELOPE=1"),
    ("timeouts", "DEBUG=1\nTIMEOUT=30\nCONNECT_TIMEOUT=5"),
]

MASKS = [
    (re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ", re.M), b""),
    (re.compile(rb"socket \d+"), b"socket N"),
    (re.compile(rb"127\.0\.0\.1:\d+"), b"127.0.0.1:P"),
    (re.compile(rb"port \d+"), b"port P"),
    (re.compile(rb"\d+(\.\d+)? ?(ms|s)\b"), b"T"),
]


# The date of the Received line that ENVELOPE=1 sends is the clock's.
WIRE_MASKS = [
    (re.compile(rb"; \w{3}, \d\d? \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}"), b"; DATE"),
]


def mask(text, masks=MASKS):
    for pattern, replacement in masks:
        text = pattern.sub(replacement, text)
    return text


class RecordingRelay:
    """Forwards every connection to spamd and keeps what the client sent."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def take(self):
        with self.lock:
            taken, self.requests = self.requests, []
        return taken

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        record = bytearray()
        with self.lock:
            self.requests.append(record)
        server = socket.create_connection(self.target, timeout=60)
        client.settimeout(60)

        def upstream():
            try:
                while True:
                    data = client.recv(65536)
                    if not data:
                        server.shutdown(socket.SHUT_WR)
                        return
                    record.extend(data)
                    server.sendall(data)
            except OSError:
                pass

        pump = threading.Thread(target=upstream, daemon=True)
        pump.start()
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass
        # The FIN now, as spamd's own close would: close() alone waits
        # for the pump's receive on the same socket to return.
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        pump.join(60)
        client.close()
        server.close()


def run_build(build, options_path, messages, log_path):
    if os.path.exists(log_path):
        os.unlink(log_path)
    command = [os.path.join(build, "bin", "bmicheck"), "--plugin",
               os.path.join(build, "lib", "libmtacli_spamassassin.so"),
               "--options", options_path, "--log", log_path] + messages
    result = subprocess.run(command, capture_output=True, timeout=300)
    with open(log_path, "rb") as log:
        return result.stdout, mask(log.read())


def first_difference(a, b):
    for index, (x, y) in enumerate(zip(a.splitlines(), b.splitlines())):
        if x != y:
            return "line %d:\n  old %r\n  new %r" % (index + 1, x, y)
    return "lengths differ: %d against %d bytes" % (len(a), len(b))


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    old, new = (os.path.abspath(a) for a in sys.argv[1:])
    messages = [os.path.join(ROOT, "examples", "messages", m) for m in ("gtube.eml", "plain.eml")]
    work = tempfile.mkdtemp(prefix="transcripts.")
    spamd_dir = os.path.join(work, "spamd")
    subprocess.run([os.path.join(HERE, "spamd-private.sh"), "start", spamd_dir], check=True)
    try:
        env = dict(line.split("=", 1) for line in open(os.path.join(spamd_dir, "env")).read().split())
        relay = RecordingRelay((env["HOST"], int(env["PORT"])))
        failures = 0
        for name, extra in OPTION_FILES:
            options_path = os.path.join(work, name + ".options")
            with open(options_path, "w") as options:
                options.write("HOST=127.0.0.1\nPORT=%d\n%s\n" % (relay.port, extra))
            runs = []
            for build in (old, new):
                out, log = run_build(build, options_path, messages, os.path.join(work, name + ".log"))
                runs.append((out, mask(log, WIRE_MASKS), mask(b"".join(relay.take()), WIRE_MASKS)))
            (old_out, old_log, old_wire), (new_out, new_log, new_wire) = runs
            verdict = "same"
            for what, a, b in (("wire", old_wire, new_wire), ("output", old_out, new_out),
                               ("log", old_log, new_log)):
                if a != b:
                    verdict = "differs"
                    failures += 1
                    print("%s: %s differs, %s" % (name, what, first_difference(a, b)))
            print("%-14s %s (%d request bytes, %d log bytes)" % (name, verdict, len(new_wire), len(new_log)), flush=True)
        relay.stop()
    finally:
        subprocess.run([os.path.join(HERE, "spamd-private.sh"), "stop", spamd_dir])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
