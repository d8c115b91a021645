"""WebSocket pass-through end to end: real WebSocket clients and servers (python3-websockets) and raw sockets
on both sides of the node, over the node's TLS front door."""
from __future__ import annotations

import asyncio
import base64
import os
import socket
import struct
import time

import pytest
import websockets

from support.backend_http import RefusingPort
from support.edge_env import (edge_node, log_line, log_mark, node_port, node_starter, sanitizer_report, service,
                              tls_context, tls_socket)
from support.ws_backend import RawBackend, WSBackend

SPOOFED = {
    "X-Forwarded-For": "203.0.113.66",
    "X-Forwarded-Port": "1234",
    "Forwarded": "for=203.0.113.66;proto=http",
    "X-Real-IP": "203.0.113.66",
    "X-Forwarded-Host": "evil.example",
    "X-Forwarded-Proto": "http",
    "X-Forwarded-Prefix": "/evil",
}
HEADER_TIMEOUT = 2  # seconds, the silent route's response-header time-out
SWITCH = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
REJECT = b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\nno upgrade here\n"
# A plain answer to the upgrade, kept alive by the backend: never the start of a tunnel.
PLAIN_CHUNKED = (b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nX-Trailer: t\r\n\r\n")
MALFORMED = b"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"


class Backends:
    def __init__(self) -> None:
        self.ws = WSBackend().start()
        self.reject = RawBackend(REJECT).start()
        self.silent = RawBackend(None).start()
        self.slow = RawBackend(SWITCH).start()  # answers 101, then echoes raw bytes
        self.plain = RawBackend(PLAIN_CHUNKED).start()
        self.malformed = RawBackend(MALFORMED).start()
        self.refused = RefusingPort()

    def stop(self) -> None:
        self.ws.stop()
        self.reject.stop()
        self.silent.stop()
        self.slow.stop()
        self.plain.stop()
        self.malformed.stop()
        self.refused.close()


def routes(b: Backends) -> list[dict]:
    return [
        service("ws", "ws.test", b.ws.port),
        service("wsprefix", "wsprefix.test", b.ws.port, path="/app"),
        service("reject", "reject.test", b.reject.port),
        service("slow", "slow.test", b.slow.port),
        service("plain", "plain.test", b.plain.port, path="/app"),
        service("malformed", "malformed.test", b.malformed.port),
        service("refused", "refused.test", b.refused.port),
        service("silent", "silent.test", b.silent.port, response_header_timeout=HEADER_TIMEOUT),
    ]


@pytest.fixture(scope="module")
def backends():
    b = Backends()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def env(kavren_bin, node_cert, tmp_path_factory, backends):
    with node_starter(kavren_bin, node_cert, tmp_path_factory.mktemp("node")) as start:
        with edge_node(start, routes(backends)) as e:
            yield e
            time.sleep(0.5)  # every session of the module has ended by now
            result = e.node.stop()
            assert result.returncode == 0, result.stderr[-4000:]
            assert not sanitizer_report(result.stderr), sanitizer_report(result.stderr)
            # Ended sessions leave the hijack tracker.
            phase3 = log_line(e.node, "graceful_shutdown_phase3", timeout=1)
            assert phase3.get("hijack_count") == 0, phase3


def connect(node, host: str, path: str = "/ws", headers=None):
    """A websockets client through the node: TLS with SNI and Host = host (plus the node's port)."""
    port = node_port(node)
    return websockets.connect(f"wss://{host}:{port}{path}", host="127.0.0.1", port=port, ssl=tls_context(),
                              server_hostname=host, extra_headers=headers or {}, open_timeout=15,
                              max_size=1 << 24)


def run(coro, timeout: float = 30.0):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def upgrade_head(host: str, path: str = "/ws", upgrade: str = "websocket") -> bytes:
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: {upgrade}\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def client_frame(payload: bytes) -> bytes:
    """One masked text frame (RFC 6455 section 5.2), payload under 126 bytes."""
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + mask + masked


def read_head(sock) -> tuple[bytes, bytes]:
    """(response head, bytes already read after it)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        assert chunk, f"connection closed before a response head: {buf!r}"
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head, rest


def read_exact(sock, n: int, have: bytes = b"") -> bytes:
    while len(have) < n:
        chunk = sock.recv(65536)
        assert chunk, f"connection closed after {have!r}"
        have += chunk
    return have


def header_map(raw: list[tuple[str, str]]) -> dict[str, list[str]]:
    out: dict[str, list[str]] = {}
    for k, v in raw:
        out.setdefault(k.lower(), []).append(v)
    return out


def test_echo_through_the_node(env):
    async def session():
        async with connect(env.node, "ws.test") as ws:
            await ws.send("hello")
            assert await ws.recv() == "hello"
            big = os.urandom(300_000)  # far beyond one read buffer, both ways
            await ws.send(big)
            assert await ws.recv() == big

    run(session())


def test_either_side_closing_ends_the_session(env, backends):
    async def sessions():
        async with connect(env.node, "ws.test") as ws:
            await ws.send("close-me")
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.recv()
            assert closed.value.code == 4000  # the backend's close frame, relayed
        async with connect(env.node, "ws.test") as ws:
            await ws.send("x")
            await ws.recv()
        # The client closed this one; the backend's side ends too.

    run(sessions())
    assert backends.ws.wait_sessions_closed(10), backends.ws.sessions()


@pytest.mark.parametrize("host,path", [("ws.test", "/ws?x=1"), ("wsprefix.test", "/app/ws?x=1")])
def test_forwarding_headers_are_replaced_and_path_and_host_kept(env, backends, host, path):
    before = len(backends.ws.handshakes)

    async def session():
        async with connect(env.node, host, path, headers=SPOOFED) as ws:
            await ws.send("x")
            await ws.recv()

    run(session())
    got_path, raw = backends.ws.handshakes[before]
    h = header_map(raw)
    client_host = f"{host}:{node_port(env.node)}"
    assert got_path == path  # no prefix removal on the WebSocket branch
    assert h["host"] == [client_host]  # as received, though the route does not pass the host on
    assert h["x-forwarded-for"] == ["127.0.0.1"]
    assert h["x-real-ip"] == ["127.0.0.1"]
    assert h["x-forwarded-host"] == [client_host]
    assert h["x-forwarded-proto"] == ["https"]
    for name in ("x-forwarded-port", "forwarded"):
        assert name not in h, h
    assert h.get("x-forwarded-prefix", ["/app"]) != ["/evil"], h


@pytest.mark.parametrize("upgrade", ["websocket", "WebSocket"])
def test_bytes_right_after_the_upgrade_head_reach_the_backend(env, upgrade):
    with tls_socket(env.node, "ws.test") as s:
        s.sendall(upgrade_head("ws.test", upgrade=upgrade) + client_frame(b"early bird"))
        head, rest = read_head(s)
        assert head.startswith(b"HTTP/1.1 101 "), head
        frame = read_exact(s, 2 + len(b"early bird"), rest)
        assert frame[:2] == bytes([0x81, len(b"early bird")]) and frame[2:] == b"early bird"


def test_bytes_sent_while_the_backend_is_dialled_are_not_lost(env, backends):
    # The backend connection takes about a second; the client does not wait for the 101 before sending.
    backends.slow.hold_accepts(0.6)
    frame = client_frame(b"sent during the dial")
    with tls_socket(env.node, "slow.test") as s:
        s.sendall(upgrade_head("slow.test"))
        time.sleep(0.3)
        s.sendall(frame)
        head, rest = read_head(s)
        assert head.startswith(b"HTTP/1.1 101 "), head
        assert read_exact(s, len(frame), rest) == frame  # echoed as raw bytes by the backend
    assert backends.slow.heads[-1].startswith(b"GET /ws HTTP/1.1\r\n")


def test_upgrade_on_a_connection_that_served_a_request_before(env):
    with tls_socket(env.node, "ws.test") as s:
        s.sendall(b"GET /plain HTTP/1.1\r\nHost: ws.test\r\n\r\n")
        head, rest = read_head(s)
        length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")))
        read_exact(s, length, rest)  # the backend's refusal of a plain request; the connection stays open
        s.sendall(upgrade_head("ws.test") + client_frame(b"second"))
        head, rest = read_head(s)
        assert head.startswith(b"HTTP/1.1 101 "), head
        assert read_exact(s, 8, rest) == bytes([0x81, 6]) + b"second"


def read_to_close(sock, have: bytes = b"") -> bytes:
    """Everything until the peer closes (bounded by the socket's time-out)."""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return have
        have += chunk


def test_backend_refusing_the_upgrade_is_relayed_and_the_connection_ends(env, backends):
    with tls_socket(env.node, "reject.test") as s:
        s.sendall(upgrade_head("reject.test"))
        head, rest = read_head(s)
        lines = head.split(b"\r\n")
        assert lines[0] == b"HTTP/1.1 400 Bad Request", head
        assert b"Connection: close" in lines, head
        assert read_exact(s, 16, rest) == b"no upgrade here\n"
        # No tunnel: the connection ends with the answer, whatever the client sends next.
        try:
            s.sendall(b"after the answer")
        except OSError:
            pass
        assert read_to_close(s) == b""
    assert backends.reject.heads and backends.reject.heads[-1].startswith(b"GET /ws HTTP/1.1\r\n")


def test_plain_answer_to_the_upgrade_is_no_tunnel_past_the_route(env, backends):
    before = len(backends.plain.heads)
    with tls_socket(env.node, "plain.test") as s:
        # The request right behind the upgrade would reach the backend raw if the answer opened a tunnel:
        # outside the route's prefix and with a forwarding header of the client's choosing.
        s.sendall(upgrade_head("plain.test", path="/app/ws") +
                  b"GET /outside-prefix/admin HTTP/1.1\r\nHost: plain.test\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n")
        head, rest = read_head(s)
        assert head.split(b"\r\n")[0] == b"HTTP/1.1 200 OK", head
        assert b"Connection: close" in head.split(b"\r\n") and b"keep-alive" not in head, head
        # The chunked body up to its last chunk and trailer, then the end: the backend keeps its side open.
        assert read_to_close(s, rest) == b"5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nX-Trailer: t\r\n\r\n"
    time.sleep(0.3)
    heads = backends.plain.heads[before:]
    assert len(heads) == 1 and heads[0].startswith(b"GET /app/ws HTTP/1.1\r\n"), heads
    assert b"/outside-prefix" not in backends.plain.received and b"6.6.6.6" not in backends.plain.received


def test_malformed_answer_to_the_upgrade_is_a_bad_gateway(env, backends):
    with tls_socket(env.node, "malformed.test") as s:
        s.sendall(upgrade_head("malformed.test"))
        head, rest = read_head(s)
        assert head.split(b"\r\n")[0] == b"HTTP/1.1 502 Bad Gateway", head
        assert read_to_close(s, rest) == b"backend sent a malformed response\n"


def test_refused_backend_then_open_circuit(env, backends):
    target = f"127.0.0.1:{backends.refused.port}"
    backends.refused.close()
    mark = log_mark(env.node)
    answers = []
    for _ in range(7):
        with tls_socket(env.node, "refused.test") as s:
            s.sendall(upgrade_head("refused.test"))
            head, rest = read_head(s)
            status = int(head.split()[1])
            length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")))
            answers.append((status, read_exact(s, length, rest)))
        if status == 503:
            break
    # Five failed dials open the circuit; a health probe of the closed port may have counted one of them.
    assert answers[-1] == (503, b"service temporarily unavailable\n"), answers
    assert set(answers[:-1]) == {(502, b"backend unavailable\n")} and len(answers) - 1 in (4, 5), answers
    line = log_line(env.node, "websocket_dial_error", since=mark, backend=target)
    assert line.get("level") == "error" and line.get("error"), line
    # The request path's own circuit check runs before the WebSocket branch and answers for this backend.
    line = log_line(env.node, "ingress_circuit_open", since=mark, target=target)
    assert (line.get("level"), line.get("host")) == ("error", "refused.test"), line


def test_silent_backend_is_cut_at_the_response_header_bound(env, backends):
    with tls_socket(env.node, "silent.test", timeout=HEADER_TIMEOUT + 20) as s:
        t0 = time.monotonic()
        s.sendall(upgrade_head("silent.test"))
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, OSError):
                break
            if not chunk:
                break
            got += chunk
        took = time.monotonic() - t0
    assert b" 101 " not in got.split(b"\r\n")[0], got
    assert HEADER_TIMEOUT - 0.2 <= took < HEADER_TIMEOUT + 6, took


def test_shutdown_ends_live_sessions(kavren_bin, node_cert, tmp_path):
    with WSBackend() as ws, node_starter(kavren_bin, node_cert, tmp_path) as start:
        with edge_node(start, [service("ws", "ws.test", ws.port)]) as e:
            async def session():
                async with connect(e.node, "ws.test") as c:
                    await c.send("before")
                    assert await c.recv() == "before"
                    t0 = time.monotonic()
                    e.node.proc.terminate()
                    with pytest.raises(websockets.ConnectionClosed):
                        await asyncio.wait_for(c.recv(), 20)
                    return time.monotonic() - t0

            took = run(session())
            # No second signal: once the shutdown has released the capture, one would end the process.
            assert e.node.proc.wait(timeout=30) == 0
            result = e.node.stop()
            assert result.returncode == 0, result.stderr[-4000:]
            phase3 = log_line(e.node, "graceful_shutdown_phase3", timeout=1)
            assert phase3.get("hijack_count") == 1, phase3
            # No request is open, so the drain ends at once and phase 3 closes the session.
            assert took < 10, took
            assert ws.wait_sessions_closed(10)
            assert not sanitizer_report(result.stderr), sanitizer_report(result.stderr)
