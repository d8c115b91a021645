"""The WAF layer of the real node's front-door chain, seen by a client that is not on loopback: the node runs in
one private network namespace, curl in another, joined by a veth pair (10.77.0.1 node, 10.77.0.2 client).
A loopback client is trusted internal and never banned, so only this shape shows refusals and ban hand-offs as
a public client gets them.
"""

import json
import shutil
import subprocess

import pytest

from conftest import Node, end_nodes, node_env, with_tls
from support.netns import linked_namespaces

NODE_IP = "10.77.0.1"
CLIENT_IP = "10.77.0.2"
COORDINATOR = {"KAVREN_INGRESS_COORDINATOR_URL": "https://127.0.0.1:9"}
# curl's own User-Agent is refused by a bot rule; these requests come as a browser's.
BROWSER = ("-A", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0")


@pytest.fixture
def linked():
    """(node namespace, client namespace) joined by a veth pair."""
    with linked_namespaces([NODE_IP], [CLIENT_IP], ("kv-node", "kv-client")) as pair:
        yield pair


@pytest.fixture
def waf_node(kavren_bin, tmp_path, node_cert, linked):
    node_ns, _ = linked
    nodes = []
    env = with_tls({**COORDINATOR, "KAVREN_INGRESS_LISTEN": f"{NODE_IP}:8443"}, node_cert, True)
    node = Node(node_ns.prefix[0], [*node_ns.prefix[1:], kavren_bin], node_env(env, home=tmp_path), tmp_path)
    nodes.append(node)
    node.wait_for_line("waf_enabled", timeout=30)
    node.wait_for_line("sni_router_started", timeout=30)
    yield node
    end_nodes(nodes)


def curl(ns, path, *extra):
    """(status, headers text, body) of one HTTPS request to the node from the client namespace."""
    assert shutil.which("curl"), "curl is needed"
    r = ns.run(["curl", "-sk", "--max-time", "5", "-D", "/dev/stderr", "-o", "-", "-w", "\n%{http_code}", *extra,
                f"https://{NODE_IP}:8443{path}"])
    body, _, code = r.stdout.rpartition("\n")
    return int(code or 0), r.stderr, body


def lines_of(result, msg_prefix):
    out = []
    for line in result.stdout.splitlines():
        if not line.strip():
            continue
        d = json.loads(line)
        if d.get("msg", "").startswith(msg_prefix):
            out.append(d)
    return out


@pytest.mark.parametrize("proto", ["--http1.1", "--http2"])
def test_sql_injection_in_query_is_refused_and_logged(waf_node, linked, proto):
    _, client = linked
    status, headers, body = curl(client, "/search?q=1%27%20UNION%20SELECT%20password%20FROM%20users--", proto,
                                 *BROWSER)
    assert status == 403, body
    assert body == "403 Forbidden - Request blocked by WAF\n"
    assert "content-type: text/plain; charset=utf-8" in headers.lower(), headers
    assert headers.startswith("HTTP/2" if proto == "--http2" else "HTTP/1.1"), headers
    # A clean request goes on to the router (no route here: not a WAF answer).
    status, _, body = curl(client, "/search?q=shoes", proto, *BROWSER)
    assert status != 0 and "WAF" not in body, (status, body)

    result = waf_node.stop()
    assert result.returncode == 0, result.stderr
    blocks = lines_of(result, f"security_event event=waf_block ip={CLIENT_IP} ")
    assert len(blocks) == 1, result.stdout
    assert "category=sqli" in blocks[0]["msg"]
    assert "host_ban=false" in blocks[0]["msg"]
    assert blocks[0]["level"] == "warn"
    assert lines_of(result, "waf_direct_ban_skipped") == []


def test_scanner_user_agent_is_refused_and_handed_over_once(waf_node, linked):
    node_ns, client = linked
    # The ban set the enforcer fills (the node's namespace has nft tables of its own).
    node_ns.run(["nft", "add", "table", "inet", "kavren"], check=True)
    node_ns.run(["nft", "add", "set", "inet", "kavren", "f2b_bans", "{", "type", "ipv4_addr", ";", "flags", "timeout",
                 ";", "}"], check=True)
    for _ in range(3):
        status, _, body = curl(client, "/", "-A", "sqlmap/1.7.2#stable (https://sqlmap.org)")
        assert status == 403, body
        assert body == "403 Forbidden - Request blocked by WAF\n"

    result = waf_node.stop()
    assert result.returncode == 0, result.stderr
    blocks = lines_of(result, f"security_event event=waf_block ip={CLIENT_IP} ")
    assert len(blocks) == 3, result.stdout
    assert all("category=scanner" in b["msg"] and "host_ban=true" in b["msg"] for b in blocks), blocks
    # Handed to the ban enforcer once for the whole ban, under the WAF's jail and the 24 h duration.
    handoffs = lines_of(result, "ban_added")
    assert len(handoffs) == 1, result.stdout
    assert (handoffs[0]["ip"], handoffs[0]["jail"], handoffs[0]["duration"]) == \
        (CLIENT_IP, "kavren-ingress-waf", "24h0m0s")
    listing = node_ns.run(["nft", "list", "set", "inet", "kavren", "f2b_bans"], check=True).stdout
    assert f"elements = {{ {CLIENT_IP} timeout 1d" in listing, listing
