"""The WAF as a public client meets it: the node runs in one private network namespace with its fake coordinator
and a backend on the namespace's loopback, the client (curl, Python, headless Chromium) in another, joined by a
veth pair. The client is neither on loopback nor on any allowlist, so every request goes through the WAF; the
audit records and block and pressure reports are checked where they end up, at the fake coordinator.
"""

from __future__ import annotations

import json
import shutil
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import Node, end_nodes, node_env, with_tls
from support.browser import require_browser, run_browser
from support.edge_env import API_TOKEN, CONFIG_PATH, service
from support.fake_coordinator import WAF_RULES_PATH, FakeCoordinator
from support.netns import linked_namespaces

NODE_IP = "10.79.0.1"
CLIENT_IP = "10.79.0.2"
PORT = 8443
HOST = "app.test"
BLOCKS = "/v1/waf/blocks/ingest"
PRESSURE = "/v1/waf/pressure/events/ingest"
AUDIT = "/v1/waf/audit-events/ingest"
BROWSER_UA = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"
CHROME_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"
SQLI = "/search?q=1%27%20UNION%20SELECT%20password%20FROM%20users--"
# A managed rule of the coordinator: pages under /guarded/ ask for the browser challenge. Its priority puts it
# before the built-in rules, so that a match ends the evaluation unless the client has answered it.
CHALLENGE_RULE = {"id": "e2e.guarded", "name": "Guarded-Pages", "pattern": "^/guarded/", "category": "test",
                  "action": "challenge", "enabled": True, "fields": ["url"], "severity": 5, "priority": 10}


