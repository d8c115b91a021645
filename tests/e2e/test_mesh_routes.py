"""Mesh routes end to end: the node's request path, WebSocket pass-through, L4 relay and health checks reach
backends behind a mesh peer over QUIC.

mesh_fake plays the peer (mesh address 100.64.0.9 in its certificate, endpoint 127.0.0.1:<port> in the
coordinator's peer list) and splices each service stream to a local backend: nginx for HTTP/1.1, cleartext
HTTP/2 and TLS with h2, a Python backend for bodies and an endless download, a backend that holds requests
until the test lets them go, a WebSocket server and a TCP echo, and answers a silent service by reading and
never writing. A second mesh_fake plays the relay (the coordinator's relay list) for a peer that has no
endpoint this node can dial, and answers "target not found" for a peer that is not connected to it. A third
plays a peer that only an L4 route reaches, so that nothing but that route's session uses its connection.

Whether a route speaks HTTP/2 to a mesh peer is the node's HTTP/2 setting, so the module runs two nodes: one
with HTTP/2 on (h2c and https routes, the relay, the L4 route) and one with it off (HTTP/1.1 routes, the
WebSocket, the endless download). Both start with an identity that holds a mesh certificate of the fakes' CA.
"""
from __future__ import annotations

import asyncio
import contextlib
import hashlib
import http.client
import json
import os
import shutil
import socket
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Optional

import pytest
import websockets

from support.certs import make_cert
from support.echo_backend import EchoBackend
from support.client_hello import client_hello
from support.deadlines import scaled
from support.edge_env import (curl_node, edge_node, https_request, log_line, node_port, node_starter, service,
                              tls_context, tls_socket)
from support.fake_coordinator import FakeCoordinator
from support.mesh_fake import MeshCA, MeshFake, peer_status, write_node_identity
from support.nginx import Nginx
from support.ws_backend import WSBackend

PEER_ID, PEER_IP = "peer-direct", "100.64.0.9"
RELAYED_ID, RELAYED_IP = "peer-relayed", "100.64.0.10"
GONE_ID, GONE_IP = "peer-gone", "100.64.0.11"
QUIET_ID, QUIET_IP = "peer-quiet", "100.64.0.12"
# A private address on none of this host's links: the node leaves it out and goes to the relay.
OFF_LINK_ENDPOINT = "[fd12:3456:789a::1]:7000"
PEERS_PATH = "/v1/peers"
RELAYS_PATH = "/v1/relays"
STATUS_PATH = "/v1/ingress/status"
# The callback installs L4 routes at the first sync after start-up (every 10 s).
L4_INSTALL_WAIT = 30.0
RELAY_GRACE = 30.0  # how long a peer the relay cannot find counts as reconnecting
BIG_SIZE = 3 * 1024 * 1024 + 17  # more than any flow-control window on the way, and not a round number
MESH_QUIC_IDLE = 30.0  # the mesh QUIC idle time-out (both ends)

NGINX_LOCATIONS = r"""
location = / { default_type text/plain; return 200 "ok\n"; }
location = /proto {
  default_type application/json;
  return 200 '{"protocol":"$server_protocol","method":"$request_method","host":"$http_host","https":"$https","x_forwarded_for":"$http_x_forwarded_for","x_forwarded_host":"$http_x_forwarded_host"}';
}
location = /big { root @WWW@; }
"""


