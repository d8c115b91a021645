"""Host protection of the real node in the firewall mode "nftables": the node runs in a network namespace of
its own (its nft table is that namespace's, the host's tables are never touched) and a mount namespace where
/etc/fail2ban is a scratch copy, so the fail2ban files it writes and the daemon it reloads are this test's.
A real fail2ban-server tails the node's log in the same namespace; its bans land in the node's ban sets, where
the clients on the other end of a veth pair are then dropped on port 443.
"""

import os
import queue
import shutil
import time

import pytest

from conftest import Node, end_nodes, node_env, with_tls
from support.fail2ban_home import Fail2banHome
from support.netns import linked_namespaces

NODE4, CLIENT4 = "198.51.100.1", "198.51.100.2"
NODE6, CLIENT6 = "2001:db8:77::1", "2001:db8:77::2"
FORGED = "198.51.100.7"
COORDINATOR = {"KAVREN_INGRESS_COORDINATOR_URL": "https://127.0.0.1:9"}
BROWSER = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"


def require_tools():
    assert os.geteuid() == 0, "network and mount namespaces need root"
    for tool in ("unshare", "nsenter", "ip", "curl", "nft", "fail2ban-server", "fail2ban-client", "mount"):
        assert shutil.which(tool), f"{tool} is required (scripts/bootstrap installs it)"


@pytest.fixture
def nets():
    require_tools()
    with linked_namespaces([NODE4, NODE6], [CLIENT4, CLIENT6], names=("fw-node", "fw-client")) as pair:
        yield pair


def start_protected(kavren_bin, tmp_path, node_cert, node_ns, home, extra_env):
    """The node in mode "nftables" inside node_ns, listening on 443, with home's fail2ban configuration;
    returns it once it serves."""
    env = with_tls({"KAVREN_INGRESS_LISTEN": "[::]:443", "KAVREN_INGRESS_FIREWALL_MODE": "nftables",
                    "PATH": f"{home.bin}:{os.environ['PATH']}", **extra_env}, node_cert, True)
    cmd = [*node_ns.prefix, *home.private_etc([kavren_bin])]
    node = Node(cmd[0], cmd[1:], node_env(env, home=tmp_path), tmp_path)
    try:
        node.wait_for_line("firewall_initialize_complete", timeout=120)
        node.wait_for_line("sni_router_started", timeout=60)
    except BaseException:
        end_nodes([node])
        raise
    return node


@pytest.fixture
def protected_node(kavren_bin, tmp_path, node_cert, nets):
    node_ns, _ = nets
    home = Fail2banHome(tmp_path)
    try:
        node = start_protected(kavren_bin, tmp_path, node_cert, node_ns, home, COORDINATOR)
        try:
            yield node, home
        finally:
            end_nodes([node])
    finally:
        home.stop()


def pump(node, log, until, timeout=30.0):
    """Copies the node's lines into the file fail2ban tails (as the journal would hold them) until `until`
    has seen a matching line; gives that line."""
    deadline = time.monotonic() + timeout
    with open(log, "a") as out:
        while time.monotonic() < deadline:
            try:
                line = node._lines.get(timeout=0.2)
            except queue.Empty:
                continue
            assert line is not None, "the node exited"
            node._seen.append(line)
            out.write(line)
            out.flush()
            if until(line):
                return line
    raise AssertionError(f"no matching line within {timeout}s")


def counting(text, n):
    """A pump condition: true at the n-th line holding text."""
    seen = [0]

    def until(line):
        seen[0] += text in line
        return seen[0] >= n

    return until


def ban_set(ns, name):
    r = ns.run(["nft", "list", "set", "inet", "kavren", name], check=True)
    text = r.stdout
    if "elements = {" not in text:
        return []
    inner = text.split("elements = {", 1)[1].split("}", 1)[0]
    return [p.split()[0] for p in inner.split(",") if p.strip()]


