"""The global rate limiter of a running node, seen by clients that are not the node's own: the node runs in a
network namespace of its own and the clients in a second one, joined by a veth pair, so each client has its
own non-loopback address (10.201.0.2 and 10.201.0.3). Requests from 127.0.0.1 inside the node's namespace are
the node's own callers and are never limited.

Run over HTTP/1.1 and HTTP/2 (one connection carries a client's quick requests, as a browser's would).
"""

import json
import math
import shutil
import subprocess
import time

import pytest

from conftest import Node, end_nodes, node_env, with_tls
from support.netns import linked_namespaces

NODE_IP = "10.201.0.1"
CLIENT_A = "10.201.0.2"
CLIENT_B = "10.201.0.3"
PORT = 8443
COORDINATOR = {"KAVREN_INGRESS_COORDINATOR_URL": "https://127.0.0.1:9"}
# The bursts run under a slow refill (6 a minute: a token each 10 s) so a loaded machine cannot refill a
# bucket in the middle of one; the defaults (100 a minute) would hand out a token every 0.6 s.
SLOW_REFILL = {"KAVREN_INGRESS_RATE_LIMIT_RPM": "6", "KAVREN_INGRESS_RATE_LIMIT_BURST": "10"}
REFUSAL_BODY = {"error": "rate_limit_exceeded", "message": "Too many requests; slow down and retry.",
                "retry_after_seconds": 10}
# The filter of the host's fail2ban jail for rate limits.
JAIL_FILTER = "security_event event=rate_limit ip=<HOST>.*component=ingress"


@pytest.fixture
def nets():
    """(node namespace, client namespace) joined by a veth pair: the node at NODE_IP, clients A and B."""
    assert shutil.which("curl"), "curl is required"
    with linked_namespaces([NODE_IP], [CLIENT_A, CLIENT_B], ("rl-node", "rl-client")) as pair:
        yield pair


@pytest.fixture
def rl_node(kavren_bin, tmp_path, node_cert, nets):
    node_ns, _ = nets
    nodes = []

    def start(env=None):
        env = with_tls({**COORDINATOR, "KAVREN_INGRESS_LISTEN": f"0.0.0.0:{PORT}", **(env or {})}, node_cert, True)
        node = Node(node_ns.prefix[0], [*node_ns.prefix[1:], kavren_bin], node_env(env, home=tmp_path), tmp_path)
        nodes.append(node)
        node.wait_for_line("sni_router_started", timeout=30)
        return node

    yield start
    end_nodes(nodes)


def burst(ns, tmp_path, proto, source, host, path, count):
    """count requests over one connection from source; [(status, retry_after, content_type, body)]."""
    # A browser's User-Agent: the WAF behind the limiter refuses curl's own from a public client (a bot rule)
    # but not from the node's loopback callers, and these bursts compare the two.
    args = ["curl", "-k", "-sS", "--max-time", "30", proto, "-A", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0)",
            "-w", "%{http_code}|%header{retry-after}|%header{content-type}\\n"]
    if source:
        args += ["--interface", source]
    bodies = []
    for i in range(count):
        out = tmp_path / f"body-{source}-{path.strip('/').replace('/', '_')}-{i}"
        bodies.append(out)
        args += [f"https://{host}:{PORT}{path}", "-o", str(out)]
    r = ns.run(args, timeout=60, check=True)
    rows = []
    for line, body in zip(r.stdout.splitlines(), bodies):
        status, retry, ctype = line.split("|")
        rows.append((int(status), retry, ctype, body.read_text() if body.exists() else ""))
    assert len(rows) == count, r.stdout + r.stderr
    return rows


