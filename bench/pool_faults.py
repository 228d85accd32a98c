#!/usr/bin/env python3
"""pool_faults.py - the measuring side of bench/pool_faults.sh.

  pool_faults.py prepare SOURCE DEST PREFIX
      copy every .eml file of SOURCE into DEST with its Message-ID header
      replaced by <PREFIX-N@bench.example> (N the file's place in sorted
      order), so that each message is known by name in spamd's log
  pool_faults.py stamp
      copy standard input to standard output, each line led by the wall
      clock time it arrived at and a tab
  pool_faults.py watch SECONDS SINCE PREFIX LOG:OFFSET...
      poll the logs (every 20 ms, at most SECONDS) until each has a line
      "checking message <PREFIX..." past its OFFSET (a log that does not
      exist yet counts as empty); print the seconds from SINCE (a wall
      clock time) until the last one did, or "none" when one never did
  pool_faults.py rtt ADDRESS PORT COUNT
      the median time of COUNT TCP connects to ADDRESS:PORT, in ms: one
      round trip each
  pool_faults.py ids PREFIX LOG:OFFSET...
      how many distinct Message-IDs starting with <PREFIX the logs record
      past their offsets, and how many of them more than once
  pool_faults.py row NAME STAMPED JOBS FAULT_AT RESTORE_AT HEALTHY FAILOVERS PREFIX LOG:OFFSET...
      one row of the table: bmicheck's --json lines as `stamp` wrote them
      (a run with --jobs JOBS), the wall clock times the fault began and
      ended, the seconds until healthy again (from `watch`), the count of
      the plug-in's failover lines, and the spamd logs of the run

bmicheck prints in input order, so one message that waits out its
TIMEOUT holds back the lines of all that finished meanwhile: a line's
arrival is no measure of when its message ended.  The workers take the
next message as they finish one, so the schedule follows from the
latencies alone: each message starts when the first worker is free and
ends its latency later.  That schedule is laid on the wall clock through
two points that are known: the first message's line goes out as it ends,
and the last line as the last message ends.  Each phase then holds the
messages that ended in it.
"""
import heapq
import json
import os
import re
import socket
import statistics
import sys
import time

CHECKING = re.compile(rb"spamd: checking message (<[^ ]*>) for ")
POLL_SECONDS = 0.02


def prepare(source, dest, prefix):
    os.makedirs(dest, exist_ok=True)
    names = sorted(n for n in os.listdir(source) if n.endswith(".eml"))
    for n, name in enumerate(names, 1):
        with open(os.path.join(source, name), "rb") as f:
            head, sep, body = f.read().partition(b"\n\n")
        lines = head.split(b"\n")
        kept = []
        skipping = False
        for line in lines:
            if skipping and line[:1] in (b" ", b"\t"):
                continue  # a folded Message-ID goes with its first line
            skipping = line.lower().startswith(b"message-id:")
            if not skipping:
                kept.append(line)
        kept.append(b"Message-ID: <%s-%d@bench.example>" % (prefix.encode(), n))
        with open(os.path.join(dest, name), "wb") as f:
            f.write(b"\n".join(kept) + sep + body)
    print(len(names))


def stamp():
    for line in sys.stdin:
        sys.stdout.write("%.6f\t%s" % (time.time(), line))
        sys.stdout.flush()


def parse_logs(arguments):
    logs = []
    for argument in arguments:
        path, _, offset = argument.rpartition(":")
        logs.append((path, int(offset)))
    return logs


def ids_in(path, offset, prefix):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            text = f.read()
    except OSError:
        return []
    wanted = b"<" + prefix.encode()
    return [m.group(1) for m in CHECKING.finditer(text) if m.group(1).startswith(wanted)]


def watch(seconds, since, prefix, logs):
    start = time.monotonic()
    waiting = dict(enumerate(logs))
    last = 0.0
    while waiting and time.monotonic() - start < seconds:
        for key, (path, offset) in list(waiting.items()):
            if ids_in(path, offset, prefix):
                last = time.time() - since
                del waiting[key]
        time.sleep(POLL_SECONDS)
    print("none" if waiting else "%.2f" % last)


