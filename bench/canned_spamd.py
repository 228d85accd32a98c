#!/usr/bin/env python3
"""canned_spamd.py PORT_FILE

A stand-in for spamd that answers every request at once with the same
verdict, for soak runs where spamd's own time would hide the milter's.  It
listens on a free 127.0.0.1 port, writes the port to PORT_FILE, reads each
request by its Content-length (or, without one, to the client's
half-close), answers "Spam: True ; 7.5 / 5.0" (or False for a request that
holds "canned-ham") and closes, so a client that does not half-close is
served as well as one that does.  It runs until it is killed.
"""
import socket
import socketserver
import sys

SPAM = b"SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7.5 / 5.0\r\n\r\n"
HAM = b"SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.5 / 5.0\r\n\r\n"
LIMIT = 1 << 20


class Answer(socketserver.BaseRequestHandler):
    def handle(self):
        request = b""
        self.request.settimeout(30)
        try:
            while len(request) < LIMIT and not whole(request):
                piece = self.request.recv(65536)
                if not piece:
                    break
                request += piece
            self.request.sendall(HAM if b"canned-ham" in request else SPAM)
        except OSError:
            pass


def whole(request):
    """The header is in and the body has its Content-length bytes."""
    end = request.find(b"\r\n\r\n")
    if end < 0:
        return False
    for line in request[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and value.strip().isdigit():
            return len(request) - end - 4 >= int(value)
    return False


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512


def main():
    with Server(("127.0.0.1", 0), Answer) as server:
        with open(sys.argv[1], "w") as port_file:
            port_file.write(f"{server.server_address[1]}\n")
        server.serve_forever()


if __name__ == "__main__":
    main()