class StreamingBackend:
    """HTTP/1.1 on loopback: POST /echo answers the request body, GET /endless streams chunks until the
    connection breaks (bounded in bytes and time), HEAD answers the head alone. What each /endless ended
    with is kept in `endless`: ("broken", bytes sent) or ("bound", bytes sent)."""

    MAX_BYTES = 8 << 30
    MAX_SECONDS = 90.0

    def __init__(self) -> None:
        self.endless: list[tuple[str, int]] = []
        self.started = threading.Event()
        self.ended = threading.Event()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "5")
                self.end_headers()

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path != "/endless":
                    self.send_response(200)
                    self.send_header("Content-Length", "5")
                    self.end_headers()
                    self.wfile.write(b"here\n")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"%x\r\n%s\r\n" % (65536, b"e" * 65536)
                sent, outcome = 0, "bound"
                end = time.monotonic() + owner.MAX_SECONDS
                owner.started.set()
                try:
                    while sent < owner.MAX_BYTES and time.monotonic() < end:
                        self.wfile.write(chunk)
                        sent += 65536
                except OSError:
                    outcome = "broken"
                owner.endless.append((outcome, sent))
                owner.ended.set()
                self.close_connection = True

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class SlowBackend:
    """HTTP/1.1 on loopback: GET /slow is answered only once release() is called (or after HOLD_BOUND), every
    other request at once; `held` counts the /slow requests waiting."""

    HOLD_BOUND = 120.0

    def __init__(self) -> None:
        self._released = threading.Event()
        self._cond = threading.Condition()
        self.held = 0
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, body: bytes) -> None:
                try:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(body)
                except OSError:
                    self.close_connection = True  # the client went away meanwhile

            def do_HEAD(self):
                self._answer(b"")

            def do_GET(self):
                if self.path == "/slow":
                    with owner._cond:
                        owner.held += 1
                        owner._cond.notify_all()
                    owner._released.wait(owner.HOLD_BOUND)
                self._answer(self.path.encode())

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 1024  # hundreds of connections arrive at once

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_held(self, n: int, timeout: float) -> int:
        """How many /slow requests are held once n are, or when timeout has passed."""
        end = time.monotonic() + timeout
        with self._cond:
            while self.held < n and (left := end - time.monotonic()) > 0:
                self._cond.wait(left)
            return self.held

    def release(self) -> None:
        self._released.set()

    def stop(self) -> None:
        self.release()
        self.server.shutdown()
        self.server.server_close()


class World:
    """The backends, the peer and the relay fakes the nodes of this module reach."""

    def __init__(self, directory) -> None:
        self._stoppers = []
        try:
            self._start(str(directory))
        except BaseException:
            self.stop()  # what did start does not outlive a failed set-up
            raise

    def _start(self, d: str) -> None:
        self.ca = MeshCA(os.path.join(d, "ca"))
        self.node_leaf = self.ca.leaf("node", "IP:100.64.0.7")
        self.big = os.urandom(BIG_SIZE)
        # nginx's workers run unprivileged: the file they serve sits where they can reach it, not in pytest's
        # private directory.
        www = tempfile.mkdtemp(prefix="kavren-mesh-www-")
        self._stoppers.append(lambda: shutil.rmtree(www, ignore_errors=True))
        os.chmod(www, 0o755)
        with open(os.path.join(www, "big"), "wb") as f:
            f.write(self.big)
        os.chmod(os.path.join(www, "big"), 0o644)
        self.nginx = {}
        for name, kw in (("h1", {}), ("h2c", {"http2": True}),
                         ("tls", {"http2": True, "tls": make_cert(os.path.join(d, "tls"), ("backend.mesh",))})):
            ng = Nginx(os.path.join(d, "nginx-" + name), locations=NGINX_LOCATIONS.replace("@WWW@", www), **kw)
            self.nginx[name] = ng.start()
            self._stoppers.append(ng.stop)
        self.streaming = StreamingBackend()
        self._stoppers.append(self.streaming.stop)
        self.ws = WSBackend().start()
        self._stoppers.append(self.ws.stop)
        self.echo = EchoBackend()
        self._stoppers.append(self.echo.stop)
        self.slow = SlowBackend()
        self._stoppers.append(self.slow.stop)
        # Outlives a session that is quiet for longer than the mesh's idle time-out.
        self.quiet_echo = EchoBackend(idle=4 * MESH_QUIC_IDLE)
        self._stoppers.append(self.quiet_echo.stop)

        def splice(route: str, port: int) -> str:
            return f"--service={route}=0x00:splice:127.0.0.1:{port}"

        services = [splice("m-h1", self.nginx["h1"].port), splice("m-h2c", self.nginx["h2c"].port),
                    splice("m-tls", self.nginx["tls"].port), splice("m-body", self.streaming.port),
                    splice("m-ws", self.ws.port), splice("m-tcp", self.echo.port),
                    splice("m-slow", self.slow.port),
                    # Takes the stream, reads the request and never answers.
                    "--service=m-silent=0x00:sink"]
        self.peer = MeshFake(self.ca, self.ca.leaf("peer", f"IP:{PEER_IP}"), ["--mode=peer", *services]).start()
        self._stoppers.append(self.peer.stop)
        # The relay names itself by the product word; behind an accepted forward it serves the bridge itself.
        self.relay = MeshFake(self.ca, self.ca.leaf("relay", "DNS:KAVREN"),
                              ["--mode=relay", "--relay-answer=refuse:unexpected target",
                               f"--relay-target={RELAYED_ID}=ok", f"--relay-target={GONE_ID}=target-not-found",
                               splice("m-relayed", self.nginx["h2c"].port),
                               splice("svc-byip", self.nginx["h2c"].port)]).start()
        self._stoppers.append(self.relay.stop)
        self.quiet_peer = MeshFake(self.ca, self.ca.leaf("quiet", f"IP:{QUIET_IP}"),
                                   ["--mode=peer", splice("m-quiet", self.quiet_echo.port)]).start()
        self._stoppers.append(self.quiet_peer.stop)

    def coordinator(self) -> FakeCoordinator:
        fake = FakeCoordinator().start()
        fake.set_answer(PEERS_PATH, body=[peer_status(PEER_ID, PEER_IP, [self.peer.address]),
                                          peer_status(RELAYED_ID, RELAYED_IP, [OFF_LINK_ENDPOINT]),
                                          peer_status(GONE_ID, GONE_IP, []),
                                          peer_status(QUIET_ID, QUIET_IP, [self.quiet_peer.address])])
        fake.set_answer(RELAYS_PATH, body=[{"id": "relay-1", "public_addr": self.relay.address}])
        return fake

    def stop(self) -> None:
        for stop in reversed(self._stoppers):
            stop()