def rtt(address, port, count):
    times = []
    for _ in range(count):
        began = time.monotonic()
        with socket.create_connection((address, port), timeout=5):
            times.append(time.monotonic() - began)
        time.sleep(0.05)
    print("%.1f" % (statistics.median(times) * 1000))


def id_counts(prefix, logs):
    counts = {}
    for path, offset in logs:
        for found in ids_in(path, offset, prefix):
            counts[found] = counts.get(found, 0) + 1
    return counts


def end_times(lines, jobs):
    """The wall clock time each message ended, in input order."""
    free = [0.0] * jobs
    ends = []
    for _, result in lines:
        start = heapq.heappop(free)
        ends.append(start + result["latency_ms"] / 1000)
        heapq.heappush(free, ends[-1])
    first, last = ends[0], max(ends)
    arrived_first, arrived_last = lines[0][0], lines[-1][0]
    scale = (arrived_last - arrived_first) / (last - first) if last > first else 1.0
    return [arrived_first + (end - first) * scale for end in ends]


def phase(ended_at, results, began, ended):
    """'median / p95 ms, N/s' of the messages that ended in [began, ended)."""
    inside = [result for t, result in zip(ended_at, results) if began <= t < ended]
    if not inside:
        return "-"
    latencies = sorted(result["latency_ms"] for result in inside)
    p95 = latencies[max(0, -(-95 * len(latencies) // 100) - 1)]
    span = min(ended, max(ended_at)) - max(began, min(ended_at))
    rate = ", %.0f/s" % (len(inside) / span) if span > 0.5 else ""
    return "%.0f / %.0f ms%s" % (statistics.median(latencies), p95, rate)


def row(name, stamped, jobs, fault_at, restore_at, healthy, failovers, prefix, logs):
    lines = []
    with open(stamped) as f:
        for line in f:
            t, _, text = line.partition("\t")
            lines.append((float(t), json.loads(text)))
    if not lines:
        print("| %s | 0 | - | - | - | - | - | - | - | - | bmicheck printed nothing |" % name)
        return
    ended_at = end_times(lines, jobs)
    results = [result for _, result in lines]
    failed = [result for result in results if result["status"] == "failed"]
    counts = id_counts(prefix, logs)
    twice = sum(1 for c in counts.values() if c > 1)
    worst = max((result["latency_ms"] for result in results if result["status"] != "failed"), default=0)
    after = restore_at + (float(healthy) if healthy not in ("none", "-") else 0)
    shown_healthy = "-" if healthy == "-" else ("never" if healthy == "none" else "%s s" % healthy)
    reasons = {}
    for result in failed:
        reasons[result.get("error", "?")] = reasons.get(result.get("error", "?"), 0) + 1
    why = "; ".join("%d \"%s\"" % (n, text) for text, n in sorted(reasons.items(), key=lambda i: -i[1]))
    print("| %s | %d | %d | %d | %s | %s | %s | %s | %s | %.0f ms | %s |" %
          (name, len(lines), len(failed), twice, shown_healthy, failovers, phase(ended_at, results, 0, fault_at),
           phase(ended_at, results, fault_at, restore_at), phase(ended_at, results, after, float("inf")), worst,
           why or "-"))


def main():
    command, arguments = sys.argv[1], sys.argv[2:]
    if command == "prepare":
        prepare(*arguments)
    elif command == "stamp":
        stamp()
    elif command == "watch":
        watch(float(arguments[0]), float(arguments[1]), arguments[2], parse_logs(arguments[3:]))
    elif command == "rtt":
        rtt(arguments[0], int(arguments[1]), int(arguments[2]))
    elif command == "ids":
        counts = id_counts(arguments[0], parse_logs(arguments[1:]))
        print(len(counts), sum(1 for c in counts.values() if c > 1))
    elif command == "row":
        row(arguments[0], arguments[1], int(arguments[2]), float(arguments[3]), float(arguments[4]), arguments[5],
            arguments[6], arguments[7], parse_logs(arguments[8:]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
