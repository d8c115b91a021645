"""UDP routes end to end. A UDP proxy binds "0.0.0.0:" + the target's port, so the node runs in a network
namespace of its own (with its fake coordinator and its clients on that namespace's loopback) and the echo
backends in a second namespace joined to it by a veth pair (node 10.203.0.1, backends 10.203.0.2): the
same port number serves both sides without clashing, and nothing on the host is touched.

One node serves the module; each test uses a route of its own, so the session caps of one do not count
against another's proxy.
"""
from __future__ import annotations

import socket
import threading
import time

import pytest

from conftest import Node, end_nodes, node_env, with_tls
from support.edge_env import API_TOKEN, edge_node, log_line, log_mark, service
from support.fake_coordinator import FakeCoordinator
from support.netns import Namespace, linked_namespaces

NODE_IP = "10.203.0.1"
BACKEND_IP = "10.203.0.2"
LISTEN = "127.0.0.1:8443"
ECHO_PORT, RESTART_PORT, CAP_PORT, BUSY_PORT, ADDR_PORT, FLOOD_PORT = 7001, 7002, 7003, 7004, 7005, 7006
ECHO_HOST, RESTART_HOST, CAP_HOST, BUSY_HOST = "echo.udp.test", "restart.udp.test", "cap.udp.test", "busy.udp.test"
ADDR_HOST, FLOOD_HOST = "addr.udp.test", "flood.udp.test"
MAX_SESSIONS, MAX_PER_SOURCE = 5, 3
# The callback installs the routes at the first sync after start-up.
INSTALL_WAIT = 30.0


class UDPEcho:
    """A UDP echo server in a namespace; remembers every peer (ip, port) it heard. stop() and start() again
    on the same address stand for a restarted backend. With silent_to_junk it never answers a one-byte
    datagram (junk to it, as to most protocols)."""

    def __init__(self, ns: Namespace, ip: str, port: int, silent_to_junk: bool = False):
        self.ns, self.addr, self.silent_to_junk = ns, (ip, port), silent_to_junk
        self.peers: list[tuple[str, int]] = []
        self._lock = threading.Lock()
        self._sock = None
        self._thread = None
        self._stop = threading.Event()

    def start(self) -> "UDPEcho":
        def bind():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(self.addr)
            s.settimeout(0.1)
            return s

        self._sock = self.ns.call(bind)
        self._stop.clear()
        self._thread = threading.Thread(target=self._serve, args=(self._sock,), daemon=True)
        self._thread.start()
        return self

    def _serve(self, sock):
        while not self._stop.is_set():
            try:
                data, peer = sock.recvfrom(65536)
            except socket.timeout:
                continue
            with self._lock:
                self.peers.append(peer)
            if not (self.silent_to_junk and len(data) == 1):
                sock.sendto(data, peer)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._sock.close()

    def distinct_peers(self) -> set:
        with self._lock:
            return set(self.peers)


def udp_client(ns: Namespace, source_ip: str = "127.0.0.1") -> socket.socket:
    """An unconnected UDP socket on source_ip inside ns, with a short receive time-out."""
    def make():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((source_ip, 0))
        s.settimeout(0.5)
        return s

    return ns.call(make)


def exchange(sock: socket.socket, port: int, payload: bytes, tries: int = 10) -> bytes | None:
    """Sends payload to the node's port and returns the first datagram that comes back, sending again after
    each half-second without one (UDP may lose the first datagram of a new session on a busy machine)."""
    for _ in range(tries):
        sock.sendto(payload, ("127.0.0.1", port))
        try:
            data, _ = sock.recvfrom(65536)
            return data
        except socket.timeout:
            continue
    return None


def drain(sock: socket.socket) -> list[bytes]:
    got = []
    sock.settimeout(0.2)
    try:
        while True:
            got.append(sock.recvfrom(65536)[0])
    except socket.timeout:
        pass
    sock.settimeout(0.5)
    return got


@pytest.fixture(scope="module")
def nets():
    with linked_namespaces([NODE_IP], [BACKEND_IP], ("l4u-node", "l4u-back")) as pair:
        yield pair


