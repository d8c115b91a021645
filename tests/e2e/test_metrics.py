"""The node's /metrics through its TLS front door: the exposition stays valid Prometheus text whatever paths
clients send, and request-derived series are capped."""

import re
import subprocess

import pytest

COORDINATOR = {"KAVREN_INGRESS_COORDINATOR_URL": "https://127.0.0.1:9"}

# Names of the node's fixed metric set that the linter flags; they stay as named because dashboards and the
# metric storage use them.
TOLERATED_LINT = {"kavren_db_connection_wait_count", "kavren_peers_total"}


def curl(url, *extra):
    out = subprocess.run(["curl", "-sk", "--max-time", "20", *extra, url], capture_output=True, timeout=60)
    return out.stdout.decode("utf-8", "replace")


def promtool_findings(text):
    """(parse_ok, lint names) from `promtool check metrics`."""
    proc = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True, timeout=60)
    output = (proc.stdout + proc.stderr).decode("utf-8", "replace")
    parse_error = "error while linting" in output or "text format parsing error" in output
    names = {line.split(" ", 1)[0] for line in output.splitlines() if line.strip()}
    return not parse_error, names, output


@pytest.fixture
def node(start_node):
    n = start_node([], env=COORDINATOR)
    n.wait_for_line("sni_router_started")
    yield n
    n.stop()


def test_exposition_is_valid_and_every_name_has_one_type_line(node):
    text = curl(f"https://{node.listen}/metrics")
    ok, names, output = promtool_findings(text)
    assert ok, output
    assert names <= TOLERATED_LINT, output
    types = re.findall(r"^# TYPE (\S+) ", text, re.M)
    assert len(types) == len(set(types))
    assert "kavren_ingress_requests_total" in types and "kavren_http_requests_total" in types


def test_hostile_paths_leave_the_exposition_parseable(node):
    for path in ['/q"x.css', "/b\\s.css", "/n%0Aa.css", "/%FF.css", "/%00.css"]:
        curl(f"https://{node.listen}{path}", "--path-as-is", "-o", "/dev/null")
    text = curl(f"https://{node.listen}/metrics")
    ok, names, output = promtool_findings(text)
    assert ok, output
    assert names <= TOLERATED_LINT, output
    assert '\\"x.css' in text and "\\\\s.css" in text and "\\na.css" in text
    assert "\x00" not in text


def test_distinct_paths_are_capped_per_family(node, tmp_path):
    uris = tmp_path / "uris.txt"
    uris.write_text("".join(f"https://{node.listen}/r{i}.css\n" for i in range(20000)))
    subprocess.run(["h2load", "-n", "20000", "-c", "1", "-m", "32", "-i", str(uris)], capture_output=True,
                   timeout=600, check=True)
    text = curl(f"https://{node.listen}/metrics")
    series = [l for l in text.splitlines() if l.startswith("kavren_http_requests_total{")]
    assert 10000 <= len(series) <= 10001, len(series)
    assert any('path="other"' in l for l in series)
