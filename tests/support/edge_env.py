"""A node serving public routes from a fake coordinator, for end-to-end tests of the request path.

    from support.edge_env import service, edge_node, https_request

    def test_x(start_node, tmp_path):
        with edge_node(start_node, [service("s1", "app.example", 8080)]) as env:
            status, headers, body = https_request(env.node, "app.example", "/x")
            ...
            env.set_services([...])      # the next sync (at most 10 s later) swaps the table
            env.wait_synced()            # waits for one more config fetch after the call

A module-scoped node (start_node is per test) comes from node_starter:

    @pytest.fixture(scope="module")
    def env(kavren_bin, node_cert, tmp_path_factory):
        with node_starter(kavren_bin, node_cert, tmp_path_factory.mktemp("node")) as start:
            with edge_node(start, [...]) as e:
                yield e

curl_node(node, host, path, *curl_args) runs curl against the node with --resolve (HTTP/2, streaming, exit
codes of broken transfers); tls_socket(node, sni) is a raw TLS connection for hand-written requests.

The coordinator is plain HTTP on loopback (the node runs with KAVREN_INGRESS_INSECURE_HTTP=true) and expects
the API token "api-test-token" on every path.
"""

from __future__ import annotations

import contextlib
import datetime
import http.client
import socket
import ssl
import subprocess
import time
from dataclasses import dataclass
from typing import Any, Optional

from support.deadlines import scaled
from support.fake_coordinator import FakeCoordinator

CONFIG_PATH = "/v1/ingress/config"
STATUS_PATH = "/v1/ingress/status"
API_TOKEN = "api-test-token"
SYNC_INTERVAL = 10.0


def service(id: str, host: str, port: int = 0, ip: str = "127.0.0.1", **fields: Any) -> dict:
    """One entry of the coordinator's "services" list: an HTTP route of host to ip:port. Extra keyword
    arguments are further fields of the record as the coordinator names them (path, backends,
    pass_host_header, max_request_body_size, response_header_timeout, ...)."""
    rec: dict[str, Any] = {"id": id, "name": id, "public_host": host, "target_ip": ip, "target_port": port,
                           "type": "http", "protocol": "http"}
    rec.update(fields)
    return rec