def mesh_service(id: str, host: str, peer_id: str = PEER_ID, ip: str = PEER_IP, port: int = 80, **fields) -> dict:
    return service(id, host, port, ip=ip, target_peer_id=peer_id, **fields)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    w = World(tmp_path_factory.mktemp("mesh"))
    yield w
    w.stop()


@contextlib.contextmanager
def mesh_node(kavren_bin, node_cert, directory, world: World, services: list[dict], env: Optional[dict] = None):
    """A node with a mesh identity and its own coordinator, which lists the fakes as peers and relay; yields
    once the node has its first table and its first peer list."""
    fake = world.coordinator()
    try:
        with node_starter(kavren_bin, node_cert, directory) as start:
            node_env = {"KAVREN_INGRESS_IDENTITY": write_node_identity(os.path.join(directory, "identity.json"),
                                                                        world.ca, world.node_leaf)}
            node_env.update(env or {})
            with edge_node(start, services, env=node_env, coordinator=fake) as e:
                fake.wait_for_requests(PEERS_PATH, count=1, timeout=15)
                time.sleep(0.3)  # the fetched list is in the registry
                yield e
    finally:
        fake.stop()


@pytest.fixture(scope="module")
def node_h2(kavren_bin, node_cert, tmp_path_factory, world):
    services = [mesh_service("m-h2c", "h2c.mesh.test"),
                mesh_service("m-tls", "tls.mesh.test", port=443, protocol="https"),
                mesh_service("m-relayed", "relayed.mesh.test", RELAYED_ID, RELAYED_IP),
                mesh_service("m-gone", "gone.mesh.test", GONE_ID, GONE_IP),
                # No peer named: the relay is asked for the peer the peer list gives for the address.
                mesh_service("m-byip", "byip.mesh.test", "", RELAYED_IP, bridge_service_id="svc-byip"),
                mesh_service("m-tcp", "tcp.mesh.test", port=7, type="tcp", protocol="tcp"),
                # The one route to its peer: nothing else (no health probe) uses that connection.
                mesh_service("m-quiet", "quiet.mesh.test", QUIET_ID, QUIET_IP, port=7, type="tcp", protocol="tcp")]
    with mesh_node(kavren_bin, node_cert, str(tmp_path_factory.mktemp("node-h2")), world, services) as e:
        yield e


@pytest.fixture(scope="module")
def node_h1(kavren_bin, node_cert, tmp_path_factory, world):
    services = [mesh_service("m-h1", "h1.mesh.test"), mesh_service("m-body", "body.mesh.test"),
                mesh_service("m-ws", "ws.mesh.test"),
                # Its own port, so that its backend address has a circuit of its own; its answers wait long.
                mesh_service("m-slow", "slow.mesh.test", port=82, response_header_timeout=120)]
    # Hundreds of requests from one client address in one test: the global rate limit is not under test here.
    with mesh_node(kavren_bin, node_cert, str(tmp_path_factory.mktemp("node-h1")), world, services,
                   env={"KAVREN_INGRESS_HTTP2_ENABLED": "false", "KAVREN_INGRESS_RATE_LIMIT_ENABLED": "false"}) as e:
        yield e


