#!/usr/bin/env python3
"""spamc-probe.py - talk SPAMC/1.2 to a daemon on loopback, for the scripts
that start and check the private peers (spamd, rspamd, SOCKS servers).

  spamc-probe.py free-port [COUNT]
      print COUNT (default 1) distinct TCP ports on 127.0.0.1 that are free
      right now, one a line, taken outside the range the system hands to
      outgoing connections (ip_local_port_range), so that no client
      connection takes one before the peer it is meant for listens on it
  spamc-probe.py accepts PORT
      exit 0 when something on 127.0.0.1:PORT accepts a connection
  spamc-probe.py ping PORT
      exit 0 when the daemon on 127.0.0.1:PORT answers PING with PONG
  spamc-probe.py request PORT COMMAND FILE
      send FILE with COMMAND (CHECK, SYMBOLS, ...) and print the answer

PORT may also be "[::1]:PORT" (the IPv6 loopback) or the absolute path of a
local stream socket.  With SPAMC_PROBE_TLS_CA set in the environment the
probe speaks TLS, verifying the daemon's certificate by that CA file and
the name "localhost", and shows SPAMC_PROBE_TLS_CERT (key in
SPAMC_PROBE_TLS_KEY) when they are set.  Only 127.0.0.1, ::1 or a local socket is ever
contacted; every exchange is bounded by a few seconds, so a daemon that is
still starting makes the probe fail, not hang.
"""
import random
import os
import socket
import ssl
import sys

HOST = "127.0.0.1"
CONNECT_SECONDS = 1
PING_SECONDS = 3
REQUEST_SECONDS = 30


EPHEMERAL_RANGE = "/proc/sys/net/ipv4/ip_local_port_range"
LOWEST_PORT = 1024
FREE_PORT_TRIES = 200


def ports_outside_ephemeral_range():
    """The unprivileged ports the system never picks for a connect on its
    own, in random order; empty when the range covers them all."""
    try:
        with open(EPHEMERAL_RANGE) as f:
            low, high = (int(n) for n in f.read().split()[:2])
    except (OSError, ValueError):
        return []
    ports = list(range(LOWEST_PORT, low)) + list(range(high + 1, 65536))
    random.shuffle(ports)
    return ports


def bound_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((HOST, port))
    except OSError:
        s.close()
        return None
    return s


def free_ports(count):
    # All sockets stay bound until every port is known, so the ports differ.
    held = []
    try:
        for port in ports_outside_ephemeral_range()[:FREE_PORT_TRIES]:
            if len(held) == count:
                break
            s = bound_socket(port)
            if s is not None:
                held.append(s)
        while len(held) < count:  # no room outside the range: any free port
            s = bound_socket(0)
            if s is None:
                raise OSError("no free port on " + HOST)
            held.append(s)
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def connect(target, seconds):
    """A connection to 127.0.0.1:PORT, [::1]:PORT or a local socket path."""
    if target.startswith("/"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(seconds)
        try:
            s.connect(target)
        except OSError:
            s.close()
            raise
        return s
    if target.startswith("[::1]:"):
        return socket.create_connection(("::1", int(target[6:])), timeout=seconds)
    return socket.create_connection((HOST, int(target)), timeout=seconds)


def over_tls(s):
    """`s` wrapped in TLS when SPAMC_PROBE_TLS_CA is set, else `s`."""
    ca = os.environ.get("SPAMC_PROBE_TLS_CA")
    if not ca:
        return s
    context = ssl.create_default_context(cafile=ca)
    cert = os.environ.get("SPAMC_PROBE_TLS_CERT")
    if cert:
        context.load_cert_chain(cert, os.environ.get("SPAMC_PROBE_TLS_KEY") or None)
    try:
        return context.wrap_socket(s, server_hostname="localhost")
    except (OSError, ssl.SSLError):
        s.close()
        raise


def exchange(target, request, seconds):
    with over_tls(connect(target, seconds)) as s:
        s.sendall(request)
        # Over TLS spamd reads the request by its length; a bare FIN under
        # the TLS stream would only cut it.
        if not isinstance(s, ssl.SSLSocket):
            s.shutdown(socket.SHUT_WR)
        answer = b""
        while len(answer) < 1 << 20:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
        return answer


def main(argv):
    if len(argv) in (2, 3) and argv[1] == "free-port":
        count = int(argv[2]) if len(argv) == 3 else 1
        for port in free_ports(count):
            print(port)
        return 0
    if len(argv) == 3 and argv[1] == "accepts":
        try:
            connect(argv[2], CONNECT_SECONDS).close()
        except OSError:
            return 1
        return 0
    if len(argv) == 3 and argv[1] == "ping":
        try:
            answer = exchange(argv[2], b"PING SPAMC/1.2\r\n\r\n", PING_SECONDS)
        except OSError:
            return 1
        return 0 if b"PONG" in answer else 1
    if len(argv) == 5 and argv[1] == "request":
        with open(argv[4], "rb") as f:
            body = f.read()
        head = "%s SPAMC/1.2\r\nContent-length: %d\r\n\r\n" % (argv[3], len(body))
        try:
            answer = exchange(argv[2], head.encode("ascii") + body, REQUEST_SECONDS)
        except OSError as e:
            print("spamc-probe: %s" % e, file=sys.stderr)
            return 1
        sys.stdout.write(answer.decode("latin-1"))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
