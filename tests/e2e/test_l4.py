"""L4 routes end to end: a fake coordinator publishes "tcp" and "udp" services, Python TCP backends sit behind
the node, and clients open TLS-looking connections (a real ClientHello naming the route's host, so the SNI
router picks the relay route) followed by raw bytes.

One node serves the module with a short relay idle time (KAVREN_L4_TEST_IDLE_TIMEOUT); the tests run in
file order and the coordinator steps at the end change the routes.
"""
from __future__ import annotations

import json
import select
import socket
import subprocess
import threading
import time

import pytest

from support.client_hello import client_hello
from support.certs import make_cert
from support.deadlines import scaled
from support.nginx import Nginx
from support.edge_env import API_TOKEN, CONFIG_PATH, edge_node, line_time, log_line, log_mark, node_port, node_starter, service, tls_context

IDLE = 2  # seconds: the relay's idle bound in this module
TCP_HOST = "tcp.l4.test"
UDP_HOST = "udp.l4.test"
# How long the node may take to install routes it fetched.
INSTALL_WAIT = 30.0


class Backend:
    """A TCP backend on loopback; each accepted connection is handed to handler(conn) on its own thread."""

    def __init__(self, handler):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.accepted = 0
        self.conns: list[socket.socket] = []
        self._lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
                self.conns.append(conn)
            threading.Thread(target=self.handler, args=(conn,), daemon=True).start()

    def close(self):
        self.sock.close()
        with self._lock:
            for c in self.conns:
                c.close()


def read_to_end(sock: socket.socket, timeout: float = 15.0) -> tuple[bytes, bool]:
    """Everything until end of stream; (data, ended cleanly)."""
    sock.settimeout(timeout)
    out = bytearray()
    try:
        while True:
            b = sock.recv(65536)
            if not b:
                return bytes(out), True
            out += b
    except (socket.timeout, ConnectionResetError):
        return bytes(out), False


def handler_reply_after_eof(conn: socket.socket):
    conn.settimeout(15)
    got = read_to_end(conn)[0]
    time.sleep(0.3)  # the answer is made after the request ended
    conn.sendall(b"R" * (1 << 20))
    conn.sendall(json.dumps({"request_bytes": len(got), "tail": got[-7:].decode("latin-1")}).encode())
    conn.close()


def handler_stream(conn: socket.socket):
    conn.recv(65536)  # the ClientHello
    for _ in range(8):  # 4 s of a download, twice the idle time; the client never writes again
        conn.sendall(b"d" * 1000)
        time.sleep(0.5)
    conn.close()


def handler_silent(conn: socket.socket):
    conn.settimeout(30)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


class Routes:
    def __init__(self):
        self.backends: dict[str, Backend] = {}


@pytest.fixture(scope="module")
def env(kavren_bin, node_cert, tmp_path_factory):
    routes = Routes()
    reply = Backend(handler_reply_after_eof)
    stream = Backend(handler_stream)
    silent = Backend(handler_silent)
    routes.backends = {"reply": reply, "stream": stream, "silent": silent}
    ndir = tmp_path_factory.mktemp("nginx")
    nginx = Nginx(str(ndir), tls=make_cert(str(ndir), ("nginx.l4.test",), name="nginx"),
                  locations='location / { default_type text/plain; return 200 "nginx-behind\\n"; }').start()
    routes.nginx = nginx
    services = [
        service("l4-nginx", "nginx.l4.test", nginx.port, type="tls-passthrough", protocol="tcp"),
        service("l4-reply", "reply." + TCP_HOST, reply.port, type="tcp", protocol="tcp"),
        service("l4-stream", "stream." + TCP_HOST, stream.port, type="tls-passthrough", protocol="tcp"),
        service("l4-silent", "silent." + TCP_HOST, silent.port, type="tcp", protocol="tcp"),
        service("web", "web.l4.test", 9, type="http"),
    ]
    node_env = {"KAVREN_L4_TEST_IDLE_TIMEOUT": str(IDLE)}
    with node_starter(kavren_bin, node_cert, tmp_path_factory.mktemp("node")) as start:
        with edge_node(start, services, env=node_env) as e:
            log_line(e.node, "l4_protector_configured", rate_per_second=50, max_concurrent=200)
            log_line(e.node, "l4_test_idle_timeout_in_use")
            log_line(e.node, "l4_route_added", timeout=INSTALL_WAIT, host="silent." + TCP_HOST)
            e.routes = routes
            yield e
    for b in routes.backends.values():
        b.close()
    nginx.stop()


