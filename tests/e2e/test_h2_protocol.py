"""The node's HTTP/2 server, frame by frame: a raw client (frames built by hand, read and HPACK-coded with
hyperframe and hpack, the packages under Debian's python3-h2) sends what a conformant client would not; each case
pins what the node answers: a response and its status, RST_STREAM with its error code, or GOAWAY with its
code and the connection closed. A case answered on its stream also shows that the connection goes on
serving. The backend echoes what reached it (/inspect), so a case can check what the node forwarded.
"""
from __future__ import annotations

import json
import socket
import ssl
import struct
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import hpack
import pytest
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

from support.backend_http import BackendProcess
from support.deadlines import scaled
from support.edge_env import (assert_bounded_lines, edge_node, lines_since, log_mark, node_port, node_starter, service,
                              tls_context)

HOST = "h2t.test"
HOLE = "hole.h2t.test"  # a route whose backend never completes a connection

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x20
HEADER_TABLE_SIZE, ENABLE_PUSH, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE = 1, 2, 4, 5
PROTOCOL_ERROR, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR, CANCEL, ENHANCE_YOUR_CALM = 0x1, 0x3, 0x6, 0x8, 0xB

MAX_WINDOW = 2**31 - 1
NODE_WINDOW = 1 << 20  # the node's stream and connection receive windows
NODE_MAX_FRAME = 1 << 20  # the node's SETTINGS_MAX_FRAME_SIZE
NODE_MAX_HEADER_BYTES = 1 << 20  # the node's header list limit (RFC 9113 section 6.5.2 counting)
DEFAULT_WINDOW = 65535


def frame(kind: int, flags: int, sid: int, payload: bytes = b"") -> bytes:
    """One frame as it goes on the wire, whatever it says (RFC 9113 section 4.1)."""
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


def settings_payload(values: dict[int, int]) -> bytes:
    return b"".join(struct.pack(">HI", k, v) for k, v in values.items())


def window_update(sid: int, increment: int) -> bytes:
    return frame(WINDOW_UPDATE, 0, sid, struct.pack(">I", increment))


def request_fields(path: str, method: str = "GET", authority: str = HOST) -> list[tuple[str, str]]:
    return [(":method", method), (":scheme", "https"), (":authority", authority), (":path", path)]


@dataclass
class Stream:
    heads: list = field(default_factory=list)  # decoded header lists, in order (1xx, final, trailers)
    blocks: list = field(default_factory=list)  # the raw header blocks behind them
    body: bytearray = field(default_factory=bytearray)
    data_frames: list = field(default_factory=list)  # flow-controlled length of each DATA frame
    ended: bool = False
    reset: Optional[int] = None

    @property
    def status(self) -> Optional[int]:
        for head in self.heads:
            s = int(dict(head)[":status"])
            if s >= 200:
                return s
        return None

    @property
    def done(self) -> bool:
        return self.ended or self.reset is not None


