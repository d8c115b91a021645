"""The node's /metrics through its TLS front door: the exposition stays valid Prometheus text whatever paths
clients send, and request-derived series are capped."""

import os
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


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def h2load(tmp_path, listen, first, count):
    """count requests to distinct paths over one HTTP/2 connection; all of them answered."""
    uris = tmp_path / f"uris-{first}.txt"
    uris.write_text("".join(f"https://{listen}/r{i}.css\n" for i in range(first, first + count)))
    out = subprocess.run(["h2load", "-n", str(count), "-c", "1", "-m", "32", "-i", str(uris)], capture_output=True,
                         text=True, timeout=1200, check=True)
    assert f"{count} done" in out.stdout, out.stdout


@pytest.fixture
def lean_node(start_node):
    """A node whose sanitizer holds back little freed memory, so that its resident size follows what it keeps
    (a quarantine of 256 MB would fill with what requests allocate and free)."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {**COORDINATOR, "ASAN_OPTIONS": (asan + ":" if asan else "") +
           "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"}
    n = start_node([], env=env)
    n.wait_for_line("sni_router_started")
    yield n
    n.stop()


def test_distinct_paths_keep_the_scrape_small_and_memory_flat(lean_node, tmp_path):
    """100,000 requests for distinct paths: each request family keeps its capped series and one "other"; the
    scrape stays under 2 MB and valid, and the node's resident size stays where it was after the first 5,000."""
    node = lean_node
    h2load(tmp_path, node.listen, 0, 5000)
    before = rss_bytes(node.proc.pid)
    h2load(tmp_path, node.listen, 5000, 95000)
    after = rss_bytes(node.proc.pid)

    text = curl(f"https://{node.listen}/metrics")
    assert len(text.encode()) < 2 << 20, len(text.encode())
    ok, names, output = promtool_findings(text)
    assert ok, output
    assert names <= TOLERATED_LINT, output
    series = [l for l in text.splitlines() if l.startswith("kavren_http_requests_total{")]
    assert len(series) == 101, len(series)
    other = [l for l in series if 'path="other"' in l]
    assert len(other) == 1 and int(other[0].rsplit(" ", 1)[1]) >= 100000 - 100, other
    folded = re.search(r'^kavren_metric_series_folded_total\{family="kavren_http_requests_total"\} (\d+)$', text, re.M)
    assert folded and int(folded.group(1)) >= 100000 - 100, text[-2000:]
    assert after - before < 8 << 20, (before, after)
