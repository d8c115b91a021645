"""The WAF's ASN and country resolver in a running node: block reports to the coordinator carry the network and
country of the client from the MaxMind DB files the node was started with.

The node runs in one network namespace and a front proxy in another, joined by a veth pair (10.78.0.1 node,
10.78.0.2 proxy). The proxy is one of the node's trusted proxies and forwards public clients (documentation
addresses, outside loopback and any allowlist), so the WAF inspects their requests as a public client's. The
fake coordinator listens on the node namespace's loopback.
"""

import json
import shutil
import subprocess

import pytest

from conftest import Node, end_nodes, node_env, with_tls
from support.netns import linked_namespaces

NODE_IP = "10.78.0.1"
PROXY_IP = "10.78.0.2"
API_TOKEN = "reputation-api-token"
BLOCKS_PATH = "/v1/waf/blocks/ingest"
BROWSER = ("-A", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0")
SQLI = "/search?q=1%27%20UNION%20SELECT%20password%20FROM%20users--"

ASN_LAYOUT = {
    "database_type": "Test-ASN", "alias_ipv4": True,
    "types": {"autonomous_system_number": "uint32", "autonomous_system_organization": "utf8_string"},
    "records": [{"network": "203.0.113.0/24",
                 "data": {"autonomous_system_number": 64500, "autonomous_system_organization": "Example Net"}},
                {"network": "198.51.100.0/24",
                 "data": {"autonomous_system_number": 64501, "autonomous_system_organization": "Second Net"}}],
}
COUNTRY_LAYOUT = {
    "database_type": "Test-Country", "alias_ipv4": True,
    "types": {"country": "map", "registered_country": "map", "iso_code": "utf8_string"},
    "records": [{"network": "203.0.113.0/24", "data": {"country": {"iso_code": "JP"}}},
                {"network": "198.51.100.0/24", "data": {"registered_country": {"iso_code": "nl"}}}],
}


def write_mmdb(path, layout):
    """Writes a MaxMind DB file with tests/support/write_mmdb.pl (libmaxmind-db-writer-perl)."""
    import os
    script = os.path.join(os.environ.get("KAVREN_SOURCE_DIR", "."), "tests", "support", "write_mmdb.pl")
    r = subprocess.run(["perl", script, str(path)], input=json.dumps(layout), capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, "write_mmdb.pl needs libmaxmind-db-writer-perl (scripts/bootstrap): " + r.stderr
    return path


@pytest.fixture
def linked():
    with linked_namespaces([NODE_IP], [PROXY_IP], ("rp-node", "rp-proxy")) as pair:
        yield pair


@pytest.fixture
def reputation_node(kavren_bin, tmp_path, node_cert, linked):
    from support.fake_coordinator import FakeCoordinator
    node_ns, _ = linked
    fake = node_ns.call(lambda: FakeCoordinator().start())
    fake.expect_token(BLOCKS_PATH, API_TOKEN)
    asn_db = write_mmdb(tmp_path / "asn.mmdb", ASN_LAYOUT)
    country_db = write_mmdb(tmp_path / "country.mmdb", COUNTRY_LAYOUT)
    env = with_tls({"KAVREN_INGRESS_COORDINATOR_URL": fake.url, "KAVREN_INGRESS_API_TOKEN": API_TOKEN,
                    "KAVREN_INGRESS_INSECURE_HTTP": "true", "KAVREN_INGRESS_LISTEN": f"{NODE_IP}:8443",
                    "KAVREN_INGRESS_TRUSTED_PROXIES": f"{PROXY_IP}/32",
                    # A padded path is used as it is trimmed, as the setting's other readers do.
                    "KAVREN_INGRESS_WAF_ASN_DB": f" {asn_db} ", "KAVREN_INGRESS_WAF_COUNTRY_DB": str(country_db)},
                   node_cert, True)
    node = Node(node_ns.prefix[0], [*node_ns.prefix[1:], kavren_bin], node_env(env, home=tmp_path), tmp_path)
    try:
        enabled = node.wait_for_line("waf_reputation_resolver_enabled", timeout=30)
        node.wait_for_line("sni_router_started", timeout=30)
        yield node, fake, enabled
    finally:
        end_nodes([node])
        fake.stop()


def forwarded(ns, path, client, *extra):
    """One HTTPS request from the proxy namespace that forwards client; its status."""
    assert shutil.which("curl"), "curl is needed"
    r = ns.run(["curl", "-sk", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", *BROWSER,
                "-H", f"X-Forwarded-For: {client}", *extra, f"https://{NODE_IP}:8443{path}"], timeout=30)
    return int(r.stdout or 0)


def test_block_reports_carry_the_forwarded_clients_network_and_country(reputation_node, linked):
    node, fake, enabled = reputation_node
    _, proxy = linked
    assert (enabled["level"], enabled["asn_db"], enabled["country_db"]) == ("info", True, True), enabled

    # A client the databases know; one whose country is only the registered one (in small letters); one whose
    # proxy states the country itself (a header from a trusted proxy wins over the database); one the
    # databases do not hold.
    assert forwarded(proxy, SQLI, "203.0.113.9") == 403
    assert forwarded(proxy, SQLI, "198.51.100.7") == 403
    assert forwarded(proxy, SQLI, "203.0.113.10", "-H", "X-Kavren-Country: de") == 403
    assert forwarded(proxy, SQLI, "192.0.2.44") == 403

    reports = {r.json()["client_ip"]: r.json() for r in fake.wait_for_requests(BLOCKS_PATH, count=4, timeout=60)}
    assert sorted(reports) == ["192.0.2.44", "198.51.100.7", "203.0.113.10", "203.0.113.9"], reports
    reputation = {ip: {k: rep.get(k) for k in ("asn", "isp", "country")} for ip, rep in reports.items()}
    assert reputation == {
        "203.0.113.9": {"asn": 64500, "isp": "Example Net", "country": "JP"},
        "198.51.100.7": {"asn": 64501, "isp": "Second Net", "country": "NL"},
        "203.0.113.10": {"asn": 64500, "isp": "Example Net", "country": "DE"},
        "192.0.2.44": {"asn": None, "isp": None, "country": None},
    }, reports
    assert "asn" not in reports["192.0.2.44"] and "country" not in reports["192.0.2.44"]
    assert fake.token_violations() == []

    result = node.stop()
    assert result.returncode == 0, result.stderr
    blocks = [l for l in result.lines if l["msg"].startswith("security_event event=waf_block ip=203.0.113.9 ")]
    assert len(blocks) == 1, result.stdout