class Peer:
    """A TLS connection speaking HTTP/2 by hand. pump() reads frames, answers SETTINGS and PING, and, while
    auto_window is on, gives back every DATA byte's flow-control credit at once."""

    def __init__(self, port: int, settings: Optional[dict[int, int]] = None, host: str = HOST,
                 window: int = 0, auto_window: bool = True, preface: bytes = PREFACE):
        raw = socket.create_connection(("127.0.0.1", port), 10)
        self.sock = tls_context(("h2",)).wrap_socket(raw, server_hostname=host)
        assert self.sock.selected_alpn_protocol() == "h2"
        self.host = host
        self.enc = hpack.Encoder()
        self.dec = hpack.Decoder()
        self.auto_window = auto_window
        self.streams: dict[int, Stream] = {}
        self.goaway: Optional[tuple[int, int]] = None  # (error code, last stream id)
        self.closed = False
        self.node_settings: dict[int, int] = {}
        self.settings_acks = 0
        self.node_credit = DEFAULT_WINDOW  # connection window the node gave us, less what we sent
        self.block: Optional[tuple[int, bytes]] = None  # a header block still waiting for its CONTINUATION
        self.buf = b""
        self.next_sid = 1
        local = {ENABLE_PUSH: 0}
        local.update(settings or {})
        if preface != PREFACE:
            self.send(preface)
            return
        out = PREFACE + frame(SETTINGS, 0, 0, settings_payload(local))
        if window:
            out += window_update(0, window)
        self.send(out)
        assert self.pump(lambda: self.node_settings and self.settings_acks >= 1), "no SETTINGS from the node"
        self.pump(lambda: self.node_credit >= NODE_WINDOW, timeout=scaled(2))

    # ---- sending ----

    def send(self, data: bytes) -> bool:
        """False once the node has closed the connection."""
        if self.closed:
            return False
        try:
            self.sock.settimeout(10)
            self.sock.sendall(data)
            return True
        except (OSError, ssl.SSLError):
            self.closed = True
            return False

    def sid(self) -> int:
        s = self.next_sid
        self.next_sid += 2
        return s

    def stream(self, sid: int) -> Stream:
        return self.streams.setdefault(sid, Stream())

    def headers(self, sid: int, fields, end_stream: bool = True, pieces: int = 1, flags: int = 0,
                prefix: bytes = b"") -> None:
        """A header block on sid, split into a HEADERS frame and pieces-1 CONTINUATION frames."""
        block = self.enc.encode(fields)
        step = -(-len(block) // pieces)
        parts = [block[i * step:(i + 1) * step] for i in range(pieces)]
        out = b""
        for i, part in enumerate(parts):
            last = END_HEADERS if i == pieces - 1 else 0
            if i == 0:
                out += frame(HEADERS, flags | last | (END_STREAM if end_stream else 0), sid, prefix + part)
            else:
                out += frame(CONTINUATION, last, sid, part)
        self.stream(sid)
        self.send(out)

    def request(self, path: str, method: str = "GET", extra=(), end_stream: bool = True, **kw) -> int:
        sid = self.sid()
        self.headers(sid, request_fields(path, method, self.host) + list(extra), end_stream, **kw)
        return sid

    def data(self, sid: int, payload: bytes, end_stream: bool = False, max_frame: int = 16384) -> None:
        out = b""
        for at in range(0, max(len(payload), 1), max_frame):
            part = payload[at:at + max_frame]
            last = at + max_frame >= len(payload)
            out += frame(DATA, END_STREAM if end_stream and last else 0, sid, part)
        self.node_credit -= len(payload)
        self.send(out)

    def grant(self, sid: int, increment: int) -> None:
        self.send(window_update(sid, increment))

    # ---- receiving ----

    def pump(self, until: Callable[[], object] = lambda: False, timeout: float = 5.0):
        """Reads until until() holds, the node closes, or timeout; returns until()."""
        deadline = time.monotonic() + timeout
        while True:
            if (v := until()) or self.closed:
                return v or until()
            left = deadline - time.monotonic()
            if left <= 0:
                return until()
            if not self.sock.pending():
                self.sock.settimeout(min(left, 0.25))
            try:
                data = self.sock.recv(1 << 20)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                self.closed = True
                continue
            if not data:
                self.closed = True
                continue
            self.feed(data)

    def settle(self, seconds: float) -> None:
        """Reads whatever the node sends for a while."""
        self.pump(timeout=seconds)

    def feed(self, data: bytes) -> None:
        self.buf += data
        out = b""
        while len(self.buf) >= 9:
            f, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
            if len(self.buf) < 9 + length:
                break
            f.parse_body(memoryview(self.buf[9:9 + length]))
            self.buf = self.buf[9 + length:]
            out += self.on_frame(f)
        if out:
            self.send(out)

    def on_frame(self, f) -> bytes:
        if isinstance(f, SettingsFrame):
            if "ACK" in f.flags:
                self.settings_acks += 1
                return b""
            self.node_settings.update(f.settings)
            return frame(SETTINGS, ACK, 0)
        if isinstance(f, PingFrame):
            return b"" if "ACK" in f.flags else frame(PING, ACK, 0, f.opaque_data)
        if isinstance(f, GoAwayFrame):
            self.goaway = (f.error_code, f.last_stream_id)
        elif isinstance(f, RstStreamFrame):
            self.stream(f.stream_id).reset = f.error_code
        elif isinstance(f, WindowUpdateFrame):
            if f.stream_id == 0:
                self.node_credit += f.window_increment
        elif isinstance(f, (HeadersFrame, ContinuationFrame)):
            so_far = self.block[1] if self.block and isinstance(f, ContinuationFrame) else b""
            self.block = (f.stream_id, so_far + bytes(f.data))
            if "END_HEADERS" in f.flags:
                st = self.stream(f.stream_id)
                st.blocks.append(self.block[1])
                st.heads.append(self.dec.decode(self.block[1]))
                self.block = None
                if "END_STREAM" in f.flags:
                    st.ended = True
            elif "END_STREAM" in f.flags:
                self.stream(f.stream_id).ended = True
        elif isinstance(f, DataFrame):
            st = self.stream(f.stream_id)
            st.body += f.data
            st.data_frames.append(f.flow_controlled_length)
            if "END_STREAM" in f.flags:
                st.ended = True
            if self.auto_window and f.flow_controlled_length > 0:
                return (window_update(f.stream_id, f.flow_controlled_length) +
                        window_update(0, f.flow_controlled_length))
        return b""

    def wait(self, sid: int, timeout: float = 10.0) -> Stream:
        """The stream once the node ended or reset it (or the connection ended)."""
        self.pump(lambda: self.stream(sid).done or self.goaway is not None, scaled(timeout))
        return self.stream(sid)

    def fetch(self, path: str, **kw) -> Stream:
        return self.wait(self.request(path, **kw))

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self) -> "Peer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def inspected(st: Stream) -> dict:
    """The backend's /inspect answer, header names lower-cased."""
    assert st.status == 200 and st.ended, (st.status, st.reset, bytes(st.body[:200]))
    j = json.loads(bytes(st.body))
    j["headers"] = {k.lower(): v for k, v in j["headers"].items()}
    return j