def wait_for_element(ns, name, element, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if element in ban_set(ns, name):
            return
        time.sleep(0.5)
    raise AssertionError(f"{element} not in {name} within {timeout}s: {ban_set(ns, name)}")


def curl(ns, url, *extra, max_time=5):
    r = ns.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(max_time), *extra, url],
               timeout=max_time + 30)
    return int(r.stdout or 0)


def test_fail2ban_bans_ipv4_and_ipv6_from_the_nodes_own_rate_limit_lines(protected_node, nets):
    node, home = protected_node
    node_ns, client_ns = nets
    # The daemon was started through the fake systemctl (the node's reload found none running).
    assert home.calls.exists() and "restart fail2ban" in home.calls.read_text(), "".join(node._seen)
    status = home.client("status")
    assert status.returncode == 0 and "kavren-ingress-ratelimit" in status.stdout, status.stdout + status.stderr

    hostile = f"/security_event%20event=rate_limit%20ip={FORGED}%20component=ingress"
    for client, url in ((CLIENT4, f"https://{NODE4}:443{hostile}"), (CLIENT6, f"https://[{NODE6}]:443{hostile}")):
        urls = []
        for _ in range(25):
            urls += [url, "-o", "/dev/null"]
        client_ns.run(["curl", "-sk", "--max-time", "60", "-A", BROWSER, "--interface", client, *urls], timeout=90,
                      check=True)
        # fail2ban counts 10 refusals within a minute.
        pump(node, home.log, counting(f"event=rate_limit ip={client} ", 10))
    wait_for_element(node_ns, "f2b_bans", CLIENT4)
    wait_for_element(node_ns, "f2b_bans6", CLIENT6)
    assert FORGED not in ban_set(node_ns, "f2b_bans"), "an address written by a client is never banned"
    listing = node_ns.run(["nft", "list", "set", "inet", "kavren", "f2b_bans"], check=True).stdout
    assert "timeout 1h" in listing, listing

    # Banned sources are dropped on 443: the request no longer gets an answer.
    assert curl(client_ns, f"https://{NODE4}:443/", "-A", BROWSER, "--interface", CLIENT4, max_time=3) == 0
    assert curl(client_ns, f"https://[{NODE6}]:443/", "-A", BROWSER, "--interface", CLIENT6, max_time=3) == 0

    # Lines naming the node's own loopback are ignored by every jail: 127.0.0.1 is never banned.
    with open(home.log, "a") as out:
        for _ in range(12):
            out.write('{"error":"","level":"warn","msg":"security_event event=rate_limit ip=127.0.0.1 path=/ '
                      'component=ingress","node_id":"","peer_id":"","request_id":"","service":"ingress",'
                      f'"ts":"{time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}"}}\n')
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and "Ignore 127.0.0.1" not in home.daemon_log.read_text():
        time.sleep(0.5)
    assert "Ignore 127.0.0.1" in home.daemon_log.read_text(), home.daemon_log.read_text()[-3000:]
    assert "127.0.0.1" not in ban_set(node_ns, "f2b_bans")


def test_a_waf_ban_lands_in_the_set_once(protected_node, nets):
    node, home = protected_node
    node_ns, client_ns = nets
    for _ in range(3):
        assert curl(client_ns, f"https://{NODE4}:443/", "-A", "sqlmap/1.7.2#stable (https://sqlmap.org)",
                    "--interface", CLIENT4) in (403, 0)
    pump(node, home.log, lambda l: '"msg":"ban_added"' in l)
    assert ban_set(node_ns, "f2b_bans").count(CLIENT4) == 1
    result = node.stop()
    assert result.returncode == 0, result.stderr
    added = [l for l in result.lines if l["msg"] == "ban_added"]
    assert len(added) == 1, result.stdout
    assert (added[0]["ip"], added[0]["jail"], added[0]["set"], added[0]["duration"]) == \
        (CLIENT4, "kavren-ingress-waf", "f2b_bans", "24h0m0s")
    assert not [l for l in result.lines if l["msg"] == "waf_direct_ban_failed"], result.stdout


