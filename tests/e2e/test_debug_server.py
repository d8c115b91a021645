"""The loopback debug server of a running node: served to 127.0.0.1 with a loopback Host, refused to any
other peer and to any other host name, closed at shutdown.

Its port (8444) is fixed, so each node here runs in a network namespace of its own (`unshare -n`, loopback
brought up) and curl reaches it through `nsenter`; nothing collides with tests running beside these.
"""

import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import Node, end_nodes, node_env, with_tls
from support.netns import Namespace

DEBUG_PORT = 8444
REFUSAL = "forbidden: debug endpoint is loopback-only\n"
COORDINATOR = {"KAVREN_INGRESS_COORDINATOR_URL": "https://127.0.0.1:9"}


@pytest.fixture
def netns():
    assert os.geteuid() == 0 and shutil.which("unshare") and shutil.which("nsenter"), \
        "a private network namespace needs root, unshare and nsenter"
    ns = Namespace()
    yield ns
    ns.close()


@pytest.fixture
def ns_node(kavren_bin, tmp_path, node_cert, netns):
    """Starts the node inside the namespace (the listen port is private to it, so any port will do)."""
    nodes = []

    def start(env=None):
        env = with_tls({**COORDINATOR, "KAVREN_INGRESS_LISTEN": "127.0.0.1:8443", **(env or {})}, node_cert, True)
        # nsenter execs the node, so the process seen here is the node itself.
        node = Node(netns.prefix[0], [*netns.prefix[1:], kavren_bin], node_env(env, home=tmp_path), tmp_path)
        nodes.append(node)
        return node

    yield start
    end_nodes(nodes)


def curl(netns, path, *extra):
    """(status, body) of one request to the debug port from inside the namespace; status 0 when it failed."""
    r = netns.run(["curl", "-sS", "--max-time", "5", "-o", "-", "-w", "\n%{http_code}", *extra,
                   f"http://127.0.0.1:{DEBUG_PORT}{path}"])
    body, _, code = r.stdout.rpartition("\n")
    return int(code or 0), body


def test_health_is_served_to_loopback_and_refused_to_others(ns_node, netns):
    node = ns_node()
    started = node.wait_for_line("debug_server_started", timeout=20)
    assert started["level"] == "info"
    assert started["addr"] == "localhost:8444"

    status, body = curl(netns, "/debug/health")
    assert status == 200, body
    health = json.loads(body)
    assert list(health) == sorted(health)
    assert health["initial_sync_complete"] is False  # the coordinator here never answers
    assert health["last_sync"] == "0001-01-01T00:00:00Z"
    assert health["management_connected"] is True
    assert health["target_health"] == {}

    for path in ("/debug/config", "/debug/connections", "/debug/metrics"):
        status, body = curl(netns, path, "-H", f"Host: localhost:{DEBUG_PORT}")
        assert status == 200, (path, body)
        json.loads(body)

    # Another loopback address is another peer.
    status, body = curl(netns, "/debug/health", "--interface", "127.0.0.2")
    assert (status, body) == (403, REFUSAL)
    # A local browser page that rebound its own name to 127.0.0.1 still sends that name.
    status, body = curl(netns, "/debug/health", "-H", "Host: evil.example")
    assert (status, body) == (403, REFUSAL)

    result = node.stop()
    assert result.returncode == 0, result.stderr
    status, _ = curl(netns, "/debug/health")
    assert status == 0


def test_taken_port_is_logged_and_the_node_serves_on(ns_node, netns):
    blocker = subprocess.Popen([*netns.prefix, "python3", "-c",
                                "import socket,time\n"
                                f"s=socket.socket(); s.bind(('127.0.0.1',{DEBUG_PORT})); s.listen()\n"
                                "print('bound', flush=True); time.sleep(600)"],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert blocker.stdout.readline().strip() == "bound"
        node = ns_node()
        err = node.wait_for_line("debug_server_error", timeout=20)
        assert err["level"] == "error"
        assert err["error"].startswith("debug server listen: "), err
        time.sleep(0.5)
        assert node.alive()
        result = node.stop()
        assert result.returncode == 0, result.stderr
        assert "graceful_shutdown_complete" in result.stdout
    finally:
        blocker.kill()
        blocker.wait()