@dataclass(frozen=True)
class Route:
    id: str
    node: str  # the fixture of the node that serves it
    host: str
    backend_protocol: str  # what nginx behind the peer saw
    https: str  # nginx's $https: "on" when the node spoke TLS to it
    fake: str = "peer"  # the fake whose bridge carried the stream
    upstream_host: str = f"{PEER_IP}:80"
    service: str = ""  # the service the stream names, when not the route id

    @property
    def bridge_service(self) -> str:
        return self.service or self.id


ROUTES = [
    Route("m-h1", "node_h1", "h1.mesh.test", "HTTP/1.1", ""),
    Route("m-h2c", "node_h2", "h2c.mesh.test", "HTTP/2.0", ""),
    # Our pooled client offers h2 by ALPN inside TLS, and nginx takes it.
    Route("m-tls", "node_h2", "tls.mesh.test", "HTTP/2.0", "on", upstream_host=f"{PEER_IP}:443"),
    Route("m-relayed", "node_h2", "relayed.mesh.test", "HTTP/2.0", "", fake="relay",
          upstream_host=f"{RELAYED_IP}:80"),
    Route("m-byip", "node_h2", "byip.mesh.test", "HTTP/2.0", "", fake="relay", upstream_host=f"{RELAYED_IP}:80",
          service="svc-byip"),
]


def client_flags(route: Route) -> tuple[str, ...]:
    """The client protocols the route's node offers: HTTP/1.1 always, HTTP/2 where its front door has it."""
    return ("--http1.1", "--http2") if route.node == "node_h2" else ("--http1.1",)


def curl_out(r) -> tuple[bytes, list[str]]:
    """(body, the -w fields) of a curl_node run whose -w text follows the body after a line feed."""
    assert r.returncode == 0, r.stderr
    body, _, tail = r.stdout.rpartition(b"\n")
    return body, tail.decode().split()


@pytest.mark.parametrize("route", ROUTES, ids=[r.id for r in ROUTES])
def test_requests_and_downloads_cross_the_mesh(request, world, tmp_path, route):
    env = request.getfixturevalue(route.node)
    fake = getattr(world, route.fake)
    mark = fake.mark()
    upload = tmp_path / "upload"
    upload.write_bytes(os.urandom(1 << 20))
    protocols = set()
    for flag in client_flags(route):
        body, (code, version) = curl_out(curl_node(env.node, route.host, "/proto", flag, "-w",
                                                   "\n%{http_code} %{http_version}"))
        assert (code, version) == ("200", "2" if flag == "--http2" else "1.1"), body
        seen = json.loads(body)
        protocols.add(seen["protocol"])
        assert seen["https"] == route.https, seen
        assert seen["method"] == "GET"
        assert seen["host"] == route.upstream_host, seen
        assert seen["x_forwarded_for"] == "127.0.0.1", seen
        assert seen["x_forwarded_host"] == f"{route.host}:{node_port(env.node)}", seen

        # An upload beyond every flow-control window on the way gets its answer.
        body, (code,) = curl_out(curl_node(env.node, route.host, "/proto", flag, "--data-binary", f"@{upload}",
                                           "-H", "Content-Type: application/octet-stream", "-w", "\n%{http_code}"))
        assert code == "200", body
        assert json.loads(body)["method"] == "POST"

        out = tmp_path / "big"
        _, (code, size) = curl_out(curl_node(env.node, route.host, "/big", flag, "-o", str(out), "-w",
                                             "\n%{http_code} %{size_download}"))
        assert (code, size) == ("200", str(BIG_SIZE))
        assert hashlib.sha256(out.read_bytes()).digest() == hashlib.sha256(world.big).digest()
    bridge = fake.wait_event("bridge", since=mark, service=route.bridge_service)
    assert bridge is not None and bridge["ack"] == "0x00", fake.events[mark:]
    assert protocols == {route.backend_protocol}