@pytest.mark.parametrize("proto", ["--http1.1", "--http2"])
def test_eleventh_quick_request_is_refused_and_logged(rl_node, nets, tmp_path, proto):
    node_ns, client_ns = nets
    node = rl_node(SLOW_REFILL)

    t0 = time.monotonic()
    rows = burst(client_ns, tmp_path, proto, CLIENT_A, NODE_IP, "/hello", 11)
    took = time.monotonic() - t0
    passed = rows[0][0]
    assert passed != 429
    assert [r[0] for r in rows[:10]] == [passed] * 10, rows
    status, retry, ctype, body = rows[10]
    assert (status, ctype) == (429, "application/json; charset=utf-8"), rows[10]
    # A token every 10 s: the wait is 10 s less what refilled since the first request, rounded up, so a slow
    # burst (a loaded machine) may see 9 or less.
    assert math.ceil(10 - took) <= int(retry) <= 10, (rows[10], took)
    assert body.endswith("\n") and json.loads(body) == {**REFUSAL_BODY, "retry_after_seconds": int(retry)}
    assert list(json.loads(body)) == ["error", "message", "retry_after_seconds"]

    # Another address has its own bucket.
    assert [r[0] for r in burst(client_ns, tmp_path, proto, CLIENT_B, NODE_IP, "/hello", 2)] == [passed] * 2
    # The node's own callers are never limited.
    assert {r[0] for r in burst(node_ns, tmp_path, proto, "", "127.0.0.1", "/hello", 15)} == {passed}
    # The auth class: 3 immediate requests, then about 6 s to the next token.
    t0 = time.monotonic()
    auth = burst(client_ns, tmp_path, proto, CLIENT_B, NODE_IP, "/v1/auth/login", 4)
    took = time.monotonic() - t0
    assert all(r[0] != 429 for r in auth[:3]) and auth[3][0] == 429, auth
    assert math.ceil(6 - took) <= int(auth[3][1]) <= 6, (auth, took)

    result = node.stop()
    assert result.returncode == 0, result.stderr
    started = [l for l in result.lines if l["msg"] == "rate_limit_enabled"]
    assert len(started) == 1
    assert {k: started[0][k] for k in ("rpm", "burst", "auth_rpm", "auth_burst", "on")} == \
        {"rpm": 6, "burst": 10, "auth_rpm": 10, "auth_burst": 3, "on": True}

    events = [l for l in result.lines if l["msg"].startswith("security_event event=rate_limit ")]
    assert [(l["level"], l["msg"]) for l in events] == [
        ("warn", f"security_event event=rate_limit ip={CLIENT_A} method=GET path=/hello "
                 f"reason=rate_limit_exceeded retry_after_sec={retry} component=ingress"),
        ("warn", f"security_event event=rate_limit ip={CLIENT_B} method=GET path=/v1/auth/login "
                 f"reason=rate_limit_exceeded retry_after_sec={auth[3][1]} component=ingress"),
    ]

    # The host's jail for rate limits reads these lines and finds exactly the two refused clients.
    assert shutil.which("fail2ban-regex"), "fail2ban-regex is not installed"
    log = tmp_path / "node.log"
    log.write_text(result.stdout)
    conf = tmp_path / "kavren-ingress-ratelimit.conf"
    conf.write_text("[Definition]\nfailregex = %s\n" % JAIL_FILTER)
    run = subprocess.run(["fail2ban-regex", "-o", "ip", str(log), str(conf)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.split() == [CLIENT_A, CLIENT_B]


def test_switched_off_limiter_passes_everything(rl_node, nets, tmp_path):
    _, client_ns = nets
    node = rl_node({"KAVREN_INGRESS_RATE_LIMIT_ENABLED": "false",
                    "KAVREN_INGRESS_RATE_LIMIT_AUTH_ENABLED": "true"})
    assert 429 not in {r[0] for r in burst(client_ns, tmp_path, "--http1.1", CLIENT_A, NODE_IP, "/hello", 15)}
    assert 429 not in {r[0] for r in burst(client_ns, tmp_path, "--http1.1", CLIENT_A, NODE_IP, "/v1/auth/login", 6)}
    result = node.stop()
    started = [l for l in result.lines if l["msg"] == "rate_limit_enabled"]
    assert started and started[0]["on"] is False
    # Nothing configured: the default budgets.
    assert {k: started[0][k] for k in ("rpm", "burst", "auth_rpm", "auth_burst")} == \
        {"rpm": 100, "burst": 10, "auth_rpm": 10, "auth_burst": 3}
    assert not [l for l in result.lines if l["msg"].startswith("security_event")]


def test_clients_behind_a_trusted_proxy_have_buckets_of_their_own(rl_node, nets, tmp_path):
    _, client_ns = nets
    # Client A acts as the operator's front proxy; B is an ordinary client.
    node = rl_node({**SLOW_REFILL, "KAVREN_INGRESS_TRUSTED_PROXIES": f"{CLIENT_A}/32"})

    def via(source, xffs):
        """One request per X-Forwarded-For value, all over one connection (curl --next keeps it)."""
        args = ["curl"]
        for i, xff in enumerate(xffs):
            if i:
                args.append("--next")
            args += ["-k", "-sS", "--max-time", "30", "--http1.1", "--interface", source,
                     "-H", f"X-Forwarded-For: {xff}", "-w", "%{http_code}\\n", "-o", "/dev/null",
                     f"https://{NODE_IP}:{PORT}/hello"]
        return [int(s) for s in client_ns.run(args, timeout=60, check=True).stdout.split()]

    # Eleven quick requests of one forwarded client: the 11th is refused, and the line names that client.
    codes = via(CLIENT_A, ["198.51.100.20"] * 11)
    assert codes[10] == 429 and 429 not in codes[:10], codes
    # Other clients behind the same proxy are not held up by it.
    assert 429 not in via(CLIENT_A, [f"198.51.100.{30 + i}" for i in range(5)])
    # From a peer that is no trusted proxy the header is ignored: rotating it does not reset the bucket.
    untrusted = via(CLIENT_B, [f"192.0.2.{i}" for i in range(1, 12)])
    assert untrusted[10] == 429 and 429 not in untrusted[:10], untrusted

    result = node.stop()
    ips = [l["msg"].split()[2] for l in result.lines if l["msg"].startswith("security_event event=rate_limit ")]
    assert ips[0] == "ip=198.51.100.20"
    assert set(ips) == {"ip=198.51.100.20", f"ip={CLIENT_B}"}
