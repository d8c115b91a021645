#!/usr/bin/env python3
"""A scriptable HTTP/1.1 backend for client and proxy tests.

Start: backend_http.py [--port N] ; prints "PORT <n>" on stdout once listening on 127.0.0.1.
Endpoints:
  /peer            the client's "ip:port" (tells keep-alive reuse apart from new connections)
  /count           connections accepted so far
  /inspect         JSON {"method","path","headers":{name:[values]},"body_len","chunked"}
  /echo            the request body back (Content-Length or chunked upload)
  /big?n=N         N bytes with Content-Length; /bigchunked?n=N the same chunked
  /cut?n=N         announces 2N bytes, sends N, then resets the connection
  /half?n=N        announces 2N bytes, sends N, then waits (kill the process to break it off)
  /stall           reads the request and never answers (until the client goes away)
  /closeafter      answers as keep-alive, then closes the connection anyway
  /hop             answers with hop-by-hop fields (and X-End: kept), body = /inspect's JSON
  /sse             "data: 1", waits for /release, then "data: 2", then ends (chunked); with ?stamp=1 each
                   event line also carries the wall-clock time it was written ("data: 2 1765800000.123456")
  /release         releases a waiting /sse
  /slow?s=S        200 with 2 announced bytes: one at once, the second after S seconds (at most 60)
  /chunktimes      reads a chunked upload; JSON [[chunk length, wall-clock arrival time], ...]
  /early           a 103 Early Hints, then 200 "done"
  /extra           "ok", immediately followed by a second response nobody asked for ("stale!")
  /status?code=C   a response whose status line carries C as sent (three digits, any value), body "x"
  /redirect?to=U   302 with Location U, "{self}" in U replaced by this backend's own "127.0.0.1:port"
Any request carrying "X-Backend-Inspect: 1" is answered like /inspect whatever its path.

In-process use: with BackendProcess() as be: be.port, be.url(path), be.kill()
RefusingPort(): a port that accepts and drops connections until close(), then refuses them.
"""
import argparse
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