def connect(env, host: str) -> socket.socket:
    s = socket.create_connection(("127.0.0.1", node_port(env.node)), timeout=10)
    s.sendall(client_hello(host))
    return s


def test_routes_of_the_first_sync_are_served_by_it(start_node):
    reply = Backend(handler_reply_after_eof)
    host = "first." + TCP_HOST
    try:
        with edge_node(start_node, [service("l4-first", host, reply.port, type="tcp", protocol="tcp")]) as e:
            added = log_line(e.node, "l4_route_added", timeout=INSTALL_WAIT, host=host, type="tcp",
                             target=f"127.0.0.1:{reply.port}", service_id="l4-first")
            # Installed by the sync that fetched it, not by the next one.
            fetches = e.coordinator.requests(CONFIG_PATH)
            assert len(fetches) == 1 or line_time(added) < fetches[1].time, (added, [f.time for f in fetches])
            s = socket.create_connection(("127.0.0.1", node_port(e.node)), timeout=10)
            try:
                s.sendall(client_hello(host) + b"tail!!!")
                s.shutdown(socket.SHUT_WR)
                data, ended = read_to_end(s)
            finally:
                s.close()
            assert ended and data.startswith(b"R" * (1 << 20)), data[:64]
            assert json.loads(data[1 << 20:])["tail"] == "tail!!!"
    finally:
        reply.close()


def test_tls_passthrough_reaches_nginx_with_its_own_certificate(env):
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{node_port(env.node)}",
                          "-servername", "nginx.l4.test", "-brief", "-ign_eof"],
                         input=b"GET / HTTP/1.1\r\nHost: nginx.l4.test\r\nConnection: close\r\n\r\n",
                         capture_output=True, timeout=30)
    text = (out.stdout + out.stderr).decode("utf-8", "replace")
    assert "CN = nginx.l4.test" in text or "CN=nginx.l4.test" in text, text
    assert "nginx-behind" in text, text


def test_reply_after_client_shutdown_arrives_whole(env):
    s = connect(env, "reply." + TCP_HOST)
    s.sendall(b"request")
    s.shutdown(socket.SHUT_WR)
    data, ended = read_to_end(s)
    s.close()
    assert ended
    assert data[: 1 << 20] == b"R" * (1 << 20)
    info = json.loads(data[1 << 20:])
    assert info["tail"] == "request"
    closed = log_line(env.node, "tcp_relay_closed", timeout=10, bytes_out=len(data))
    assert closed["bytes_in"] == info["request_bytes"]  # the peeked ClientHello is counted too


def test_one_way_transfer_outlives_the_idle_time(env):
    s = connect(env, "stream." + TCP_HOST)
    t0 = time.monotonic()
    data, ended = read_to_end(s)
    s.close()
    assert ended
    assert len(data) == 8000
    assert time.monotonic() - t0 > 2 * IDLE


def test_silent_relay_is_closed(env):
    mark = log_mark(env.node)
    s = connect(env, "silent." + TCP_HOST)
    t0 = time.monotonic()
    data, ended = read_to_end(s, timeout=IDLE + 10)
    s.close()
    assert ended and data == b""
    assert IDLE - 0.5 <= time.monotonic() - t0 < IDLE + 5
    err = log_line(env.node, "tcp_relay_error", since=mark)
    assert "i/o timeout" in err["error"]