@pytest.mark.parametrize("route", ROUTES, ids=[r.id for r in ROUTES])
def test_head_answers_the_head_alone(request, route):
    """A HEAD's answer carries the GET's length and no body: the next request on the same client connection
    reads a clean answer of its own."""
    env = request.getfixturevalue(route.node)
    conn = http.client.HTTPConnection("127.0.0.1", node_port(env.node), timeout=15)
    conn.sock = tls_socket(env.node, route.host)
    try:
        for path, length in (("/", len("ok\n")), ("/big", BIG_SIZE)):
            conn.request("HEAD", path, headers={"Host": route.host})
            resp = conn.getresponse()
            assert resp.status == 200
            assert resp.getheader("Content-Length") == str(length)
            assert resp.read() == b""
        conn.request("GET", "/proto", headers={"Host": route.host})
        resp = conn.getresponse()
        assert resp.status == 200
        assert json.loads(resp.read())["method"] == "GET"
    finally:
        conn.close()
    if "--http2" in client_flags(route):
        _, (code, size) = curl_out(curl_node(env.node, route.host, "/big", "--http2", "-I", "-o", "/dev/null",
                                             "-w", "\n%{http_code} %{size_download}"))
        assert (code, size) == ("200", "0")


def test_request_body_crosses_the_mesh(node_h1):
    body = os.urandom(1 << 20)
    status, _, got = https_request(node_h1.node, "body.mesh.test", "/echo", method="POST", body=body,
                                   headers={"Content-Type": "application/octet-stream"})
    assert status == 200
    assert got == body


def test_client_gone_mid_download_ends_the_upstream(node_h1, world):
    """A client that leaves after 1 MB of an endless answer: the node ends the mesh stream, so the peer
    drops its backend connection (the backend's writes fail) instead of holding it, and the route serves
    the next request."""
    backend = world.streaming
    sock = tls_socket(node_h1.node, "body.mesh.test", timeout=15)
    try:
        sock.sendall(b"GET /endless HTTP/1.1\r\nHost: body.mesh.test\r\n\r\n")
        got = 0
        while got < (1 << 20):
            chunk = sock.recv(65536)
            assert chunk, f"the download ended after {got} bytes"
            got += len(chunk)
    finally:
        sock.close()
    assert backend.ended.wait(30), "the backend is still writing 30 s after the client went away"
    outcome, sent = backend.endless[-1]
    assert outcome == "broken", (outcome, sent)

    status, _, body = https_request(node_h1.node, "body.mesh.test", "/after")
    assert (status, body) == (200, b"here\n")
    assert node_h1.node.alive()


def test_websocket_through_a_mesh_route(node_h1, world):
    mark = world.peer.mark()
    port = node_port(node_h1.node)

    async def session():
        async with websockets.connect(f"wss://ws.mesh.test:{port}/chat", host="127.0.0.1", port=port,
                                      ssl=tls_context(), server_hostname="ws.mesh.test", open_timeout=15,
                                      max_size=1 << 24) as ws:
            await ws.send("hello over the mesh")
            assert await ws.recv() == "hello over the mesh"
            blob = os.urandom(300 * 1024)
            await ws.send(blob)
            assert await ws.recv() == blob
            await ws.send("close-me")
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.recv()
            return closed.value.rcvd.code if closed.value.rcvd else None

    code = asyncio.run(asyncio.wait_for(session(), 30))
    assert code == 4000  # the backend's own close code came through
    assert world.ws.handshakes[-1][0] == "/chat"
    assert world.peer.wait_event("bridge", since=mark, service="m-ws") is not None
    assert world.ws.wait_sessions_closed()


def read_all(sock: socket.socket, timeout: float = 15.0) -> tuple[bytes, bool]:
    """Everything until the end of the stream; (data, ended cleanly)."""
    sock.settimeout(timeout)
    out = bytearray()
    try:
        while chunk := sock.recv(65536):
            out += chunk
        return bytes(out), True
    except (socket.timeout, ConnectionResetError):
        return bytes(out), False


