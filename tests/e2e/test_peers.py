"""The node's peer fetch end to end: GET /v1/peers at start and on every health tick (5 s), with the node
token of its enrollment (the identity the test seeds); a refused fetch is logged and the next tick tries
again. A password in the coordinator URL stays out of every log line."""
from __future__ import annotations

import json

from support.edge_env import CONFIG_PATH, edge_node
from support.fake_coordinator import FakeCoordinator

NODE_TOKEN = "seeded-node-token"  # conftest.seed_identity

PEERS_PATH = "/v1/peers"
PEERS = [{"id": "peer-1", "mesh_ip": "100.64.0.2", "e2e_public_key": "a2V5LW9mLXBlZXItMQ==",
          "endpoints": ["203.0.113.7:4242"]}]


def test_peers_are_fetched_at_start_and_on_health_ticks(start_node):
    with edge_node(start_node, []) as env:
        fake = env.coordinator
        fake.expect_token(PEERS_PATH, NODE_TOKEN)
        fake.set_answer(PEERS_PATH, status=200, body=PEERS)
        # The fetch at start follows the first table's (the first health tick is 5 s after it), though not
        # always before the test gets here.
        first_peers = fake.wait_for_requests(PEERS_PATH, count=1, timeout=10)[0]
        first_config = fake.requests(CONFIG_PATH)[0]
        assert first_peers.time - first_config.time < 4.5, "no peer fetch at start"
        before = len(fake.requests(PEERS_PATH))
        fake.wait_for_requests(PEERS_PATH, count=before + 2, timeout=25)
        assert fake.token_violations() == []

        fake.set_answer(PEERS_PATH, status=503, body={"error": "down"})
        line = env.node.wait_for_line("peer_sync_error", timeout=20)
        assert line["level"] == "error"
        assert NODE_TOKEN not in str(line)
        # The fetch goes on after a failure.
        fake.set_answer(PEERS_PATH, status=200, body=PEERS)
        n = len(fake.requests(PEERS_PATH))
        fake.wait_for_requests(PEERS_PATH, count=n + 1, timeout=20)


def test_a_password_in_the_coordinator_url_never_reaches_a_log_line(start_node):
    """The coordinator URL may carry user info (https://user:secret@host/): every line that names the URL,
    the coordinator sink's start-up line and the transport error of a failed fetch alike, names it without."""
    fake = FakeCoordinator().start()
    try:
        authority = fake.url.removeprefix("http://")
        with edge_node(start_node, [], coordinator=fake,
                       env={"KAVREN_INGRESS_COORDINATOR_URL": f"http://ops:s3cret-pass@{authority}"}) as env:
            fake.set_answer(PEERS_PATH, close=True)  # a transport failure: its error names the URL
            error = env.node.wait_for_line("peer_sync_error", timeout=20)
            assert error["error"].startswith(f'Get "{fake.url}{PEERS_PATH}": '), error
            result = env.node.stop()
        sink = next(json.loads(l) for l in result.stdout.splitlines()
                    if l.startswith("{") and json.loads(l)["msg"] == "waf_audit_log_sink_enabled")
        assert sink["coordinator_url"] == fake.url
        assert "s3cret-pass" not in result.stdout and "ops:" not in result.stdout
    finally:
        fake.stop()
