#!/usr/bin/env python3
"""scored_spamd.py - a scripted spamd for the policy scripts of miltertest:
each message chooses its own verdict.

  scored_spamd.py PORT_FILE REQUEST_LOG LIFETIME_SECONDS

Listens on 127.0.0.1 (a port the system picks, written to PORT_FILE once
it listens) and answers every SPAMC/1.2 CHECK or SYMBOLS request with the
score of the message's X-Test-Score header (default 0.0), the required
score of X-Test-Required (default 5.0) and, for SYMBOLS, the rules of
X-Test-Rules (comma-separated; default none); X-Test-Result, when there,
is sent as the whole result instead ("True ; lots / 5.0").  The message is spam when
its score reaches the required one, as spamd decides.  Before it answers,
it appends the message's Subject (or "-") to REQUEST_LOG, one line a
request, so that a script can tell which messages reached the daemon.

It talks to loopback only, gives each exchange 30 seconds, and exits after
LIFETIME_SECONDS whatever happens.
"""
import os
import socket
import sys
import threading

HOST = "127.0.0.1"
EXCHANGE_SECONDS = 30
MOST_HEADER_BYTES = 64 * 1024


def header_value(message, name):
    """The value of the first header field called `name`, or None."""
    head = message.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    wanted = name.lower() + ":"
    for line in head.split("\r\n"):
        if line.lower().startswith(wanted):
            return line[len(wanted):].strip()
    return None


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece or len(data) > MOST_HEADER_BYTES:
            return None, None
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    command = lines[0].split(" ", 1)[0]
    length = 0
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    while len(rest) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        rest += piece
    return command, rest[:length]


def answer(command, message):
    result = header_value(message, "X-Test-Result")
    if result is not None:
        return ("SPAMD/1.1 0 EX_OK\r\nSpam: %s\r\n\r\n" % result).encode("latin-1")
    score = float(header_value(message, "X-Test-Score") or "0")
    required = float(header_value(message, "X-Test-Required") or "5")
    rules = header_value(message, "X-Test-Rules") or ""
    spam = "True" if score >= required else "False"
    reply = "SPAMD/1.1 0 EX_OK\r\nSpam: %s ; %.1f / %.1f\r\n\r\n" % (spam, score, required)
    if command == "SYMBOLS":
        reply += rules + "\r\n"
    return reply.encode("latin-1")


def serve(conn, request_log, lock):
    with conn:
        conn.settimeout(EXCHANGE_SECONDS)
        try:
            command, message = read_request(conn)
            if command is None:
                return
            if command == "PING":
                conn.sendall(b"SPAMD/1.5 0 PONG\r\n")
                return
            subject = header_value(message, "Subject")
            with lock, open(request_log, "a") as log:
                log.write((subject if subject is not None else "-") + "\n")
            conn.sendall(answer(command, message))
        except (OSError, ValueError):
            pass


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: scored_spamd.py PORT_FILE REQUEST_LOG LIFETIME_SECONDS\n")
        return 2
    port_file, request_log, lifetime = sys.argv[1], sys.argv[2], float(sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((HOST, 0))
    listener.listen(64)
    open(request_log, "a").close()
    with open(port_file + ".new", "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(port_file + ".new", port_file)
    # The lifetime ends the process from a timer, whatever the listener does.
    timer = threading.Timer(lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    lock = threading.Lock()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, request_log, lock), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
