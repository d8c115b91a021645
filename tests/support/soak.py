"""Steady client traffic and sampling for a node that runs for minutes (tests/e2e/test_soak.py).

Each traffic source is a thread with one long-lived connection that it uses at a steady pace and keeps a
record of: answers that came back right, and failures with the time they happened. None of them reconnects:
a connection the node drops is a failure of its own, so a session that should live for the whole run shows
that it did.

    h1 = H1Traffic(Endpoint(...), "web.soak.test", "/")        # HTTP/1.1 keep-alive
    h2 = H2Traffic(Endpoint(...), "web.soak.test", "/")        # HTTP/2, one connection, a stream per request
    ws = WSTraffic(Endpoint(...), "ws.soak.test", "/chat")     # one WebSocket session, echoed messages
    l4 = L4Traffic(Endpoint(...), "tcp.soak.test")             # one relayed TCP session to an echo backend
    for t in (h1, h2, ws, l4): t.start()
    ...
    for t in (h1, h2, ws, l4): t.stop()
    t.ok, t.failures, t.longest
"""
from __future__ import annotations

import asyncio
import os
import socket
import ssl
import threading
import time
from dataclasses import dataclass
from typing import Optional

import h2.config
import h2.connection
import h2.events
import websockets

from support.client_hello import client_hello
from support.edge_env import _SNIConnection

# Every wait of a client for the node is bounded by this; an answer that takes longer is a failure.
ANSWER_TIMEOUT = 10.0
# Browsers' words: the WAF in front takes a script's own User-Agent for a bot.
BROWSER_UA = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"


@dataclass(frozen=True)
class Endpoint:
    """Where the clients reach the node: its address and port, the source address they send from and the
    CA file they verify its certificates with (the host names are checked too)."""

    address: str
    port: int
    source: str
    cafile: str

    def context(self, alpn: tuple[str, ...] = ("http/1.1",)) -> ssl.SSLContext:
        ctx = ssl.create_default_context(cafile=self.cafile)
        ctx.set_alpn_protocols(list(alpn))
        return ctx

    def connect(self, sni: Optional[str], alpn: tuple[str, ...] = ("http/1.1",),
                timeout: float = ANSWER_TIMEOUT) -> socket.socket:
        """A verified TLS connection (sni None: a plain TCP connection)."""
        raw = socket.create_connection((self.address, self.port), timeout, source_address=(self.source, 0))
        if sni is None:
            return raw
        try:
            return self.context(alpn).wrap_socket(raw, server_hostname=sni)
        except BaseException:
            raw.close()
            raise


@dataclass(frozen=True)
class Answer:
    status: int
    body: bytes
    seconds: float  # from the connect to the end of the body
    serial: str  # of the certificate the node presented, lower-case hex


def fetch(ep: Endpoint, host: str, path: str, timeout: float = ANSWER_TIMEOUT) -> Answer:
    """One GET on a new verified connection. Transport and TLS errors (an expired certificate too) raise."""
    start = time.monotonic()
    conn = _SNIConnection(ep.port, host, timeout, address=ep.address, source=ep.source, context=ep.context())
    try:
        conn.connect()
        serial = format(int(conn.sock.getpeercert()["serialNumber"], 16), "x")
        conn.request("GET", path, headers={"Host": host, "User-Agent": BROWSER_UA})
        resp = conn.getresponse()
        body = resp.read()
        return Answer(resp.status, body, time.monotonic() - start, serial)
    finally:
        conn.close()


class Traffic(threading.Thread):
    """One client: step() once per period until stop(). A step that raises is a failure, and the session ends
    with it (nothing reconnects)."""

    def __init__(self, name: str, period: float):
        super().__init__(name=name, daemon=True)
        self.period = period
        self.ok = 0
        self.failures: list[tuple[float, str]] = []
        self.longest = 0.0
        self.ended = ""  # why the session ended before stop(), "" while it runs or when stop() ended it
        self._stop_event = threading.Event()

    def run(self) -> None:
        try:
            self.open()
            next_at = time.monotonic()
            while not self._stop_event.is_set():
                t0 = time.monotonic()
                self.step()
                self.longest = max(self.longest, time.monotonic() - t0)
                self.ok += 1
                next_at += self.period
                self._stop_event.wait(max(0.0, next_at - time.monotonic()))
        except Exception as e:  # noqa: BLE001 - every kind of failure is recorded, none is lost
            if not self._stop_event.is_set():
                self.failures.append((time.time(), f"{type(e).__name__}: {e}"))
                self.ended = f"{type(e).__name__}: {e}"
        finally:
            self.close()

    def stop(self, timeout: float = ANSWER_TIMEOUT + 5) -> None:
        self._stop_event.set()
        self.join(timeout)

    def open(self) -> None:
        pass

    def step(self) -> None:
        raise NotImplementedError

    def close(self) -> None:
        pass


class H1Traffic(Traffic):
    """GET path on one HTTP/1.1 keep-alive connection; each answer must be 200 with expect as its body."""

    def __init__(self, ep: Endpoint, host: str, path: str, expect: bytes, period: float = 0.5):
        super().__init__("h1-traffic", period)
        self.ep, self.host, self.path, self.expect = ep, host, path, expect
        self.conn: Optional[_SNIConnection] = None

    def open(self) -> None:
        self.conn = _SNIConnection(self.ep.port, self.host, ANSWER_TIMEOUT, address=self.ep.address,
                                   source=self.ep.source, context=self.ep.context())
        self.conn.connect()

    def step(self) -> None:
        before = self.conn.sock
        self.conn.request("GET", self.path, headers={"Host": self.host, "User-Agent": BROWSER_UA})
        resp = self.conn.getresponse()
        body = resp.read()
        if resp.status != 200 or body != self.expect:
            raise AssertionError(f"HTTP/1.1 answer {resp.status} {body[:200]!r}")
        if self.conn.sock is None or self.conn.sock is not before:
            raise AssertionError("the node closed the HTTP/1.1 keep-alive connection")

    def close(self) -> None:
        if self.conn is not None:
            self.conn.close()