def test_l4_tcp_route_over_the_mesh(node_h2, world):
    log_line(node_h2.node, "l4_route_added", timeout=L4_INSTALL_WAIT, host="tcp.mesh.test")
    mark = world.peer.mark()
    hello = client_hello("tcp.mesh.test")
    payload = os.urandom(200 * 1024)
    s = socket.create_connection(("127.0.0.1", node_port(node_h2.node)), timeout=15)
    try:
        s.sendall(hello + payload)
        s.shutdown(socket.SHUT_WR)  # the end of the client's side reaches the echo, which then ends its own
        data, ended = read_all(s)
    finally:
        s.close()
    assert ended
    assert data == hello + payload
    assert world.peer.wait_event("bridge", since=mark, service="m-tcp") is not None


def test_relay_only_peer_is_reached_through_the_relay(node_h2, world):
    status, _, body = https_request(node_h2.node, "relayed.mesh.test", "/proto")
    assert status == 200, body
    skipped = log_line(node_h2.node, "mesh_endpoint_skipped_unreachable", host=RELAYED_IP,
                       endpoint=OFF_LINK_ENDPOINT)
    assert skipped["class"] == "private_off_link"
    log_line(node_h2.node, "mesh_relay_fallback_established", peer_ip=RELAYED_IP)
    forward = world.relay.wait_event("forward", target_id=RELAYED_ID)
    assert forward["line"] == json.dumps({"target_id": RELAYED_ID, "type": "FORWARD"}, separators=(",", ":"))
    assert forward["answer"] == "ok"
    # The peer's own fake never saw a stream for this route.
    assert world.peer.wait_event("bridge", timeout=0, service="m-relayed") is None


def status_items(fake) -> list[tuple[float, dict]]:
    """Every reported route status with the time its report arrived, oldest first."""
    return [(req.time, item) for req in fake.requests(STATUS_PATH) for item in req.json()["services"]]


def wait_for_status(fake, route_id: str, status: str, timeout: float) -> tuple[float, dict]:
    deadline = time.monotonic() + scaled(timeout)
    while True:
        for at, item in status_items(fake):
            if item["id"] == route_id and item["status"] == status:
                return at, item
        assert time.monotonic() < deadline, (
            f"no {status!r} status for {route_id} within {timeout}s: "
            f"{[(i['id'], i['status'], i['status_message']) for _, i in status_items(fake)]}")
        time.sleep(0.2)


HEALTHY_ROUTES = [("node_h1", "m-h1"), ("node_h1", "m-body"), ("node_h2", "m-h2c"), ("node_h2", "m-tls"),
                  ("node_h2", "m-relayed"), ("node_h2", "m-byip"), ("node_h1", "m-ws")]


def test_health_of_mesh_routes(request, node_h1, node_h2, world):
    """The node probes mesh backends with a HEAD over the mesh: a peer that answers is healthy, directly or
    through the relay; a peer the relay does not know is "recovering" for the relay grace, then unhealthy."""
    for node, route_id in HEALTHY_ROUTES:
        _, item = wait_for_status(request.getfixturevalue(node).coordinator, route_id, "healthy", 20)
        assert item["status_message"] == "", item

    fake = node_h2.coordinator
    first_at, recovering = wait_for_status(fake, "m-gone", "recovering", 20)
    assert recovering["status_message"] == "mesh peer is reconnecting through relay"
    forward = world.relay.wait_event("forward", target_id=GONE_ID)
    assert forward["answer"] == "target-not-found"
    late_at, unhealthy = wait_for_status(fake, "m-gone", "unhealthy", RELAY_GRACE + 30)
    assert unhealthy["status_message"] == "mesh peer did not reconnect to relay within 30s"
    # The grace runs from the first failed probe, which the first "recovering" report follows within a cycle.
    assert late_at - first_at >= RELAY_GRACE - 6, (first_at, late_at)


def test_quiet_l4_session_outlives_the_mesh_idle_timeout(node_h2, world):
    """An L4 session over the mesh that is quiet for longer than the QUIC idle time-out still carries bytes:
    the connection is kept alive while it has streams, as a local backend's session lives by the relay's own
    idle bound."""
    log_line(node_h2.node, "l4_route_updated", timeout=L4_INSTALL_WAIT, host="quiet.mesh.test")
    mark = world.quiet_peer.mark()
    hello = client_hello("quiet.mesh.test")
    s = socket.create_connection(("127.0.0.1", node_port(node_h2.node)), timeout=15)
    try:
        s.sendall(hello)
        got = b""
        while len(got) < len(hello):
            chunk = s.recv(65536)
            assert chunk, f"the session ended after {len(got)} bytes"
            got += chunk
        assert got == hello
        assert world.quiet_peer.wait_event("bridge", since=mark, service="m-quiet") is not None
        time.sleep(2 * MESH_QUIC_IDLE)  # the quiet time is what is tested
        s.sendall(b"still there?")
        s.shutdown(socket.SHUT_WR)
        data, ended = read_all(s)
    finally:
        s.close()
    assert (data, ended) == (b"still there?", True)
    assert world.quiet_peer.wait_event("closed", timeout=0, since=mark) is None