@dataclass
class EdgeEnv:
    node: Any
    coordinator: FakeCoordinator

    def set_services(self, services: list[dict], status: int = 200, body: Any = None) -> None:
        """Scripts the next config answers: the services list, or a raw status and body when body is given."""
        if body is None:
            body = {"updated_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "services": services}
        self.coordinator.set_answer(CONFIG_PATH, status=status, body=body)

    def wait_synced(self, timeout: float = SYNC_INTERVAL + 10) -> None:
        """Waits until the node fetched the configuration once more after this call, plus a short settle so
        that the fetched table is in place."""
        before = len(self.coordinator.requests(CONFIG_PATH))
        self.coordinator.wait_for_requests(CONFIG_PATH, count=before + 1, timeout=timeout)
        time.sleep(0.3)


# A global allowlist that holds every client: the WAF lets all requests through untouched.
WAF_SKIPPED = "0.0.0.0/0,::/0"


@contextlib.contextmanager
def edge_node(start_node, services: list[dict], env: Optional[dict] = None, args=(), coordinator=None):
    """Starts a fake coordinator answering services (unless one is passed) and a node against it; yields an
    EdgeEnv once the node serves and has its first table in place."""
    own = coordinator is None
    fake = coordinator or FakeCoordinator().start()
    try:
        fake.expect_token(CONFIG_PATH, API_TOKEN)
        e = EdgeEnv(node=None, coordinator=fake)
        e.set_services(services)
        # These tests drive the layers behind the WAF with inputs it refuses (CRLF, traversal, random upload
        # bodies, scripted clients from 127.0.0.x): every client is on its global allowlist, so it is skipped.
        # tests/e2e/test_waf_pipeline.py covers the WAF itself.
        node_env = {"KAVREN_INGRESS_COORDINATOR_URL": fake.url, "KAVREN_INGRESS_API_TOKEN": API_TOKEN,
                    "KAVREN_INGRESS_INSECURE_HTTP": "true", "KAVREN_IP_ALLOWLIST": WAF_SKIPPED}
        node_env.update(env or {})
        node = start_node(args=args, env=node_env)
        node.wait_for_line("sni_router_started", timeout=20)
        fake.wait_for_requests(CONFIG_PATH, count=1, timeout=15)
        if any(str(s.get("id", "")).strip() for s in services):
            # The sync reports its services' statuses once the fetched table is in place.
            fake.wait_for_requests(STATUS_PATH, count=1, timeout=15)
        else:
            time.sleep(0.3)
        e.node = node
        yield e
    finally:
        if own:
            fake.stop()


def node_port(node) -> int:
    return int(node.listen.rsplit(":", 1)[1])


def tls_context(alpn: tuple[str, ...] = ("http/1.1",)) -> ssl.SSLContext:
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(list(alpn))
    return ctx


class _SNIConnection(http.client.HTTPSConnection):
    """HTTPS to the node's loopback port (or address) with SNI = the public host, from source (an address of
    this host, None: the kernel's choice), with context (None: any certificate accepted)."""

    def __init__(self, port: int, sni: str, timeout: float, address: str = "127.0.0.1",
                 source: Optional[str] = None, context: Optional[ssl.SSLContext] = None):
        self._context_used = context or tls_context()
        super().__init__(address, port, timeout=timeout, context=self._context_used)
        self._sni = sni
        self._source = source

    def connect(self) -> None:
        raw = socket.create_connection((self.host, self.port), self.timeout,
                                       source_address=(self._source, 0) if self._source else None)
        self.sock = self._context_used.wrap_socket(raw, server_hostname=self._sni)


def https_request(node, host: str, path: str = "/", method: str = "GET", headers: Optional[dict] = None,
                  body: Optional[bytes] = None, timeout: float = 15.0) -> tuple[int, http.client.HTTPMessage, bytes]:
    """One HTTPS/1.1 request to the node with SNI and Host = host; returns (status, headers, body)."""
    conn = _SNIConnection(node_port(node), host.split(":")[0], timeout)
    try:
        hdrs = {"Host": host}
        hdrs.update(headers or {})
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


@contextlib.contextmanager
def node_starter(kavren_bin: str, node_cert, directory):
    """A start_node-like callable for fixtures wider than one test. Nodes still running at the end are
    stopped as start_node's are (a sanitizer report fails the test); a node stopped by the test keeps its own
    Result."""
    from conftest import Node, end_nodes, node_env, with_tls  # the e2e directory's conftest (on sys.path)

    nodes = []

    def start(args=(), env=None, tls=True):
        env = with_tls(env, node_cert, tls)
        node = Node(kavren_bin, args, node_env(env, home=directory), directory)
        node.listen = env.get("KAVREN_INGRESS_LISTEN", "")
        nodes.append(node)
        return node

    try:
        yield start
    finally:
        end_nodes(nodes)


def sanitizer_report(stderr: str) -> str:
    """The sanitizer's part of a node's standard error, or "" when it reported nothing."""
    for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
        at = stderr.find(marker)
        if at >= 0:
            return stderr[max(0, at - 200):at + 4000]
    return ""


def curl_node(node, host: str, path: str, *args: str, timeout: float = 30.0) -> subprocess.CompletedProcess:
    """curl https://host<path> against the node's loopback port (any certificate accepted)."""
    port = node_port(node)
    cmd = ["curl", "-sS", "-k", "--max-time", str(int(timeout)), "--resolve", f"{host}:{port}:127.0.0.1",
           *args, f"https://{host}:{port}{path}"]
    return subprocess.run(cmd, capture_output=True, timeout=timeout + 10)


def tls_socket(node, sni: str, timeout: float = 10.0, alpn: tuple[str, ...] = ("http/1.1",)) -> ssl.SSLSocket:
    """A TLS connection to the node's loopback port with this SNI."""
    raw = socket.create_connection(("127.0.0.1", node_port(node)), timeout)
    return tls_context(alpn).wrap_socket(raw, server_hostname=sni)


def log_line(node, msg: str, timeout: float = 10.0, since: int = 0, **fields: Any) -> dict:
    """The first log line with this "msg" and these field values, among the lines the node wrote from index
    since on (already read or still to come). Raises AssertionError when none arrives within timeout."""
    import json

    def match(text: str) -> Optional[dict]:
        try:
            d = json.loads(text)
        except ValueError:
            return None
        if d.get("msg") == msg and all(d.get(k) == v for k, v in fields.items()):
            return d
        return None

    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    checked = since
    while True:
        seen = node._seen
        for text in seen[checked:]:
            if (d := match(text)) is not None:
                return d
        checked = len(seen)
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no {msg!r} line with {fields} within {timeout}s")
        try:
            node.wait_for_line_until(msg, min(deadline, time.monotonic() + 1.0))
        except AssertionError:
            if not node.alive():
                raise


def line_time(line: dict) -> float:
    """The wall-clock time of a log line's "ts" (RFC 3339 in UTC, up to nine fraction digits), as seconds since
    the epoch: comparable with time.time() and the fake coordinator's request times."""
    whole, _, frac = line["ts"].rstrip("Z").partition(".")
    t = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return t.timestamp() + (float("0." + frac) if frac else 0.0)


def lines_since(node, since: int, msg: str, **fields: Any) -> list[dict]:
    """The log lines with this "msg" and these field values that the node wrote from index since on, as far
    as they have been read (log_mark reads what is there)."""
    import json

    end = log_mark(node)
    out = []
    for text in node._seen[since:end]:
        try:
            d = json.loads(text)
        except ValueError:
            continue
        if d.get("msg") == msg and all(d.get(k) == v for k, v in fields.items()):
            out.append(d)
    return out


def assert_bounded_lines(lines: list[dict], seconds: float, interval: float = 10.0) -> None:
    """Lines of one message id and backend that a flood triggered within seconds, bounded by the node to one
    per interval (the first may have gone out before the flood, when an earlier test's line did within the
    interval: then none shows here)."""
    assert len(lines) <= 2 + int(seconds // interval), (len(lines), seconds, lines[:3])


def log_mark(node, settle: float = 0.2) -> int:
    """An index for log_line(since=...): the lines the node writes from now on. Lines already written
    (after a short settle for the reader thread) are moved to the read list first."""
    import queue

    time.sleep(settle)
    while True:
        try:
            line = node._lines.get_nowait()
        except queue.Empty:
            break
        if line is None:  # the node ended: leave the end marker for wait_for_line
            node._lines.put(None)
            break
        node._seen.append(line)
    return len(node._seen)