def test_burst_beyond_the_bucket_is_denied(start_node):
    """A burst of 100 connections from one address to a node admitting 10 a second: the bucket of 3 x 10 admits
    the first 30, and all but what it regains while the node works through the burst are denied. The exact
    "31st denied" is the unit test's (an injected clock). At this rate the node could take 7 s over the burst
    before the bucket had regained all of it; at the default 50 a second that was 1 s, which a loaded two-core
    run with a sanitizer build once took."""
    silent = Backend(handler_silent)
    host = "silent." + TCP_HOST
    node_env = {"KAVREN_L4_RATE_PER_SECOND": "10", "KAVREN_L4_TEST_IDLE_TIMEOUT": str(IDLE)}
    try:
        with edge_node(start_node, [service("l4-silent", host, silent.port, type="tcp", protocol="tcp")],
                       env=node_env) as e:
            log_line(e.node, "l4_protector_configured", rate_per_second=10, max_concurrent=200)
            log_line(e.node, "l4_route_added", timeout=INSTALL_WAIT, host=host)
            before = silent.accepted
            mark = log_mark(e.node)
            hello = client_hello(host)
            burst = 100
            socks = []
            try:
                # Connected first, then every ClientHello sent at once, so the admissions come as close together
                # as the node allows.
                for _ in range(burst):
                    socks.append(socket.create_connection(("127.0.0.1", node_port(e.node)), timeout=10))
                time.sleep(0.5)
                for s in socks:
                    s.sendall(hello)
                denied = log_line(e.node, "l4_connection_denied", since=mark, timeout=15)
                assert denied["host"] == host
                assert denied["client_ip"] == "127.0.0.1"
                assert denied["reason"] == "rate"
                # A denied connection is closed at once without a byte; the tally ends before the idle time,
                # after which the admitted ones are closed too.
                closed: set = set()
                end = time.monotonic() + IDLE * 0.75
                while time.monotonic() < end:
                    readable, _, _ = select.select([s for s in socks if s not in closed], [], [], 0.05)
                    for s in readable:
                        try:
                            if s.recv(1) == b"":
                                closed.add(s)
                        except ConnectionResetError:
                            closed.add(s)
                    if silent.accepted - before + len(closed) >= burst:
                        break
                admitted = silent.accepted - before
                closed = len(closed)
                assert 30 <= admitted < burst
                assert admitted + closed == burst
            finally:
                for s in socks:
                    s.close()
    finally:
        silent.close()


def test_relay_metrics_parse(env):
    out = subprocess.run(["curl", "-sk", "--max-time", "20", "-H", f"Authorization: Bearer {API_TOKEN}",
                          f"https://{env.node.listen}/metrics"],
                         capture_output=True, timeout=60)
    text = out.stdout.decode("utf-8", "replace")
    assert 'kavren_tcp_relay_started_total{host="reply.tcp.l4.test"' in text, (out.returncode, out.stderr, text[:300])
    check = subprocess.run(["promtool", "check", "metrics"], input=out.stdout, capture_output=True, timeout=60)
    output = (check.stdout + check.stderr).decode("utf-8", "replace")
    assert "error while linting" not in output and "text format parsing error" not in output, output
    for family in ("kavren_tcp_relay_started_total", "kavren_tcp_relay_bytes_in_total",
                   "kavren_tcp_relay_duration_seconds", "kavren_udp_relay_dropped_total"):
        assert f"# TYPE {family} " in text


def ss_listening(kind: str, port: int) -> bool:
    out = subprocess.run(["ss", "-H", f"-{kind}lnp", f"sport = :{port}"], capture_output=True, text=True,
                         timeout=10).stdout
    return bool(out.strip())


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout: float = 5.0) -> bool:
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def test_coordinator_sequence_tcp_udp_port_change_removal(env):
    base = [service("web", "web.l4.test", 9, type="http")]
    # Targets on a documentation address: the proxy binds its port whatever answers behind it.
    p1, p2 = free_udp_port(), free_udp_port()
    # tcp -> udp for one host
    env.set_services(base + [service("l4-u", UDP_HOST, 7000, type="tcp", protocol="tcp")])
    env.wait_synced()
    log_line(env.node, "l4_route_added", host=UDP_HOST, type="tcp", timeout=15)
    mark = log_mark(env.node)
    env.set_services(base + [service("l4-u", UDP_HOST, p1, ip="192.0.2.10", type="udp", protocol="udp")])
    env.wait_synced()
    log_line(env.node, "l4_route_updated", since=mark, host=UDP_HOST, type="udp", timeout=15)
    assert wait_until(lambda: ss_listening("u", p1))
    # a target port change moves the listen port
    mark = log_mark(env.node)
    env.set_services(base + [service("l4-u", UDP_HOST, p2, ip="192.0.2.10", type="udp", protocol="udp")])
    env.wait_synced()
    log_line(env.node, "udp_route_added", since=mark, host=UDP_HOST, listen_addr=f"0.0.0.0:{p2}", timeout=15)
    assert wait_until(lambda: ss_listening("u", p2))
    assert wait_until(lambda: not ss_listening("u", p1))
    # a port in use: the error is logged, and the next sync after the port is free serves it
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    p3 = free_udp_port()
    taken.bind(("0.0.0.0", p3))
    mark = log_mark(env.node)
    env.set_services(base + [service("l4-u", UDP_HOST, p3, ip="192.0.2.10", type="udp", protocol="udp")])
    env.wait_synced()
    err = log_line(env.node, "udp_proxy_error", since=mark, host=UDP_HOST, timeout=15)
    assert "in use" in err["error"]
    taken.close()
    env.wait_synced()
    assert wait_until(lambda: ss_listening("u", p3), timeout=15)
    # removal
    mark = log_mark(env.node)
    env.set_services(base)
    env.wait_synced()
    log_line(env.node, "l4_route_removed", since=mark, host=UDP_HOST, timeout=15)
    assert wait_until(lambda: not ss_listening("u", p3))