CONNECTIONS = 0
LOCK = threading.Lock()
RELEASE = threading.Event()
MAX_WAIT = 60.0  # bound of every wait, so a forgotten backend ends its threads


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A proxy under test may open hundreds of connections at once; with the default backlog of 5 the kernel
    # drops SYNs and the late ones come in after seconds of retransmission.
    request_queue_size = 1024

    def get_request(self):
        global CONNECTIONS
        conn, addr = super().get_request()
        with LOCK:
            CONNECTIONS += 1
        return conn, addr


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            out = bytearray()
            while True:
                line = self.rfile.readline(1 << 16).strip()
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline(1 << 16) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out), True
                out += self.rfile.read(size)
                self.rfile.readline(16)
        n = int(self.headers.get("Content-Length", "0") or "0")
        return (self.rfile.read(n) if n > 0 else b""), False

    def send_plain(self, body, status=200, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or []):
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def inspect(self):
        body, chunked = self.read_body()
        headers = {}
        for k, v in self.headers.items():
            headers.setdefault(k, []).append(v)
        return json.dumps({"method": self.command, "path": self.path, "headers": headers,
                           "body_len": len(body), "chunked": chunked}).encode()

    def stream(self, n, chunked):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n))
        self.end_headers()
        if self.command == "HEAD":
            return
        block = b"x" * 65536
        left = n
        while left > 0:
            part = block[:min(left, len(block))]
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            else:
                self.wfile.write(part)
            left -= len(part)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def wait_client_gone(self):
        sock = self.connection
        r, _, _ = select.select([sock], [], [], MAX_WAIT)
        self.close_connection = True

    def handle_any(self):
        url = urlsplit(self.path)
        q = parse_qs(url.query)
        n = int(q.get("n", ["0"])[0])
        p = url.path
        if self.headers.get("X-Backend-Inspect") == "1":
            self.send_plain(self.inspect(), extra=[("Content-Type", "application/json")])
        elif p == "/peer":
            self.read_body()
            host, port = self.client_address[:2]
            self.send_plain(f"{host}:{port}".encode())
        elif p == "/status":
            self.read_body()
            code = q.get("code", ["200"])[0]
            self.wfile.write(f"HTTP/1.1 {code} Whatever\r\nContent-Length: 1\r\n\r\nx".encode())
            self.wfile.flush()
        elif p == "/count":
            with LOCK:
                c = CONNECTIONS
            self.send_plain(str(c).encode())
        elif p == "/inspect":
            self.send_plain(self.inspect(), extra=[("Content-Type", "application/json")])
        elif p == "/echo":
            body, chunked = self.read_body()
            self.send_plain(body, extra=[("X-Got-Chunked", "1" if chunked else "0")])
        elif p in ("/big", "/bigchunked"):
            self.stream(n, p == "/bigchunked")
        elif p in ("/cut", "/half"):
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(b"y" * n)
            self.wfile.flush()
            if p == "/cut":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
                self.close_connection = True
            else:
                self.wait_client_gone()
        elif p == "/stall":
            self.read_body()
            self.wait_client_gone()
        elif p == "/closeafter":
            self.read_body()
            self.send_plain(b"bye")
            self.close_connection = True
        elif p == "/hop":
            body = self.inspect()
            self.send_response(200)
            self.send_header("Connection", "X-Hop")
            self.send_header("X-Hop", "1")
            self.send_header("Keep-Alive", "timeout=5")
            self.send_header("Proxy-Authenticate", "Basic")
            self.send_header("Proxy-Connection", "keep-alive")
            self.send_header("Upgrade", "h2c")
            self.send_header("X-End", "kept")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif p == "/sse":
            stamp = q.get("stamp", ["0"])[0] == "1"

            def event(n):
                return (b"data: %d %.6f\n\n" % (n, time.time())) if stamp else (b"data: %d\n\n" % n)

            RELEASE.clear()
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            ev = event(1)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(ev), ev))
            self.wfile.flush()
            RELEASE.wait(MAX_WAIT)
            ev = event(2)
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(ev), ev))
        elif p == "/slow":
            self.read_body()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"a")
            self.wfile.flush()
            secs = min(float(q.get("s", ["1"])[0]), MAX_WAIT)
            r, _, _ = select.select([self.connection], [], [], secs)
            if r:  # the client went away (or sent more): stop early
                self.close_connection = True
                return
            self.wfile.write(b"b")
        elif p == "/redirect":
            self.read_body()
            here = "%s:%d" % self.server.server_address[:2]
            to = q.get("to", ["/"])[0].replace("{self}", here)
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif p == "/chunktimes":
            times = []
            while True:
                line = self.rfile.readline(1 << 16).strip()
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline(1 << 16) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                self.rfile.read(size)
                times.append([size, time.time()])
                self.rfile.readline(16)
            self.send_plain(json.dumps(times).encode(), extra=[("Content-Type", "application/json")])
        elif p == "/early":
            self.read_body()
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            self.wfile.flush()
            self.send_plain(b"done")
        elif p == "/extra":
            # A broken backend: a second, unrequested response follows the first on the same connection.
            self.read_body()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            self.wfile.flush()
            time.sleep(0.05)  # arrives apart, while the connection sits idle on the other side
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstale!")
            self.wfile.flush()
        elif p == "/release":
            self.read_body()
            RELEASE.set()
            self.send_plain(b"ok")
        else:
            self.read_body()
            self.send_plain(b"not found", status=404)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = handle_any


class BackendProcess:
    """This backend as a child process on a free 127.0.0.1 port; kill() ends it abruptly (SIGKILL)."""

    def __init__(self):
        self.proc = None
        self.port = 0

    def start(self) -> "BackendProcess":
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__)], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), f"backend did not start: {line!r}"
        self.port = int(line.split()[1])
        return self

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def url(self, path: str) -> str:
        return f"http://{self.address}{path}"

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()
        if self.proc is not None and self.proc.stdout:
            self.proc.stdout.close()

    def __enter__(self) -> "BackendProcess":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


class RefusingPort:
    """A loopback port that accepts (and drops) connections until close(); afterwards connects are refused.
    Accepting first keeps the node's health probes from counting failures before the test begins."""

    def __init__(self) -> None:
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self._open = True
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while self._open:
            try:
                conn, _ = self.sock.accept()
                conn.close()
            except OSError:
                continue

    def close(self) -> None:
        self._open = False
        self._thread.join(timeout=5)
        self.sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    srv = Server(("127.0.0.1", args.port), Handler)
    print(f"PORT {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