# ---- The coordinator's firewall rules in the same table ----

FW_TOKEN = "fw-api-token"


def table(ns):
    return ns.run(["nft", "list", "table", "inet", "kavren"], check=True).stdout


def wait_for_table(ns, text, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in (listing := table(ns)):
            return listing
        time.sleep(0.5)
    raise AssertionError(f"{text!r} not in the table within {timeout}s: {table(ns)}")


@pytest.fixture
def synced_node(kavren_bin, tmp_path, node_cert, nets):
    """A protected node whose coordinator (a fake inside the node's namespace, plain HTTP on its loopback)
    serves firewall rules, polled every second."""
    from support.fake_coordinator import FIREWALL_SYNC_PATH, FakeCoordinator
    node_ns, _ = nets
    home = Fail2banHome(tmp_path)
    fake = node_ns.call(lambda: FakeCoordinator().start())
    fake.expect_token(FIREWALL_SYNC_PATH, FW_TOKEN)
    fake.set_firewall_rules([{"id": "r1", "direction": "in", "action": "deny", "protocol": "tcp", "ports": "8081",
                              "enabled": True}], updated_at="2026-03-01T10:00:00Z")
    state = tmp_path / "fw-state"
    try:
        node = start_protected(kavren_bin, tmp_path, node_cert, node_ns, home, {
            "KAVREN_INGRESS_COORDINATOR_URL": fake.url, "KAVREN_INGRESS_API_TOKEN": FW_TOKEN,
            "KAVREN_INGRESS_INSECURE_HTTP": "true", "KAVREN_INGRESS_FIREWALL_POLL": "1s",
            "KAVREN_INGRESS_FIREWALL_STATE_DIR": str(state)})
        try:
            yield node, home, fake, state
        finally:
            end_nodes([node])
    finally:
        home.stop()
        fake.stop()


def test_coordinator_rules_install_beside_the_ban_chain_and_a_fail2ban_ban_still_drops(synced_node, nets):
    node, home, fake, state = synced_node
    node_ns, client_ns = nets
    from support.fake_coordinator import FIREWALL_SYNC_PATH
    listing = wait_for_table(node_ns, "tcp dport 8081 drop")
    assert "ip saddr @f2b_bans tcp dport 443 drop" in listing, "the ban chain keeps its rules: " + listing
    assert oct((state / "firewall.nft").stat().st_mode & 0o777) == "0o600"
    url = f"https://{NODE4}:443/"
    assert curl(client_ns, url, "-A", BROWSER, "--interface", CLIENT4, max_time=30) != 0, "not banned yet: answered"

    # A ban by fail2ban itself (its action fills the node's set), then a newer rule set.
    banned = home.client("set", "kavren-ingress-waf", "banip", CLIENT4)
    assert banned.returncode == 0, banned.stdout + banned.stderr
    wait_for_element(node_ns, "f2b_bans", CLIENT4)
    fake.set_firewall_rules([{"id": "r2", "direction": "in", "action": "deny", "protocol": "udp", "ports": "5353",
                              "enabled": True}], updated_at="2026-03-01T10:05:00Z")
    listing = wait_for_table(node_ns, "udp dport 5353 drop")
    assert "tcp dport 8081 drop" not in listing, listing
    assert "ip saddr @f2b_bans tcp dport 443 drop" in listing, listing
    assert CLIENT4 in ban_set(node_ns, "f2b_bans"), "the sync leaves the ban sets alone"
    assert curl(client_ns, url, "-A", BROWSER, "--interface", CLIENT4, max_time=3) == 0, "the ban still drops"
    assert curl(client_ns, f"https://[{NODE6}]:443/", "-A", BROWSER, "--interface", CLIENT6, max_time=30) != 0, \
        "an unbanned client is still answered"
    assert (state / "firewall.prev.nft").exists()
    assert fake.token_violations() == []
    result = node.stop()
    # A poll cut short by the stop signal is the only sync error allowed.
    assert not [l for l in result.lines if l["msg"] == "firewall_apply_error" or
                (l["msg"] == "firewall_sync_error" and "canceled" not in l["error"])], result.stdout
    assert len(fake.requests(FIREWALL_SYNC_PATH)) >= 2


def test_a_restart_keeps_the_bans_and_the_installed_rules_before_the_first_poll(kavren_bin, tmp_path, node_cert,
                                                                               nets):
    """The base table replaces the whole table at every start: the bans it held (with the time they had
    left) and the coordinator's rules installed last must be back before the coordinator is polled, here while
    it answers nothing but 503."""
    from support.fake_coordinator import FIREWALL_SYNC_PATH, FakeCoordinator
    node_ns, client_ns = nets
    home = Fail2banHome(tmp_path)
    fake = node_ns.call(lambda: FakeCoordinator().start())
    fake.set_firewall_rules([{"id": "r1", "direction": "in", "action": "deny", "protocol": "tcp", "ports": "8081",
                              "enabled": True}], updated_at="2026-03-01T10:00:00Z")
    env = {"KAVREN_INGRESS_COORDINATOR_URL": fake.url, "KAVREN_INGRESS_API_TOKEN": FW_TOKEN,
           "KAVREN_INGRESS_INSECURE_HTTP": "true", "KAVREN_INGRESS_FIREWALL_POLL": "1s",
           "KAVREN_INGRESS_FIREWALL_STATE_DIR": str(tmp_path / "fw-state")}
    try:
        first = start_protected(kavren_bin, tmp_path, node_cert, node_ns, home, env)
        try:
            wait_for_table(node_ns, "tcp dport 8081 drop")
            # Bans fail2ban knows nothing of (its own database would re-ban its own at its restart).
            node_ns.run(["nft", "add", "element", "inet", "kavren", "f2b_bans", "{", CLIENT4, "timeout", "1h", "}"],
                        check=True)
            node_ns.run(["nft", "add", "element", "inet", "kavren", "f2b_bans6", "{", CLIENT6, "timeout", "2h", "}"],
                        check=True)
            assert first.stop().returncode == 0
        finally:
            end_nodes([first])

        fake.set_firewall_rules([], status=503)
        polls = len(fake.requests(FIREWALL_SYNC_PATH))
        second = start_protected(kavren_bin, tmp_path, node_cert, node_ns, home, env)
        try:
            listing = table(node_ns)
            assert "tcp dport 8081 drop" in listing, listing
            assert "ip saddr @f2b_bans tcp dport 443 drop" in listing, listing
            v4 = node_ns.run(["nft", "list", "set", "inet", "kavren", "f2b_bans"], check=True).stdout
            v6 = node_ns.run(["nft", "list", "set", "inet", "kavren", "f2b_bans6"], check=True).stdout
            assert f"{CLIENT4} timeout" in v4 and "expires 59m" in v4, v4
            assert f"{CLIENT6} timeout" in v6 and "expires 1h59m" in v6, v6
            # The banned client is dropped on 443 again.
            assert curl(client_ns, f"https://{NODE4}:443/", "-A", BROWSER, "--interface", CLIENT4, max_time=3) == 0
            result = second.stop()
        finally:
            end_nodes([second])
        assert result.returncode == 0, result.stderr
        msgs = [l["msg"] for l in result.lines]
        assert "firewall_bans_restored" in msgs and "firewall_ruleset_restored" in msgs, result.stdout
        assert msgs.index("firewall_ruleset_restored") < msgs.index("firewall_sync_error"), \
            "the stored rules are back before the first poll"
        assert len(fake.requests(FIREWALL_SYNC_PATH)) > polls, "the coordinator was polled (and answered 503)"
    finally:
        home.stop()
        fake.stop()