def test_star_route_is_refused_and_https_keeps_working(env):
    mark = log_mark(env.node)
    env.set_services([service("web", "web.l4.test", 9, type="http"),
                      service("l4-star", "*", 22, type="tcp", protocol="tcp")])
    env.wait_synced()
    log_line(env.node, "l4_route_refused", since=mark, host="*", timeout=15)
    time.sleep(1)
    posts = env.coordinator.requests("/v1/ingress/status")
    items = [i for p in posts for i in p.json()["services"] if i["id"] == "l4-star"]
    assert items and items[-1]["status"] == "error"
    # A name without a route of its own still reaches the HTTPS fallback: the TLS handshake completes and an
    # HTTP answer comes back.
    with socket.create_connection(("127.0.0.1", node_port(env.node)), timeout=10) as raw:
        with tls_context().wrap_socket(raw, server_hostname="nothing.l4.test") as tls:
            tls.sendall(b"GET / HTTP/1.1\r\nHost: nothing.l4.test\r\nConnection: close\r\n\r\n")
            head = tls.recv(64)
    assert head.startswith(b"HTTP/1.1 ")


def test_haproxy_send_proxy_v2_caps_each_client_address(start_node, tmp_path):
    """Behind HAProxy (PROXY protocol v2) the protector counts the address in the header: with a cap of 2 the
    third open connection of one client address is denied while another address is admitted."""
    from support.haproxy import HAProxy

    silent = Backend(handler_silent)
    env = {"KAVREN_L4_MAX_CONCURRENT": "2", "KAVREN_INGRESS_PROXY_PROTOCOL": "true",
           "KAVREN_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS": "127.0.0.0/8"}
    host = "capped." + TCP_HOST
    try:
        with edge_node(start_node, [service("l4-capped", host, silent.port, type="tcp", protocol="tcp")],
                       env=env) as e:
            log_line(e.node, "l4_protector_configured", rate_per_second=50, max_concurrent=2)
            log_line(e.node, "l4_route_added", timeout=INSTALL_WAIT, host=host)
            hap = HAProxy(str(tmp_path), {"node": f"server node 127.0.0.1:{node_port(e.node)} send-proxy-v2"})
            hap.start()
            try:
                hello = client_hello(host)

                def open_from(source_ip: str) -> socket.socket:
                    s = socket.socket()
                    s.bind((source_ip, 0))
                    s.settimeout(10)
                    s.connect(("127.0.0.1", hap.ports["node"]))
                    s.sendall(hello)
                    return s

                mark = log_mark(e.node)
                first = [open_from("127.0.0.1") for _ in range(2)]
                wait_until(lambda: silent.accepted >= 2)
                third = open_from("127.0.0.1")
                denied = log_line(e.node, "l4_connection_denied", since=mark, timeout=10)
                assert denied["client_ip"] == "127.0.0.1"
                data, ended = read_to_end(third, timeout=5)
                assert data == b"" and ended
                other = open_from("127.0.0.2")
                assert wait_until(lambda: silent.accepted >= 3)
                assert [json.loads(t)["client_ip"] for t in e.node._seen[mark:]
                        if json.loads(t).get("msg") == "l4_connection_denied"] == ["127.0.0.1"]
                for s in first + [third, other]:
                    s.close()
            finally:
                hap.stop()
    finally:
        silent.close()
