"""WebSocket backends on loopback for pass-through tests.

    with WSBackend() as ws:          # a real WebSocket server (python3-websockets): echoes every message,
                                     # except "close-me", which it answers by closing with code 4000
        ws.port; ws.handshakes       # [(path, [(name, value), ...])] of every upgrade request, oldest first
        ws.wait_sessions_closed()    # until every accepted session has ended

    with RawBackend(answer=b"HTTP/1.1 400 ...") as raw:   # reads one request head, writes answer, then
        raw.heads                                          # echoes raw bytes until the peer closes
    with RawBackend(answer=None) as silent:                # accepts and never answers
    raw.hold_accepts(1.5)   # new connects wait about a second (SYN retransmit) before they complete

Each runs on its own thread; stop() (or leaving the with block) closes every connection.
"""
from __future__ import annotations

import asyncio
import socket
import threading
import time
from typing import Optional

import websockets

from support.deadlines import scaled

MAX_WAIT = 60.0  # bound of every wait, so a forgotten backend ends its threads


class WSBackend:
    def __init__(self) -> None:
        self.port = 0
        self.handshakes: list[tuple[str, list[tuple[str, str]]]] = []
        self._lock = threading.Lock()
        self._open = 0
        self._accepted = 0
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._server = None
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, name="ws-backend", daemon=True)

    async def _process_request(self, path, headers):
        with self._lock:
            self.handshakes.append((path, list(headers.raw_items())))
        return None

    async def _handler(self, ws) -> None:
        with self._lock:
            self._open += 1
            self._accepted += 1
        try:
            async for message in ws:
                if message == "close-me":
                    await ws.close(code=4000, reason="asked to")
                    break
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            with self._lock:
                self._open -= 1

    def _run(self) -> None:
        loop = asyncio.new_event_loop()
        self._loop = loop
        asyncio.set_event_loop(loop)

        async def main():
            self._server = await websockets.serve(self._handler, "127.0.0.1", 0,
                                                  process_request=self._process_request, max_size=1 << 24)
            self.port = self._server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._server.wait_closed()

        try:
            loop.run_until_complete(main())
        finally:
            loop.close()

    def start(self) -> "WSBackend":
        self._thread.start()
        assert self._ready.wait(10), "WebSocket backend did not start"
        return self

    def sessions(self) -> tuple[int, int]:
        """(sessions open now, sessions accepted so far)."""
        with self._lock:
            return self._open, self._accepted

    def wait_sessions_closed(self, timeout: float = 10.0) -> bool:
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            if self.sessions()[0] == 0:
                return True
            time.sleep(0.02)
        return False

    def stop(self) -> None:
        if self._loop is not None and self._server is not None:
            self._loop.call_soon_threadsafe(self._server.close)
        self._thread.join(timeout=10)

    def __enter__(self) -> "WSBackend":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


class RawBackend:
    """A TCP backend that reads one request head per connection, writes answer (None: nothing, ever) and
    then echoes whatever the peer sends until it closes."""

    def __init__(self, answer: Optional[bytes]) -> None:
        self.answer = answer
        self.heads: list[bytes] = []
        self.received = b""  # every byte any connection sent, in arrival order
        self.accepted = 0
        self._lock = threading.Lock()
        self._conns: list[socket.socket] = []
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        # The smallest accept queue, so that one unaccepted connection makes the kernel drop further SYNs.
        self._sock.listen(0)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._open = True
        self._accepting = threading.Event()
        self._accepting.set()
        self._parked = threading.Event()
        self._thread = threading.Thread(target=self._accept, name="raw-backend", daemon=True)

    def hold_accepts(self, seconds: float) -> None:
        """Stops accepting and fills the accept queue with a connection of its own for seconds, so that a
        connect made meanwhile completes only with a SYN retransmit (about 1 s later)."""
        self._parked.clear()
        self._accepting.clear()
        assert self._parked.wait(5), "accept loop did not pause"
        filler = socket.socket()
        filler.settimeout(2)
        filler.connect(("127.0.0.1", self.port))

        def resume():
            time.sleep(seconds)
            filler.close()
            self._accepting.set()

        threading.Thread(target=resume, daemon=True).start()

    def _accept(self) -> None:
        while self._open:
            if not self._accepting.is_set():
                self._parked.set()
                self._accepting.wait(MAX_WAIT)
                continue
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            with self._lock:
                self.accepted += 1
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(MAX_WAIT)
        buf = b""
        try:
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
                with self._lock:
                    self.received += chunk
            head, _, rest = buf.partition(b"\r\n\r\n")
            with self._lock:
                self.heads.append(head + b"\r\n\r\n")
            if self.answer is None:
                while conn.recv(65536):
                    pass
                return
            conn.sendall(self.answer)
            if rest:
                conn.sendall(rest)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                with self._lock:
                    self.received += chunk
                conn.sendall(chunk)
        except OSError:
            return
        finally:
            conn.close()

    def start(self) -> "RawBackend":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._open = False
        self._accepting.set()
        self._thread.join(timeout=5)
        self._sock.close()
        with self._lock:
            for c in self._conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()

    def __enter__(self) -> "RawBackend":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