class H2Traffic(Traffic):
    """GET path as a new stream on one HTTP/2 connection; each answer must be 200 with expect as its body."""

    def __init__(self, ep: Endpoint, host: str, path: str, expect: bytes, period: float = 0.5):
        super().__init__("h2-traffic", period)
        self.ep, self.host, self.path, self.expect = ep, host, path, expect
        self.sock: Optional[ssl.SSLSocket] = None
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))

    def open(self) -> None:
        self.sock = self.ep.connect(self.host, alpn=("h2",))
        if self.sock.selected_alpn_protocol() != "h2":
            raise AssertionError(f"ALPN {self.sock.selected_alpn_protocol()!r}, not h2")
        self.h2.initiate_connection()
        self.sock.sendall(self.h2.data_to_send())

    def step(self) -> None:
        sid = self.h2.get_next_available_stream_id()
        self.h2.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", self.host),
                                   (":path", self.path), ("user-agent", BROWSER_UA)], end_stream=True)
        self.sock.sendall(self.h2.data_to_send())
        status, body = None, b""
        deadline = time.monotonic() + ANSWER_TIMEOUT
        while True:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("the node closed the HTTP/2 connection")
            for ev in self.h2.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    status = dict(ev.headers).get(":status")
                elif isinstance(ev, h2.events.DataReceived):
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    if ev.stream_id == sid:
                        body += ev.data
                elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    raise AssertionError(f"HTTP/2 {type(ev).__name__}: {ev}")
                elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                    self.sock.sendall(self.h2.data_to_send())
                    if status != "200" or body != self.expect:
                        raise AssertionError(f"HTTP/2 answer {status} {body[:200]!r}")
                    return
            self.sock.sendall(self.h2.data_to_send())  # window updates, PING and SETTINGS acknowledgements

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()


class WSTraffic(Traffic):
    """One WebSocket session: a fresh message every period, which must come back unchanged."""

    def __init__(self, ep: Endpoint, host: str, path: str, period: float = 0.5):
        super().__init__("ws-traffic", period)
        self.ep, self.host, self.path = ep, host, path
        self.loop = asyncio.new_event_loop()
        self.ws = None

    def open(self) -> None:
        asyncio.set_event_loop(self.loop)  # this thread's loop, which the client library looks up
        sock = self.ep.connect(None)
        # No keep-alive pings: the loop runs only while a message is under way, and the messages keep the
        # session busy anyway.
        self.ws = self.loop.run_until_complete(asyncio.wait_for(websockets.connect(
            f"wss://{self.host}{self.path}", sock=sock, ssl=self.ep.context(), server_hostname=self.host,
            open_timeout=ANSWER_TIMEOUT, ping_interval=None, extra_headers={"User-Agent": BROWSER_UA}),
            ANSWER_TIMEOUT))

    def step(self) -> None:
        message = os.urandom(12).hex()

        async def echo():
            await self.ws.send(message)
            return await self.ws.recv()

        got = self.loop.run_until_complete(asyncio.wait_for(echo(), ANSWER_TIMEOUT))
        if got != message:
            raise AssertionError(f"WebSocket echo {got!r}, sent {message!r}")

    def close(self) -> None:
        if self.ws is not None and not self.ws.closed:
            try:
                self.loop.run_until_complete(asyncio.wait_for(self.ws.close(), ANSWER_TIMEOUT))
            except Exception:  # noqa: BLE001 - a session the node ended has nothing left to close
                pass
        self.loop.close()


class L4Traffic(Traffic):
    """One relayed TCP session through the node's SNI router to an echo backend: a ClientHello naming host
    opens it (and comes back first), then a fresh 16 bytes every period must come back unchanged."""

    def __init__(self, ep: Endpoint, host: str, period: float = 0.5):
        super().__init__("l4-traffic", period)
        self.ep, self.host = ep, host
        self.sock: Optional[socket.socket] = None

    def _read(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise AssertionError(f"the relayed session ended after {len(out)} of {n} bytes")
            out += chunk
        return out

    def open(self) -> None:
        self.sock = self.ep.connect(None)
        hello = client_hello(self.host)
        self.sock.sendall(hello)
        if self._read(len(hello)) != hello:
            raise AssertionError("the echo backend did not return the ClientHello")

    def step(self) -> None:
        payload = os.urandom(16)
        self.sock.sendall(payload)
        got = self._read(len(payload))
        if got != payload:
            raise AssertionError(f"L4 echo {got!r}, sent {payload!r}")

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


@dataclass(frozen=True)
class Task:
    """A periodic call of the node, counted at the fake coordinator by its path and method."""

    name: str
    path: str
    method: str
    period: float

    def times(self, fake) -> list[float]:
        return [r.time for r in fake.requests(self.path, method=self.method)]

    def allowed(self, window: float) -> tuple[int, int]:
        """The counts a node that keeps the rhythm makes within window seconds, on a loaded machine: a tick
        late by a few seconds, or one a long call made it skip, is still the rhythm; a task that stalls for a
        quarter of the window, or calls more often than its period, is not."""
        expected = window / self.period
        return max(1, int(expected * 0.75) - 1), int(expected * 1.25) + 2

    def longest_gap_allowed(self) -> float:
        """The longest quiet time between two calls: two periods (one skipped tick) and a loaded machine's
        delay."""
        return 2 * self.period + 10.0
