#!/usr/bin/python3
# An HTTP/1.1 server for the tests on 127.0.0.1: httpserver.py ROOT LOG.
# GET answers a file under ROOT with Content-Length; PUT stores a chunked
# (or Content-Length) body and answers 201. Every request line is appended
# to LOG as "<client port> <request line> | Host: <host>". Prints its port on
# the first line of standard output.
import http.server
import os
import sys

ROOT = None
LOG = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        with open(LOG, "a") as f:
            f.write("%d %s | Host: %s\n" % (self.client_address[1], self.requestline,
                                            self.headers.get("Host", "")))

    def local(self):
        path = self.path.split("?", 1)[0]
        full = os.path.normpath(os.path.join(ROOT, path.lstrip("/")))
        if not (full == ROOT or full.startswith(ROOT + os.sep)):
            return None
        return full

    def finish_head(self):
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()

    def do_GET(self):
        self.record()
        full = self.local()
        if full is None or not os.path.isfile(full):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.finish_head()
            return
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.finish_head()
        with open(full, "rb") as f:
            while True:
                block = f.read(1 << 20)
                if not block:
                    break
                self.wfile.write(block)

    def do_PUT(self):
        self.record()
        full = self.local()
        body = bytearray()
        if self.headers.get("Transfer-Encoding", "") == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body += self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if full is None:
            self.send_response(403)
        else:
            with open(full, "wb") as f:
                f.write(body)
            self.send_response(201)
        self.send_header("Content-Length", "0")
        self.finish_head()


def main():
    global ROOT, LOG
    ROOT = os.path.realpath(sys.argv[1])
    LOG = sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.5)


if __name__ == "__main__":
    main()