@pytest.fixture(scope="module")
def env(kavren_bin, node_cert, tmp_path_factory, nets):
    node_ns, back_ns = nets
    backends = {port: UDPEcho(back_ns, BACKEND_IP, port, silent_to_junk=port == FLOOD_PORT).start()
                for port in (ECHO_PORT, RESTART_PORT, CAP_PORT, ADDR_PORT, FLOOD_PORT)}
    # The busy route's port is taken inside the node's namespace before the node starts.
    busy = node_ns.call(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    node_ns.call(busy.bind, ("0.0.0.0", BUSY_PORT))
    coordinator = node_ns.call(lambda: FakeCoordinator().start())
    home = tmp_path_factory.mktemp("node")
    nodes = []

    def start(args=(), env=None, tls=True):
        env = with_tls({"KAVREN_INGRESS_LISTEN": LISTEN, **(env or {})}, node_cert, tls)
        node = Node(node_ns.prefix[0], [*node_ns.prefix[1:], kavren_bin, *args], node_env(env, home=home), home)
        node.listen = LISTEN
        nodes.append(node)
        return node

    services = [service(f"udp-{port}", host, port, ip=BACKEND_IP, type="udp", protocol="udp")
                for host, port in ((ECHO_HOST, ECHO_PORT), (RESTART_HOST, RESTART_PORT), (CAP_HOST, CAP_PORT),
                                   (BUSY_HOST, BUSY_PORT), (ADDR_HOST, ADDR_PORT), (FLOOD_HOST, FLOOD_PORT))]
    limits = {"KAVREN_L4_UDP_MAX_SESSIONS": str(MAX_SESSIONS),
              "KAVREN_L4_UDP_MAX_SESSIONS_PER_SOURCE": str(MAX_PER_SOURCE)}
    try:
        with edge_node(start, services, env=limits, coordinator=coordinator) as e:
            for port in (ECHO_PORT, RESTART_PORT, CAP_PORT, ADDR_PORT, FLOOD_PORT):
                log_line(e.node, "udp_proxy_started", timeout=INSTALL_WAIT, listen=f"0.0.0.0:{port}",
                         backend=f"{BACKEND_IP}:{port}")
            e.ns, e.backends, e.nets = node_ns, backends, nets
            yield e
    finally:
        end_nodes(nodes)
        coordinator.stop()
        busy.close()
        for b in backends.values():
            b.stop()


def test_two_source_ports_each_get_their_own_replies(env):
    a, b = udp_client(env.ns), udp_client(env.ns)
    try:
        for i in range(5):
            assert exchange(a, ECHO_PORT, b"A-%d" % i) == b"A-%d" % i
            assert exchange(b, ECHO_PORT, b"B-%d" % i) == b"B-%d" % i
        # Nothing of the other client's ever arrived (a late duplicate of one's own may).
        assert all(d.startswith(b"A-") for d in drain(a))
        assert all(d.startswith(b"B-") for d in drain(b))
        # Two sessions: the backend heard two source ports of the node, both from its veth address.
        peers = env.backends[ECHO_PORT].distinct_peers()
        assert len(peers) == 2 and {ip for ip, _ in peers} == {NODE_IP}, peers
    finally:
        a.close()
        b.close()


def test_each_address_of_the_interface_answers_from_itself(env):
    """The proxy's socket is bound to every address; a client that sends to the interface's second address
    hears the reply from that address, not from the primary one (a connected client, a NAT or a stateful
    firewall drops any other)."""
    second = "10.203.0.7"
    env.ns.run(["ip", "addr", "add", f"{second}/24", "dev", "l4u-node"], check=True)
    _, back_ns = env.nets
    clients = []

    def make(connect_to=None):
        def build():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((BACKEND_IP, 0))
            if connect_to:
                s.connect((connect_to, ADDR_PORT))
            s.settimeout(0.5)
            return s
        clients.append(back_ns.call(build))
        return clients[-1]

    def ask(sock, to, payload):
        for _ in range(10):
            sock.sendto(payload, (to, ADDR_PORT))
            try:
                return sock.recvfrom(65536)
            except socket.timeout:
                continue
        return None

    try:
        c = make()
        for to in (NODE_IP, second, NODE_IP):
            got = ask(c, to, b"to-" + to.encode())
            assert got is not None and got[0] == b"to-" + to.encode() and got[1][0] == to, (to, got)
        connected = make(connect_to=second)
        reply = None
        for _ in range(10):
            connected.send(b"connected")
            try:
                reply = connected.recv(65536)
                break
            except socket.timeout:
                continue
        assert reply == b"connected"
    finally:
        for s in clients:
            s.close()
        env.ns.run(["ip", "addr", "del", f"{second}/24", "dev", "l4u-node"])


def test_replies_resume_after_the_backend_restarts(env):
    """While the backend is down the node's session socket is refused (ICMP port unreachable); the session
    keeps listening, so once the backend is back the client hears it again on the same session."""
    backend = env.backends[RESTART_PORT]
    c = udp_client(env.ns)
    try:
        assert exchange(c, RESTART_PORT, b"before") == b"before"
        session_port = backend.distinct_peers()
        backend.stop()
        # The client keeps sending while nothing listens: each datagram is refused behind the node.
        for i in range(10):
            c.sendto(b"down-%d" % i, ("127.0.0.1", RESTART_PORT))
            time.sleep(0.05)
        assert drain(c) == []
        backend.start()
        assert exchange(c, RESTART_PORT, b"after", tries=20) == b"after"
        # The same session carried it: the backend heard no new source port.
        assert backend.distinct_peers() == session_port
    finally:
        c.close()


def test_port_in_use_is_logged_and_other_routes_still_serve(env):
    err = log_line(env.node, "udp_proxy_error", timeout=INSTALL_WAIT, host=BUSY_HOST)
    assert "in use" in err["error"], err
    c = udp_client(env.ns)
    try:
        assert exchange(c, ECHO_PORT, b"still") == b"still"
    finally:
        c.close()


def dropped(env, reason: str, host: str = CAP_HOST) -> float:
    r = env.ns.run(["curl", "-sk", "--max-time", "20", "-H", f"Authorization: Bearer {API_TOKEN}",
                    f"https://{LISTEN}/metrics"], timeout=60, check=True)
    for line in r.stdout.splitlines():
        if line.startswith("kavren_udp_relay_dropped_total{") and f'host="{host}"' in line \
                and f'reason="{reason}"' in line:
            return float(line.rsplit(" ", 1)[1])
    return 0.0


def test_session_caps_drop_and_count(env):
    """Per source address at most 3 sessions, per proxy at most 5: a fourth source port of 127.0.0.2 is
    dropped by the source cap; 127.0.0.3 gets the two sessions left and its third is dropped by the proxy's
    cap. Dropped datagrams never reach the backend and are counted by reason."""
    backend = env.backends[CAP_PORT]
    mark = log_mark(env.node)
    first = [udp_client(env.ns, "127.0.0.2") for _ in range(MAX_PER_SOURCE + 1)]
    second = [udp_client(env.ns, "127.0.0.3") for _ in range(MAX_SESSIONS - MAX_PER_SOURCE + 1)]
    try:
        # The source cap is met while the proxy still has room, then the proxy's cap.
        for group in (first, second):
            for s in group[:-1]:
                assert exchange(s, CAP_PORT, b"in") == b"in"
            assert exchange(group[-1], CAP_PORT, b"out", tries=3) is None
        assert len(backend.distinct_peers()) == MAX_SESSIONS
        assert dropped(env, "source_session_cap") == 3
        assert dropped(env, "session_cap") == 3
        line = log_line(env.node, "udp_session_limit", since=mark)
        assert line["reason"] == "source_session_cap" and line["client"].startswith("127.0.0.2:")
        # Admitted sessions are not disturbed by the refusals.
        assert exchange(first[0], CAP_PORT, b"again") == b"again"
    finally:
        for s in first + second:
            s.close()


def test_one_way_datagrams_do_not_keep_a_new_client_out(env):
    """One-byte datagrams from two addresses, three ports each, that the backend never answers fill the
    route's 5 sessions; a new client is still let in at once (the oldest unanswered session makes room)."""
    backend = env.backends[FLOOD_PORT]
    flood = [udp_client(env.ns, ip) for ip in ("127.0.0.20", "127.0.0.21") for _ in range(MAX_PER_SOURCE)]
    newcomer = udp_client(env.ns, "127.0.0.22")
    try:
        for s in flood:
            s.sendto(b"x", ("127.0.0.1", FLOOD_PORT))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(backend.distinct_peers()) < MAX_SESSIONS + 1:
            time.sleep(0.05)
        assert len(backend.distinct_peers()) == MAX_SESSIONS + 1, "the sixth evicted the first"
        assert exchange(newcomer, FLOOD_PORT, b"hello", tries=3) == b"hello"
        assert dropped(env, "session_cap", FLOOD_HOST) == 0
    finally:
        for s in flood + [newcomer]:
            s.close()