class FullAcceptQueue:
    """A loopback listener whose accept queue is full: a connect to it waits (its SYNs are dropped), so a
    request routed there is never dialled through and its handler never reads the body."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port), 5)  # takes the queue's one place
        probe = socket.socket()
        probe.settimeout(0.5)
        try:
            with pytest.raises(socket.timeout):
                probe.connect(("127.0.0.1", self.port))
        finally:
            probe.close()

    def close(self):
        self.filler.close()
        self.sock.close()


@dataclass
class Env:
    port: int
    node: object = None


@pytest.fixture(scope="module")
def env(kavren_bin, node_cert, tmp_path_factory):
    hole = FullAcceptQueue()
    try:
        with BackendProcess() as be, node_starter(kavren_bin, node_cert, tmp_path_factory.mktemp("node")) as start:
            with edge_node(start, [service("h2t", HOST, be.port), service("hole", HOLE, hole.port)]) as e:
                yield Env(port=node_port(e.node), node=e.node)
    finally:
        hole.close()


@pytest.fixture
def peer(env):
    with Peer(env.port) as p:
        yield p


def serves_on(p: Peer) -> None:
    """The connection still serves a request after the case."""
    st = p.fetch("/inspect?after=1")
    assert p.goaway is None, p.goaway
    assert st.status == 200 and st.ended, (st.status, st.reset, p.closed)


# ---- one request or frame sequence per case, one answer each ----

def open_post(p: Peer, path: str = "/inspect") -> int:
    """A POST whose body has not begun: the stream is open both ways."""
    return p.request(path, method="POST", end_stream=False)


def upload(length_values, body: bytes):
    def send(p: Peer) -> int:
        sid = p.request("/inspect", method="POST", extra=[("content-length", v) for v in length_values],
                        end_stream=False)
        p.data(sid, body, end_stream=True)
        return sid
    return send


def fields_case(fields):
    def send(p: Peer) -> int:
        sid = p.sid()
        p.headers(sid, fields)
        return sid
    return send


def get_with(*extra):
    return lambda p: p.request("/inspect", extra=list(extra))


def then(first: Callable[[Peer], int], raw: Callable[[int], bytes]):
    """first() opens a stream, then raw frames that name it follow."""
    def send(p: Peer) -> int:
        sid = first(p)
        p.send(raw(sid))
        return sid
    return send


def raw(data: bytes, sid: int = 1):
    def send(p: Peer) -> int:
        p.send(data)
        return sid
    return send


def split_block(p: Peer, pieces: int) -> int:
    extra = [(f"x-part-{i}", f"v{i}-" + "p" * 200) for i in range(pieces)]
    return p.request("/inspect", extra=extra, pieces=pieces)


def block_then(other: Callable[[Peer, int], bytes]):
    """A HEADERS frame without END_HEADERS, then other() instead of its CONTINUATION."""
    def send(p: Peer) -> int:
        sid = p.sid()
        block = p.enc.encode(request_fields("/inspect"))
        p.send(frame(HEADERS, END_STREAM, sid, block[:4]) + other(p, sid))
        return sid
    return send


def other_stream_headers(p: Peer, sid: int) -> bytes:
    return frame(HEADERS, END_STREAM | END_HEADERS, sid + 2, p.enc.encode(request_fields("/inspect")))


def on_stream(sid: int, send: Callable[[Peer], None]):
    def run(p: Peer) -> int:
        send(p)
        return sid
    return run


def after(data: bytes, first: Callable[[Peer], int]):
    """Raw frames, then first() opens the stream the case is about."""
    def send(p: Peer) -> int:
        p.send(data)
        return first(p)
    return send


def oversized_data(sid: int) -> bytes:
    """The head of a DATA frame one byte longer than the node takes, and the start of its payload."""
    return struct.pack(">I", NODE_MAX_FRAME + 1)[1:] + bytes([DATA, 0]) + struct.pack(">I", sid) + b"x" * 1024


def self_priority(sid: int) -> bytes:
    return struct.pack(">IB", sid, 15)  # exclusive bit clear, depends on sid, weight 16


def status(code: int, check: Optional[Callable[[dict], None]] = None):
    return ("status", code, check)


def reset(code: int):
    return ("reset", code, None)


def goaway(code: int):
    return ("goaway", code, None)


def body_len(n: int, declared: Optional[str] = None):
    def check(j: dict) -> None:
        assert j["body_len"] == n, j
        if declared is not None:
            assert j["headers"]["content-length"] == [declared], j
    return check


def parts_seen(n: int):
    def check(j: dict) -> None:
        for i in range(n):
            assert j["headers"][f"x-part-{i}"] == [f"v{i}-" + "p" * 200], j["headers"].keys()
    return check


CASES = [
    # Frames that are wrong wherever they come.
    ("data-on-stream-0", raw(frame(DATA, 0, 0, b"x")), goaway(PROTOCOL_ERROR)),
    ("headers-on-an-even-stream", on_stream(2, lambda p: p.headers(2, request_fields("/inspect"))),
     goaway(PROTOCOL_ERROR)),
    ("frame-over-the-max-frame-size", then(open_post, oversized_data), goaway(FRAME_SIZE_ERROR)),
    ("unknown-frame-types-ignored", after(frame(0xFA, 0xFF, 0, b"zz") + frame(0x0B, 0, 1, b"q"),
                                          lambda p: p.request("/inspect")), status(200)),
    # Stream errors (RFC 9113 sections 5.3.1 and 6.9) that the node takes as connection errors, which
    # section 5.4.1 allows.
    ("priority-on-the-stream-itself", then(open_post, lambda s: frame(PRIORITY, 0, s, self_priority(s))),
     goaway(PROTOCOL_ERROR)),
    ("headers-depending-on-themselves", lambda p: p.request("/inspect", flags=PRIORITY_FLAG,
                                                            prefix=self_priority(p.next_sid)),
     goaway(PROTOCOL_ERROR)),
    ("window-update-of-0-on-a-stream", then(open_post, lambda s: window_update(s, 0)), goaway(PROTOCOL_ERROR)),
    ("window-update-of-0-on-the-connection", raw(window_update(0, 0)), goaway(PROTOCOL_ERROR)),
    ("rst-stream-on-an-idle-stream", raw(frame(RST_STREAM, 0, 5, struct.pack(">I", CANCEL)), 5),
     goaway(PROTOCOL_ERROR)),
    ("push-promise-from-the-client", then(open_post, lambda s: frame(PUSH_PROMISE, END_HEADERS, s,
                                                                     struct.pack(">I", s + 1))),
     goaway(PROTOCOL_ERROR)),
    ("settings-on-a-stream", raw(frame(SETTINGS, 0, 1, b"")), goaway(PROTOCOL_ERROR)),
    ("settings-of-a-bad-length", raw(frame(SETTINGS, 0, 0, b"\x00\x04\x00")), goaway(FRAME_SIZE_ERROR)),
    ("settings-enable-push-2", raw(frame(SETTINGS, 0, 0, settings_payload({ENABLE_PUSH: 2}))),
     goaway(PROTOCOL_ERROR)),
    ("settings-max-frame-size-below-16384", raw(frame(SETTINGS, 0, 0, settings_payload({MAX_FRAME_SIZE: 16383}))),
     goaway(PROTOCOL_ERROR)),
    ("settings-initial-window-over-2^31-1", raw(frame(SETTINGS, 0, 0,
                                                      settings_payload({INITIAL_WINDOW_SIZE: MAX_WINDOW + 1}))),
     goaway(FLOW_CONTROL_ERROR)),
    # Request heads a server must refuse (RFC 9113 section 8.2 and 8.3).
    ("unknown-pseudo-header", fields_case(request_fields("/inspect") + [(":foo", "bar")]), reset(PROTOCOL_ERROR)),
    ("pseudo-header-after-a-field", fields_case(request_fields("/inspect")[:3] + [("x-a", "1"),
                                                                                  (":path", "/inspect")]),
     reset(PROTOCOL_ERROR)),
    ("missing-path", fields_case(request_fields("/inspect")[:3]), reset(PROTOCOL_ERROR)),
    ("uppercase-field-name", get_with(("X-Upper", "1")), reset(PROTOCOL_ERROR)),
    ("connection-keep-alive", get_with(("connection", "keep-alive")), reset(PROTOCOL_ERROR)),
    ("te-other-than-trailers", get_with(("te", "gzip")), reset(PROTOCOL_ERROR)),
    ("te-trailers-served", get_with(("te", "trailers")), status(200)),
    # Flow-control windows at their edges (RFC 9113 section 6.9.1).
    ("window-update-overflows-a-stream", then(open_post, lambda s: window_update(s, MAX_WINDOW)),
     reset(FLOW_CONTROL_ERROR)),
    ("window-update-overflows-the-connection", raw(window_update(0, MAX_WINDOW)), goaway(FLOW_CONTROL_ERROR)),
    ("window-update-to-exactly-2^31-1", after(window_update(0, MAX_WINDOW - DEFAULT_WINDOW),
                                             lambda p: p.request("/big?n=100000")), status(200)),
    ("upload-of-exactly-the-nodes-window-in-one-frame",
     then(open_post, lambda s: frame(DATA, END_STREAM, s, b"u" * NODE_WINDOW)), status(200, body_len(NODE_WINDOW))),
    # Header blocks in pieces (RFC 9113 section 6.10).
    ("header-block-over-four-continuations", lambda p: split_block(p, 5), status(200, parts_seen(5))),
    ("headers-of-another-stream-inside-a-block", block_then(other_stream_headers), goaway(PROTOCOL_ERROR)),
    ("ping-inside-a-block", block_then(lambda p, s: frame(PING, 0, 0, b"12345678")), goaway(PROTOCOL_ERROR)),
    ("continuation-on-another-stream", block_then(lambda p, s: frame(CONTINUATION, END_HEADERS, s + 2, b"\x82")),
     goaway(PROTOCOL_ERROR)),
    ("continuation-without-a-block", then(lambda p: p.request("/inspect"),
                                          lambda s: frame(CONTINUATION, END_HEADERS, s, b"\x82")),
     goaway(PROTOCOL_ERROR)),
    # Content-Length read strictly (RFC 9110 section 8.6, RFC 9113 section 8.1.1).
    ("content-length-12abc", upload(["12abc"], b"x" * 12), reset(PROTOCOL_ERROR)),
    ("content-length-space-plus-12", upload([" +12"], b"x" * 12), reset(PROTOCOL_ERROR)),
    ("content-length-plus-12", upload(["+12"], b"x" * 12), reset(PROTOCOL_ERROR)),
    ("content-length-minus-1", upload(["-1"], b"x" * 12), reset(PROTOCOL_ERROR)),
    ("content-length-two-values", upload(["12", "13"], b"x" * 12), reset(PROTOCOL_ERROR)),
    ("content-length-list-in-one-field", upload(["12, 12"], b"x" * 12), reset(PROTOCOL_ERROR)),
    ("content-length-below-the-data", upload(["5"], b"x" * 12), reset(PROTOCOL_ERROR)),
    ("content-length-above-the-data", upload(["12"], b"x" * 5), reset(PROTOCOL_ERROR)),
    ("content-length-matching-the-data", upload(["12"], b"x" * 12), status(200, body_len(12, "12"))),
]


@pytest.mark.parametrize("send,expect", [pytest.param(c[1], c[2], id=c[0]) for c in CASES])
def test_case_answered_as_the_node_does(peer, send, expect):
    kind, code, check = expect
    sid = send(peer)
    st = peer.wait(sid)
    if kind == "goaway":
        assert peer.goaway is not None, ("no GOAWAY", st.status, st.reset, peer.closed)
        assert peer.goaway[0] == code, peer.goaway
        assert peer.pump(lambda: peer.closed, timeout=scaled(5)), "the node kept the connection after its GOAWAY"
        return
    assert peer.goaway is None, peer.goaway
    if kind == "reset":
        assert st.reset == code and st.status is None, (st.reset, st.status)
    else:
        assert st.status == code and st.ended and st.reset is None, (st.status, st.reset, bytes(st.body[:200]))
        if check is not None:
            check(inspected(st))
    serves_on(peer)


def test_bytes_that_are_not_the_connection_preface_get_a_goaway(env):
    """HTTP/1.1 sent on a connection that chose h2: the node says PROTOCOL_ERROR (RFC 9113 section 3.4) and
    closes, rather than closing without a word."""
    with Peer(env.port, preface=b"GET /inspect HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n") as p:
        assert p.pump(lambda: p.closed, timeout=scaled(5)), "the node kept the connection"
        assert p.goaway is not None and p.goaway[0] == PROTOCOL_ERROR, p.goaway


# ---- flow control of responses ----

@pytest.mark.parametrize("limit", ["stream", "connection"])
def test_response_larger_than_the_window_follows_the_credit(env, limit):
    """The node sends exactly what the client's window allows, pauses there, and goes on as the client
    opens it: the stream's window (SETTINGS_INITIAL_WINDOW_SIZE) or the connection's."""
    n = 200_000
    if limit == "stream":  # a small window per stream, a large one for the connection
        settings, window, credit = {INITIAL_WINDOW_SIZE: 16384}, 10 * n, 16384
    else:
        settings, window, credit = {INITIAL_WINDOW_SIZE: 10 * n}, 0, DEFAULT_WINDOW
    with Peer(env.port, settings, window=window, auto_window=False) as p:
        sid = p.request(f"/big?n={n}")
        st = p.stream(sid)
        pauses = 0
        while not st.done and pauses < 10:
            assert p.pump(lambda: len(st.body) >= min(credit, n) or st.done, timeout=scaled(10)), \
                (len(st.body), credit)
            p.settle(0.2)  # nothing past the credit
            assert len(st.body) == min(credit, n) and max(st.data_frames) <= 16384, (len(st.body), credit)
            more = 61_000
            p.grant(sid if limit == "stream" else 0, more)
            credit += more
            pauses += 1
        assert st.ended and st.status == 200 and len(st.body) == n, (st.status, len(st.body), st.reset)
        assert pauses >= 3


def test_initial_window_lowered_and_raised_while_a_response_is_paused(env):
    """SETTINGS_INITIAL_WINDOW_SIZE changes apply to a stream already open (RFC 9113 section 6.9.2): lowered
    below what was sent, its window goes negative and nothing more comes; raised, the node sends exactly the
    difference. Each SETTINGS is acknowledged."""
    n = 300_000
    with Peer(env.port, {INITIAL_WINDOW_SIZE: 16384}, window=10 * n, auto_window=False) as p:
        sid = p.request(f"/big?n={n}")
        st = p.stream(sid)
        assert p.pump(lambda: len(st.body) >= 16384, timeout=scaled(10))
        acks = p.settings_acks
        p.send(frame(SETTINGS, 0, 0, settings_payload({INITIAL_WINDOW_SIZE: 4096})))  # window 4096 - 16384
        assert p.pump(lambda: p.settings_acks > acks)
        p.grant(sid, 8192)  # still -4096: no credit
        p.settle(0.3)
        assert len(st.body) == 16384, len(st.body)
        p.send(frame(SETTINGS, 0, 0, settings_payload({INITIAL_WINDOW_SIZE: 65536})))  # window 65536 + 8192 - 16384
        assert p.pump(lambda: p.settings_acks > acks + 1)
        assert p.pump(lambda: len(st.body) >= 65536 + 8192, timeout=scaled(10)), len(st.body)
        p.settle(0.3)
        assert len(st.body) == 65536 + 8192 and not st.done, len(st.body)
        p.auto_window = True
        p.grant(sid, n)
        assert p.wait(sid).ended and len(st.body) == n, (len(st.body), st.reset)
        serves_on(p)


@pytest.mark.parametrize("setting", ["max-frame-size-raised", "header-table-size-0"])
def test_settings_changed_between_requests(env, setting):
    with Peer(env.port) as p:
        first = p.fetch("/big?n=100000")
        assert first.ended and len(first.body) == 100000 and max(first.data_frames) <= 16384
        acks = p.settings_acks
        change = {MAX_FRAME_SIZE: 1 << 20} if setting == "max-frame-size-raised" else {HEADER_TABLE_SIZE: 0}
        p.send(frame(SETTINGS, 0, 0, settings_payload(change)))
        assert p.pump(lambda: p.settings_acks > acks), "SETTINGS not acknowledged"
        if setting == "header-table-size-0":
            # RFC 7541 section 4.2: the node's next header block starts by shrinking its table to 0, and no
            # block after it may use or grow one.
            p.dec.max_allowed_table_size = 0
        later = [p.fetch("/big?n=100000") for _ in range(2)]
        for st in later:
            assert st.status == 200 and st.ended and len(st.body) == 100000, (st.status, st.reset)
            assert max(st.data_frames) <= change.get(MAX_FRAME_SIZE, 16384)
        if setting == "header-table-size-0":
            assert later[0].blocks[0][:1] == b"\x20", later[0].blocks[0][:8].hex()
            assert p.dec.header_table_size == 0
        serves_on(p)


# ---- uploads against the node's window ----

def test_upload_past_the_nodes_window_is_a_flow_control_error(env):
    """A body the handler does not read yet (its backend connection is still being made) fills the node's
    window; one byte past it ends the connection with FLOW_CONTROL_ERROR instead of being buffered."""
    with Peer(env.port, host=HOLE) as p:
        assert p.node_settings.get(INITIAL_WINDOW_SIZE) == NODE_WINDOW and p.node_credit == NODE_WINDOW
        sid = p.request("/upload", method="POST", end_stream=False)
        p.data(sid, b"u" * NODE_WINDOW, max_frame=16384)
        p.settle(0.3)
        assert p.goaway is None and not p.closed and p.stream(sid).reset is None
        p.send(frame(DATA, 0, sid, b"!"))
        p.wait(sid)
        assert p.goaway is not None and p.goaway[0] == FLOW_CONTROL_ERROR, (p.goaway, p.stream(sid).reset)
        assert p.pump(lambda: p.closed, timeout=scaled(5))


# ---- the client resets a stream in the middle of a body ----

@pytest.mark.parametrize("direction", ["download", "upload"])
def test_client_reset_mid_body_leaves_the_connection_serving(env, direction):
    with Peer(env.port) as p:
        if direction == "download":
            sid = p.request("/big?n=50000000")
            st = p.stream(sid)
            assert p.pump(lambda: len(st.body) >= 1_000_000, timeout=scaled(20)), len(st.body)
            p.auto_window = False
            credited = len(st.data_frames)
        else:
            sid = p.request("/echo", method="POST", extra=[("content-length", "5000000")], end_stream=False)
            p.data(sid, b"u" * 200_000)
            p.settle(0.2)
            st = p.stream(sid)
        p.send(frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL)))
        before = len(st.body)
        p.settle(0.5)
        # What was in flight at most (the window the client had given), then nothing on that stream.
        assert len(st.body) - before <= DEFAULT_WINDOW, len(st.body) - before
        quiet = len(st.body)
        p.auto_window = True
        if direction == "download" and (owed := sum(st.data_frames[credited:])) > 0:
            # As a client does, the connection's credit for what came on the reset stream goes back: otherwise
            # whether the next response can send DATA depends on how much of the window the node had used
            # before it took the reset in.
            p.grant(0, owed)
        serves_on(p)
        assert p.fetch("/big?n=300000").ended
        assert len(st.body) == quiet and st.reset is None and not st.ended
        assert p.goaway is None and not p.closed


def test_streams_reset_while_their_backend_is_dialled_log_a_bounded_number_of_lines(env):
    """Each stream is reset while the node still dials its backend (which never answers): the proxy's
    error line is written once per interval with the count held back, not once per stream (60 before)."""
    mark = log_mark(env.node)
    since = time.monotonic()
    streams = 60
    with Peer(env.port, host=HOLE) as p:
        for _ in range(streams):
            sid = p.request("/reset-me")
            p.settle(0.05)  # the request reaches the proxy's dial before it is called off
            p.send(frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL)))
        p.settle(0.5)
        with Peer(env.port) as other:
            serves_on(other)
    assert_bounded_lines(lines_since(env.node, mark, "ingress_proxy_error", host=HOLE), time.monotonic() - since)


# ---- header blocks that do not end ----

@pytest.mark.parametrize("kind,frame_size", [("literal", 16384), ("literal", NODE_MAX_FRAME), ("indexed", 16384)],
                         ids=["16-KB-frames-of-literal-fields", "1-MB-frames-of-literal-fields",
                              "16-KB-frames-of-indexed-4-KB-fields"])
def test_endless_continuation_is_cut_off(env, kind, frame_size):
    """A header block that never ends is cut off (GOAWAY ENHANCE_YOUR_CALM, then the connection closes) once
    it runs past the node's header list limit by a frame, or past the CONTINUATION count nghttp2 allows,
    whichever comes first: the node neither waits for its end nor decodes it on."""
    with Peer(env.port) as p:
        sid = p.sid()
        head = p.enc.encode(request_fields("/inspect"))
        if kind == "indexed":
            head += p.enc.encode([("x-big", "b" * 4000)])
            piece = b"\xbe" * frame_size  # one-byte references to the entry just added (dynamic index 62)
            list_per_frame = len(piece) * (5 + 4000 + 32)
        else:
            one = hpack.Encoder().encode([hpack.NeverIndexedHeaderTuple("x-f", "f" * 4000)])
            piece = one * (frame_size // len(one))
            list_per_frame = (frame_size // len(one)) * (3 + 4000 + 32)
        reacted = lambda: p.closed or p.goaway is not None or p.stream(sid).done or p.stream(sid).heads
        # The node's own bound is its limit and one frame past it; nghttp2 allows 8 CONTINUATION frames. Two
        # more frames may have been on their way when the GOAWAY came.
        cut = min(9, -(-(2 * NODE_MAX_HEADER_BYTES) // list_per_frame) + 1)
        p.send(frame(HEADERS, END_STREAM, sid, head))
        frames = 0
        # Frames go out quickly up to the bound; from there each one waits for the node's answer as long as a
        # loaded machine may need to decode a frame of up to 1 MB, so that the count measures the node's bound
        # and not its speed. Past the bound by three the test has failed: nothing more is sent.
        while frames <= cut + 2 and not p.pump(reacted, timeout=0.05 if frames < cut else scaled(5)):
            if not p.send(frame(CONTINUATION, 0, sid, piece)):
                break
            frames += 1
        p.pump(reacted, timeout=scaled(5))
        st = p.stream(sid)
        seen = f"after {frames} frames: goaway={p.goaway} reset={st.reset} status={st.status} closed={p.closed}"
        assert frames <= cut + 2, f"the block ran on past {cut} frames: {seen}"
        assert p.goaway is not None and p.goaway[0] == ENHANCE_YOUR_CALM, seen
        assert p.pump(lambda: p.closed, timeout=scaled(5))


def test_header_block_over_the_limit_that_ends_is_431(env):
    """A header list past the node's limit in a few large frames: 431, and the connection serves on."""
    with Peer(env.port) as p:
        value = "g" * 4000
        extra = [hpack.NeverIndexedHeaderTuple(f"x-g{i}", value) for i in range(NODE_MAX_HEADER_BYTES // 4000 + 8)]
        sid = p.request("/inspect", extra=extra, pieces=5)
        st = p.wait(sid)
        assert st.status == 431 and st.ended, (st.status, st.reset, p.goaway)
        serves_on(p)


# ---- cookie crumbs (RFC 9113 section 8.2.3) ----

def test_cookie_flood_is_refused_promptly(env):
    """25,000 one-byte crumbs (25 KB on the wire, each an index into the HPACK table after the first): far
    more fields than the node takes, answered with its answer for too many fields, at once."""
    with Peer(env.port) as p:
        crumbs = [("cookie", "a")] * 25_000
        block = p.enc.encode(request_fields("/inspect") + crumbs)
        assert len(block) < 26_000, len(block)
        sid = p.sid()
        pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        out = frame(HEADERS, END_STREAM | (END_HEADERS if len(pieces) == 1 else 0), sid, pieces[0])
        for i, piece in enumerate(pieces[1:], 1):
            out += frame(CONTINUATION, END_HEADERS if i == len(pieces) - 1 else 0, sid, piece)
        started = time.monotonic()
        p.send(out)
        st = p.wait(sid)
        took = time.monotonic() - started
        # The node's own answer, not one the backend gave a head it could not take.
        assert st.status == 431 and st.ended, (st.status, st.reset, p.goaway)
        assert bytes(st.body) == b"431 Request Header Fields Too Large\n", bytes(st.body[:200])
        assert took < 2.0, took
        serves_on(p)


def test_cookie_crumbs_reach_the_backend_joined(peer):
    crumbs = [("cookie", f"c{i}={i}") for i in range(40)]
    mixed = crumbs[:1] + [("x-between", "1")] + crumbs[1:]
    j = inspected(peer.fetch("/inspect", extra=mixed))
    assert j["headers"]["cookie"] == ["; ".join(f"c{i}={i}" for i in range(40))], j["headers"].get("cookie")
    assert j["headers"]["x-between"] == ["1"]