def wait_stream_end(fake, service: str, since: int, min_bytes: int, timeout: float) -> Optional[dict]:
    """The first "stream_end" of service from index since on that read at least min_bytes, or None."""
    end = time.monotonic() + timeout
    while True:
        events = fake.events[since:]
        for ev in events:
            if ev.get("event") == "stream_end" and ev.get("service") == service and ev.get("bytes_in", 0) >= min_bytes:
                return ev
        left = end - time.monotonic()
        if left <= 0:
            return None
        fake.wait_event("stream_end", timeout=min(1.0, left), since=since + len(events))


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_silent_mesh_backend_gets_504_at_the_response_header_timeout(kavren_bin, node_cert, tmp_path, world, http2):
    """A mesh backend that takes the stream and never answers is cut at the route's response-header time-out,
    as a local one is: 504, and the peer sees the stream end."""
    services = [mesh_service("m-silent", "silent.mesh.test", port=81, response_header_timeout=2)]
    env = {} if http2 else {"KAVREN_INGRESS_HTTP2_ENABLED": "false"}
    # A path long enough to tell this request's stream from the health probes' (HEAD /) by its bytes.
    path = "/" + "x" * 400
    with mesh_node(kavren_bin, node_cert, str(tmp_path), world, services, env=env) as e:
        mark = world.peer.mark()
        began = time.monotonic()
        status, _, body = https_request(e.node, "silent.mesh.test", path, timeout=30)
        took = time.monotonic() - began
        assert status == 504, body
        assert 2 <= took < 10, took
        end = wait_stream_end(world.peer, "m-silent", since=mark, min_bytes=300, timeout=15)
        assert end is not None, world.peer.events[mark:]


def held_request(node, host: str, path: str, gate: threading.BoundedSemaphore, timeout: float) -> tuple[int, bytes]:
    """GET path on a connection of its own, whose set-up (TCP, TLS, the request) runs under gate, so that a
    few at a time shake hands instead of hundreds at once; then the wait for the answer. (status, body)."""
    with gate:
        sock = tls_socket(node, host, timeout=timeout)
        try:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        except OSError:
            sock.close()
            raise
    try:
        resp = http.client.HTTPResponse(sock)
        resp.begin()
        return resp.status, resp.read()
    finally:
        sock.close()


def test_quick_request_beside_hundreds_of_slow_ones_on_one_peer(node_h1, world):
    """300 requests a mesh backend holds fill three connections' worth of QUIC streams to the peer; an
    unrelated quick request to the same peer opens its stream on a further connection and is answered at
    once, instead of queueing behind them."""
    backend = world.slow
    n = 300
    gate = threading.BoundedSemaphore(16)
    pool = ThreadPoolExecutor(max_workers=n + 1)
    try:
        slow = [pool.submit(held_request, node_h1.node, "slow.mesh.test", "/slow", gate, SlowBackend.HOLD_BOUND)
                for _ in range(n)]
        held = backend.wait_held(n, timeout=90)

        def quick():
            began = time.monotonic()
            try:
                status, _, body = https_request(node_h1.node, "slow.mesh.test", "/quick", timeout=30)
            except OSError as e:
                status, body = None, repr(e)
            return status, body, time.monotonic() - began

        status, body, took = pool.submit(quick).result(timeout=60)
        assert (status, body) == (200, b"/quick"), f"after {took:.1f}s beside {held} held ones"
        assert took < 1.0, f"the quick request took {took:.1f}s beside {held} held ones"
        assert held == n, f"only {held} of {n} slow requests reached the backend"
        backend.release()
        for f in slow:
            assert f.result(timeout=60) == (200, b"/slow")
    finally:
        backend.release()
        pool.shutdown(wait=True)