class RecordingBackend:
    """An HTTP backend on the node namespace's loopback: a small page for every path (404 under /missing/),
    and the record of what reached it (method, path with query, body)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen: list[tuple[str, str, bytes]] = []
        backend = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with backend.lock:
                    backend.seen.append((self.command, self.path, body))
                status = 404 if self.path.startswith("/missing/") else 200
                page = (f"<!doctype html><html><head><title>Backend page</title></head>"
                        f"<body>backend {self.path}</body></html>").encode()
                self.send_response(status)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(page)

            do_GET = do_POST = do_PUT = do_HEAD = answer

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    @property
    def port(self) -> int:
        return self.server.server_address[1]

    def requests(self) -> list[tuple[str, str, bytes]]:
        with self.lock:
            return list(self.seen)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Env:
    def __init__(self, node, coordinator, backend, node_ns, client_ns):
        self.node, self.coordinator, self.backend = node, coordinator, backend
        self.node_ns, self.client_ns = node_ns, client_ns

    def curl(self, target: str, *extra: str) -> tuple[int, str]:
        """(status, body) of one HTTPS request from the client namespace."""
        r = self.client_ns.run(["curl", "-sk", "--max-time", "20", "--resolve", f"{HOST}:{PORT}:{NODE_IP}",
                                "-w", "\n%{http_code}", *extra, f"https://{HOST}:{PORT}{target}"], timeout=40)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body

    def bodies(self, path: str) -> list[dict]:
        return [r.json() for r in self.coordinator.requests(path)]

    def audit_events(self) -> list[dict]:
        return [e for batch in self.bodies(AUDIT) for e in batch]

    def wait_for(self, what, timeout: float = 30.0):
        """Polls what() until it gives a true value (bounded); returns the last value."""
        deadline = time.monotonic() + timeout
        while True:
            value = what()
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.2)


@pytest.fixture
def env(kavren_bin, tmp_path, node_cert):
    assert shutil.which("curl"), "curl is required"
    with linked_namespaces([NODE_IP], [CLIENT_IP], ("kw-node", "kw-client")) as (node_ns, client_ns):
        # Both bind in the node's namespace: only the node reaches them.
        coordinator = node_ns.call(lambda: FakeCoordinator().start())
        backend = node_ns.call(RecordingBackend)
        nodes = []
        try:
            for path in (CONFIG_PATH, WAF_RULES_PATH, BLOCKS, PRESSURE, AUDIT):
                coordinator.expect_token(path, API_TOKEN)
            coordinator.set_answer(CONFIG_PATH, body={
                "updated_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                "services": [service("app", HOST, backend.port, anomaly_enabled=True)]})
            coordinator.set_waf_rules([CHALLENGE_RULE])
            settings = with_tls({"KAVREN_INGRESS_COORDINATOR_URL": coordinator.url,
                                 "KAVREN_INGRESS_API_TOKEN": API_TOKEN, "KAVREN_INGRESS_INSECURE_HTTP": "true",
                                 "KAVREN_INGRESS_LISTEN": f"{NODE_IP}:{PORT}",
                                 "KAVREN_WAF_CHALLENGE_DIFFICULTY": "2",
                                 "KAVREN_WAF_CHALLENGE_SECRET_FILE": str(tmp_path / "state" / "challenge.secret")},
                                node_cert, True)
            node = Node(node_ns.prefix[0], [*node_ns.prefix[1:], kavren_bin], node_env(settings, home=tmp_path),
                        tmp_path)
            nodes.append(node)
            node.wait_for_line("sni_router_started", timeout=30)
            node.wait_for_line("waf_remote_rules_synced", timeout=30)
            coordinator.wait_for_requests(CONFIG_PATH, count=1, timeout=30)
            time.sleep(0.5)  # the first table swapped in
            e = Env(node, coordinator, backend, node_ns, client_ns)
            # The route serves: a clean request from the outside reaches the backend.
            assert e.wait_for(lambda: e.curl("/", "-A", BROWSER_UA)[0] == 200, timeout=20), e.curl("/")
            yield e
        finally:
            end_nodes(nodes)
            assert coordinator.token_violations() == []
            backend.stop()
            coordinator.stop()


@pytest.mark.parametrize("proto", ["--http1.1", "--http2"])
def test_block_reaches_the_coordinator_as_report_and_audit_event(env, proto):
    status, body = env.curl(SQLI, proto, "-A", BROWSER_UA)
    assert (status, body) == (403, "403 Forbidden - Request blocked by WAF\n")
    assert not any(path.startswith("/search") for _, path, _ in env.backend.requests())

    (report,) = env.coordinator.wait_for_requests(BLOCKS, count=1, timeout=20)
    block = report.json()
    assert block["client_ip"] == CLIENT_IP
    assert (block["request_uri"], block["request_method"]) == ("/search", "GET")
    assert block["user_agent"] == BROWSER_UA and block["rule_id"].startswith("kavren.sqli.")
    assert "count" not in block  # one block, one report

    events = env.wait_for(lambda: [e for e in env.audit_events() if e["action"] == "waf_block"])
    assert len(events) == 1, env.audit_events()
    assert (events[0]["client_ip"], events[0]["path"], events[0]["status"]) == (CLIENT_IP, "/search", 403)
    assert events[0]["host"] == f"{HOST}:{PORT}" and events[0]["reason"] == "category=sqli"


def test_browser_solves_the_challenge_through_the_node_and_stays_under_the_rules(env, tmp_path):
    node_js = require_browser()
    page = "/guarded/page?x=1"
    # A desktop browser's User-Agent: headless Chromium names itself, which a bot rule refuses once the
    # challenge is answered (the clearance answers the challenge only).
    out = run_browser(node_js, "challenge.js", {"url": f"https://{HOST}:{PORT}{page}", "resolveTo": NODE_IP,
                                                "userAgent": CHROME_UA}, tmp_path, prefix=env.client_ns.prefix)
    first = out["first"]
    assert first["status"] == 403 and "<title>Client verification</title>" in first["body"]
    assert 'data-difficulty="2"' in first["body"]
    assert out["redirects"] == [{"url": f"https://{HOST}:{PORT}/__kavren/challenge/verify", "status": 303,
                                 "location": page}]
    landed = out["landed"]
    assert (landed["status"], landed["title"]) == (200, "Backend page")
    assert landed["text"].strip() == f"backend {page}"
    (cookie,) = [c for c in out["cookies"] if c["name"] == "kavren_clearance"]
    challenged = env.wait_for(lambda: [e for e in env.audit_events() if e["action"] == "waf_challenge"])
    assert [(e["client_ip"], e["rule_id"], e["status"]) for e in challenged] == [(CLIENT_IP, "e2e.guarded", 403)]

    # The clearance answers the challenge, for this client and browser only...
    assert out["userAgent"] == CHROME_UA
    cleared = ("-A", CHROME_UA, "-H", "Accept: text/html", "-b", f"kavren_clearance={cookie['value']}")
    status, body = env.curl("/guarded/other", *cleared)
    assert (status, body.strip()) == (200, "<!doctype html><html><head><title>Backend page</title></head>"
                                           "<body>backend /guarded/other</body></html>")
    # ...and no other rule: an injection on the challenged path is still refused.
    status, body = env.curl("/guarded/page?q=1%27%20UNION%20SELECT%20password%20FROM%20users--", *cleared)
    assert (status, body) == (403, "403 Forbidden - Request blocked by WAF\n")
    status, _ = env.curl("/guarded/page?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E", *cleared)
    assert status == 403
    reached = [path for _, path, _ in env.backend.requests()]
    assert page in reached and "/guarded/other" in reached
    assert not any("UNION" in p or "script" in p for p in reached), reached


def test_payload_after_a_pause_is_inspected(env):
    """A body's start, an 11 s pause, then the payload: the WAF waits for what it inspects and refuses it."""
    head = b"q=shoes&note="
    payload = b"1' UNION SELECT password FROM users--"

    def send():
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        raw = socket.create_connection((NODE_IP, PORT), timeout=60)
        s = ctx.wrap_socket(raw, server_hostname=HOST)
        try:
            s.sendall(b"POST /submit HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nUser-Agent: " + BROWSER_UA.encode() +
                      b"\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      str(len(head) + len(payload)).encode() + b"\r\n\r\n" + head)
            time.sleep(11)
            s.sendall(payload)
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return answer
        finally:
            s.close()

    answer = env.client_ns.call(send)
    assert answer.startswith(b"HTTP/1.1 403 "), answer[:200]
    assert not any(path == "/submit" for _, path, _ in env.backend.requests())


def test_static_endings_carry_no_attack_past_the_rules(env):
    # A body, or a query, behind a static-looking path is inspected like any request.
    status, _ = env.curl("/submit.png", "-A", BROWSER_UA, "--data-binary", "q=1' UNION SELECT password FROM users--")
    assert status == 403
    status, _ = env.curl("/index.php/a.css?id=1%27%20UNION%20SELECT%20password%20FROM%20users--", "-A", BROWSER_UA)
    assert status == 403
    # Fetches of static files pass untouched, and their misses do not throttle the host: 25 404s for
    # scripts used to give the host a 429.
    for i in range(25):
        status, _ = env.curl(f"/missing/app-{i}.js", "-A", BROWSER_UA)
        assert status == 404, i
    status, _ = env.curl("/after-the-misses", "-A", BROWSER_UA)
    assert status == 200
    reached = [path for _, path, _ in env.backend.requests()]
    assert "/submit.png" not in reached and not any(p.startswith("/index.php") for p in reached)


def test_a_flood_costs_the_coordinator_one_report_per_window(env, tmp_path):
    """Thirty refused requests in a burst: ten blocked by a rule, the rest by the global rate limiter. Each
    refusal keeps its own security-event line; the coordinator gets a report per client window with the
    count of what was held back, and nothing is lost."""
    urls = []
    for i in range(30):
        urls += [f"https://{HOST}:{PORT}{SQLI}&n={i}", "-o", "/dev/null"]
    started = time.monotonic()
    r = env.client_ns.run(["curl", "-sk", "--max-time", "60", "--resolve", f"{HOST}:{PORT}:{NODE_IP}", "-A",
                           BROWSER_UA, "-w", "%{http_code}\n", *urls], timeout=90, check=True)
    took = time.monotonic() - started
    statuses = [int(s) for s in r.stdout.split()]
    assert len(statuses) == 30 and set(statuses) <= {403, 429}, statuses
    blocked, throttled = statuses.count(403), statuses.count(429)
    assert blocked >= 1 and throttled >= 1, statuses

    def counted(path):
        return sum(b.get("count", 1) for b in env.bodies(path))

    assert env.wait_for(lambda: counted(BLOCKS) == blocked and counted(PRESSURE) == throttled, timeout=40), \
        (env.bodies(BLOCKS), env.bodies(PRESSURE), statuses)
    # Per kind, one report at once and one at the end of each 5 s window the burst spanned.
    windows = 1 + int(took // 5)
    assert len(env.coordinator.requests(BLOCKS)) <= windows + 1, (took, env.bodies(BLOCKS))
    assert len(env.coordinator.requests(PRESSURE)) <= windows + 1, (took, env.bodies(PRESSURE))
    assert all(b["client_ip"] == CLIENT_IP for b in env.bodies(BLOCKS) + env.bodies(PRESSURE))

    result = env.node.stop()
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    assert len([l for l in lines if l["msg"].startswith(f"security_event event=waf_block ip={CLIENT_IP} ")]) \
        == blocked
    assert len([l for l in lines if l["msg"].startswith(f"security_event event=rate_limit ip={CLIENT_IP} ")]) \
        == throttled
