#!/usr/bin/env python3
"""canned_spamd.py PORT_FILE

A stand-in for spamd that answers every request at once with the same
verdict, for soak runs where spamd's own time would hide the milter's.  It
listens on a free 127.0.0.1 port, writes the port to PORT_FILE, reads each
request by its Content-length (or to the client's half-close) and answers
"Spam: True ; 7.5 / 5.0" (or False for a request that holds
"canned-ham").  It runs until it is killed.
"""
import socket
import socketserver
import sys

SPAM = b"SPAMD/1.1 0 EX_OK\r\nSpam: True ; 7.5 / 5.0\r\n\r\n"
HAM = b"SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.5 / 5.0\r\n\r\n"
LIMIT = 1 << 20


def complete(request):
    head, separator, content = request.partition(b"\r\n\r\n")
    if not separator:
        return False
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            try:
                return len(content) >= int(line[15:])
            except ValueError:
                return False
    return False


class Answer(socketserver.BaseRequestHandler):
    def handle(self):
        request = b""
        self.request.settimeout(30)
        try:
            # Like spamd: the request ends after its Content-length, or at
            # the client's half-close, whichever comes first.
            while len(request) < LIMIT and not complete(request):
                piece = self.request.recv(65536)
                if not piece:
                    break
                request += piece
            self.request.sendall(HAM if b"canned-ham" in request else SPAM)
        except OSError:
            pass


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
