"""The node's configuration sync end to end: a fake coordinator serves the route table, nginx backends (told
apart by their bodies) and a backend that holds a request open sit behind the node, and the node's status
reports are read back from the coordinator's record.

One node serves the whole module and the tests run in file order: the node pulls every 10 s, so each step
(the first table, a changed table, an unchanged one, each refused answer) costs one sync and
the assertions of a step share it. The statuses that the de-duplication checks look at are those of
services that are never mounted as HTTP routes (errors and an L4 route): health cycles report only mounted
HTTP routes, so those ids carry nothing but the sync's own statuses.
"""
from __future__ import annotations

import calendar
import http.client
import json
import re
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from support.deadlines import scaled
from support.edge_env import (API_TOKEN, CONFIG_PATH, EdgeEnv, edge_node, https_request, log_line, node_port,
                              node_starter, sanitizer_report, service, tls_context)
from support.fake_coordinator import FakeCoordinator
from support.nginx import Nginx

STATUS_PATH = "/v1/ingress/status"
# The repeat window of unchanged statuses.
REPEAT_WINDOW = 20.0
# How long the node may take from fetching a table to posting its statuses (sanitizer build, loaded CI).
REPORT_WAIT = 5.0
# Bound of a held backend request; far above one sync period.
HOLD_BOUND = 40.0

RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z$")


def locations(name: str) -> str:
    return f'location / {{ default_type text/plain; return 200 "{name}\\n"; }}'


class HeldBackend:
    """An HTTP backend on loopback whose /hold answers only once release is set (bounded); anything else is
    answered at once."""

    def __init__(self) -> None:
        self.arrived = threading.Event()
        self.release = threading.Event()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                body = b"held-backend\n"
                if self.path.startswith("/hold"):
                    owner.arrived.set()
                    owner.release.wait(HOLD_BOUND)
                    body = b"held-done\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    @property
    def port(self) -> int:
        return self.server.server_address[1]

    def stop(self) -> None:
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class KeptConnection(http.client.HTTPSConnection):
    """One HTTPS/1.1 connection to the node with SNI = host, reused for several requests."""

    def __init__(self, node, host: str, timeout: float = 15.0):
        super().__init__("127.0.0.1", node_port(node), timeout=timeout, context=tls_context())
        self._sni = host

    def connect(self) -> None:
        raw = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = tls_context().wrap_socket(raw, server_hostname=self._sni)

    def get(self, path: str) -> tuple[int, bytes]:
        self.request("GET", path, headers={"Host": self._sni})
        resp = self.getresponse()
        return resp.status, resp.read()


class Scenario:
    def __init__(self, env: EdgeEnv, a: Nginx, b: Nginx, held: HeldBackend):
        self.env = env
        self.fake = env.coordinator
        self.node = env.node
        self.a, self.b, self.held = a, b, held
        # (time, name, expected statuses of the answer or None for a refused one), oldest first.
        self.answers: list[tuple[float, str, dict | None]] = []

    def answer(self, name: str, services: list[dict] | None, expected: dict | None = None, **raw) -> None:
        self.answers.append((time.time(), name, expected))
        if services is None:
            self.env.set_services([], **raw)
        else:
            self.env.set_services(services)

    def body(self, host: str, path: str = "/", timeout: float = 15.0) -> tuple[int, bytes]:
        status, _, body = https_request(self.node, host, path, timeout=timeout)
        return status, body

    def config_fetches(self):
        return self.fake.requests(CONFIG_PATH)

    def status_posts(self):
        return self.fake.requests(STATUS_PATH)

    def wait_report_after(self, t: float, timeout: float = REPORT_WAIT):
        """Status posts received after t; waits (bounded) until at least one arrived."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            got = [r for r in self.status_posts() if r.time >= t]
            if got or time.monotonic() >= deadline:
                return got
            time.sleep(0.1)


# The first table. Ports of backends that nothing listens on (1, 2) only appear as unhealthy-marked ones.
def table_v1(a: int, b: int, held: int) -> list[dict]:
    unhealthy = [{"ip": "127.0.0.1", "port": 1, "weight": 1, "healthy": False},
                 {"ip": "127.0.0.1", "port": 2, "weight": 1, "healthy": False}]
    return [
        service("a-root", "app.test", a),
        service("b-api", "app.test", b, path="/api"),
        service("b-other", "Other.Test", b),
        service("a-wild", "*.wild.test", a),
        service("held", "held.test", held),
        service("deg-partial", "partial.test", backends=[{"ip": "127.0.0.1", "port": a, "weight": 1,
                                                          "healthy": True}] + unhealthy),
        service("deg-down", "down.test", backends=unhealthy),
        service("deg-mesh", "mesh.test", 80, ip="100.64.0.7", target_peer_id="peer-1"),
        service("err-regex", "regex.test", a, path="[", path_match_type="regex"),
        service("err-port", "port.test", 70000),
        service("err-host", "   ", a),
        service("err-lb", "lb.test", a, load_balance="fastest"),
        service("err-mesh-wait", "meshwait.test", 80, ip="", target_peer_id="peer-1"),
        service("l4-tcp", "tcp.test", 5432, type="tcp", protocol="tcp"),
    ]


EXPECTED_V1 = {
    "a-root": ("active", "Route mounted on ingress edge; awaiting health probe"),
    "b-api": ("active", "Route mounted on ingress edge; awaiting health probe"),
    "b-other": ("active", "Route mounted on ingress edge; awaiting health probe"),
    "a-wild": ("active", "Route mounted on ingress edge; awaiting health probe"),
    "held": ("active", "Route mounted on ingress edge; awaiting health probe"),
    "deg-partial": ("degraded", "Route mounted with 1/3 healthy backends"),
    "deg-down": ("degraded", "Route mounted, but all configured backends are marked unhealthy"),
    "deg-mesh": ("degraded", "Mesh route mounted, but mesh transport is unavailable on this ingress edge"),
    "err-regex": ("error", "invalid regex path matcher"),
    "err-port": ("error", "target_port 70000 is out of range (0-65535)"),
    "err-host": ("error", "public host is empty or invalid"),
    "err-lb": ("error", 'service "err-lb" has invalid load_balance mode "fastest"'),
    "err-mesh-wait": ("error", "mesh route is waiting for target mesh IP resolution"),
    "l4-tcp": ("active", "L4 route registered on ingress edge"),
}

# Ids that only the sync ever reports (never mounted as HTTP routes, so no health cycle probes them).
SYNC_ONLY = {"err-port", "err-host", "err-lb", "err-mesh-wait", "l4-tcp"}


def table_v2(a: int, b: int, held: int) -> list[dict]:
    """The changed table: the root and /api routes of app.test swap backends, other.test and held.test go,
    new.test comes, err-port's reason changes."""
    v1 = {s["id"]: s for s in table_v1(a, b, held)}
    for gone in ("b-other", "held"):
        del v1[gone]
    v1["a-root"] = service("a-root", "app.test", b)
    v1["b-api"] = service("b-api", "app.test", a, path="/api")
    v1["err-port"] = service("err-port", "port.test", 70001)
    v1["new-host"] = service("new-host", "new.test", a)
    return list(v1.values())


EXPECTED_V2 = {k: v for k, v in EXPECTED_V1.items() if k not in ("b-other", "held")}
EXPECTED_V2["err-port"] = ("error", "target_port 70001 is out of range (0-65535)")
EXPECTED_V2["new-host"] = ("active", "Route mounted on ingress edge; awaiting health probe")
MOUNTED_V2 = {"a-root", "b-api", "a-wild", "new-host", "deg-partial", "deg-down", "deg-mesh", "err-regex"}


@pytest.fixture(scope="module")
def scenario(kavren_bin, node_cert, tmp_path_factory):
    d = tmp_path_factory.mktemp("sync")
    held = HeldBackend()
    fake = FakeCoordinator().start()
    fake.expect_token(STATUS_PATH, API_TOKEN)
    try:
        with Nginx(d / "a", locations=locations("backend-a")) as a, \
                Nginx(d / "b", locations=locations("backend-b")) as b, \
                node_starter(kavren_bin, node_cert, d) as start:
            with edge_node(start, table_v1(a.port, b.port, held.port), coordinator=fake) as env:
                s = Scenario(env, a, b, held)
                s.answers.append((0.0, "v1", EXPECTED_V1))
                yield s
    finally:
        held.stop()
        fake.stop()


def sync_reports(s: Scenario) -> list[dict]:
    """One entry per configuration fetch: its time, the answer it got, and the items of the status posts
    that followed it (until the next fetch), restricted to the sync-only ids."""
    fetches = s.config_fetches()
    posts = s.status_posts()
    out = []
    for i, f in enumerate(fetches):
        end = fetches[i + 1].time if i + 1 < len(fetches) else float("inf")
        name, expected = None, None
        for t, n, e in s.answers:
            if t <= f.time:
                name, expected = n, e
        items = {}
        for p in posts:
            if f.time <= p.time < end:
                for item in p.json()["services"]:
                    if item["id"] in SYNC_ONLY:
                        items[item["id"]] = item
        out.append({"time": f.time, "answer": name, "expected": expected, "items": items})
    return out


def parse_time(text: str) -> float:
    m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z$", text)
    assert m, text
    whole = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S"))
    return whole + float(m.group(2) or 0)


# ---- the first table -------------------------------------------------------------------------------------

def test_routes_by_host_and_path(scenario):
    s = scenario
    cases = [
        ("app.test", "/", "backend-a"),
        ("app.test", "/api", "backend-b"),
        ("app.test", "/api/users?x=1", "backend-b"),
        ("app.test", "/apix", "backend-a"),  # a prefix ends at a segment boundary
        ("APP.test:443", "/api/v1", "backend-b"),  # host normalised: case and port
        ("other.test", "/", "backend-b"),
        ("x.wild.test", "/", "backend-a"),
        ("a.b.wild.test", "/deep/path", "backend-a"),
        ("held.test", "/", "held-backend"),
        ("partial.test", "/", "backend-a"),  # the one healthy backend
    ]
    for host, path, want in cases:
        status, body = s.body(host, path)
        assert (status, body) == (200, (want + "\n").encode()), (host, path)
    # Unrouted: hosts the table lacks, a wildcard's bare domain, services that were refused. (The L4 route
    # tcp.test is relayed raw to its target, not answered over HTTP.)
    for host in ("unknown.test", "wild.test", "port.test", "lb.test", "meshwait.test"):
        status, body = s.body(host)
        assert (status, body) == (404, b""), host


def test_first_report_has_every_status_with_its_message(scenario):
    s = scenario
    fetches = s.config_fetches()
    assert fetches and fetches[0].answered_status == 200
    posts = s.wait_report_after(fetches[0].time)
    assert posts, "no status report after the first sync"
    first = posts[0]
    assert first.headers.get("content-type", "").startswith("application/json")
    items = first.json()["services"]
    got = {i["id"]: (i["status"], i["status_message"]) for i in items}
    assert got == EXPECTED_V1
    assert len(items) == len(got), "one item per service id"
    # One time for the whole report, RFC 3339 in UTC with trailing zeros of the fraction dropped.
    checked = {i["status_checked"] for i in items}
    assert len(checked) == 1, checked
    (stamp,) = checked
    assert RFC3339_UTC.match(stamp), stamp
    assert abs(parse_time(stamp) - first.time) < 5
    assert s.fake.token_violations() == []


# ---- a changed table -------------------------------------------------------------------------------------

def test_changed_table_swaps_without_dropping_an_in_flight_request(scenario):
    s = scenario
    result: dict = {}

    def held_request():
        try:
            result["answer"] = s.body("held.test", "/hold", timeout=HOLD_BOUND + 5)
        except Exception as e:  # reported by the assertion below
            result["error"] = repr(e)

    t = threading.Thread(target=held_request, daemon=True)
    t.start()
    arrived = s.held.arrived.wait(10)
    # A client connection kept open across the swap must see the new table on its next request.
    kept = KeptConnection(s.node, "app.test")
    before = kept.get("/")
    # The later steps need the second table whatever happens here.
    s.answer("v2", table_v2(s.a.port, s.b.port, s.held.port), EXPECTED_V2)
    s.env.wait_synced()
    try:
        assert arrived, ("the held request did not reach its backend", result)
        assert t.is_alive(), "the held request ended before the swap"
        # The new table serves while the old request is still open.
        cases = [
            ("app.test", "/", 200, b"backend-b\n"),
            ("app.test", "/api/x", 200, b"backend-a\n"),
            ("new.test", "/", 200, b"backend-a\n"),
            ("other.test", "/", 404, b""),
            ("held.test", "/", 404, b""),
        ]
        for host, path, status, body in cases:
            assert s.body(host, path) == (status, body), (host, path)
        assert (before, kept.get("/")) == ((200, b"backend-a\n"), (200, b"backend-b\n"))
    finally:
        s.held.release.set()
        kept.close()
    t.join(HOLD_BOUND)
    assert not t.is_alive()
    assert result.get("answer") == (200, b"held-done\n"), result
    removed = log_line(s.node, "routes_removed", timeout=5)
    assert (removed["exact_routes_removed"], removed["wildcard_routes_removed"]) == (2, 0), removed
    assert sorted(removed["routes"]) == ["held.test", "other.test"], removed


def test_unchanged_statuses_are_reported_again_only_after_20s(scenario):
    """A changed status is reported by the sync that sees it; an unchanged one is held back while its last
    report is less than 20 s old and reported again by the first sync 20 s or more after it."""
    s = scenario
    # One more sync of the unchanged second table, 20 s after the first report.
    s.env.wait_synced()
    s.wait_report_after(s.config_fetches()[-1].time)
    time.sleep(1.0)  # a late post of the same sync still lands in its window
    syncs = [r for r in sync_reports(s) if r["expected"] is not None]
    last: dict[str, tuple[float, str, str]] = {}
    held_back = repeated = changed = 0
    for r in syncs:
        for id_ in sorted(SYNC_ONLY):
            want = r["expected"][id_]
            item = r["items"].get(id_)
            prev = last.get(id_)
            if item is not None:
                assert (item["status"], item["status_message"]) == want, (r["answer"], item)
                at = parse_time(item["status_checked"])
                if prev is not None and prev[1:] == want:
                    assert at - prev[0] >= REPEAT_WINDOW, (id_, "repeated within the window", at - prev[0])
                    repeated += 1
                elif prev is not None:
                    changed += 1
                last[id_] = (at, *want)
                continue
            assert prev is not None, (id_, "never reported", r["answer"])
            assert prev[1:] == want, (id_, "a changed status was not reported", r["answer"])
            # The fetch is a little before the node's own time of the sync, so this errs on the lenient side.
            assert r["time"] - prev[0] < REPEAT_WINDOW, (id_, "not reported again after 20 s", r["answer"])
            held_back += 1
    assert changed >= 1, "the changed reason of err-port was never reported"
    assert held_back >= 1 and repeated >= 1, (held_back, repeated, syncs)
    assert s.fake.token_violations() == []


# ---- refused answers -------------------------------------------------------------------------------------

V2_ROUTES = [("app.test", "/", b"backend-b\n"), ("app.test", "/api", b"backend-a\n"),
             ("new.test", "/", b"backend-a\n"), ("x.wild.test", "/", b"backend-a\n")]


# A table without the app.test routes plus one service whose port is text: applied in part, app.test would
# stop routing; the whole answer must be refused instead.
NOT_FITTING = {"updated_at": "2026-01-02T03:04:05Z", "services": [
    service("new-host", "new.test", 8080), service("bad", "bad.test", 8080) | {"target_port": "8080"}]}


@pytest.mark.parametrize("name,raw,error", [
    ("status 500", {"status": 500, "body": {"error": "boom"}}, "status 500"),
    ("malformed JSON", {"status": 200, "body": '{"services": [ {"id": "a-root", '}, None),
    ("field that does not fit", {"status": 200, "body": NOT_FITTING}, "target_port"),
], ids=["500", "malformed", "not-fitting"])
def test_refused_answer_keeps_the_table(scenario, name, raw, error):
    s = scenario
    s.answer(name, None, None, **raw)
    s.env.wait_synced()
    line = s.node.wait_for_line("ingress_sync_error", timeout=10)
    if error == "status 500":
        assert line["error"] == error
    elif error is not None:
        assert error in line["error"], line
    else:
        assert line["error"] and not line["error"].startswith("status"), line
    for host, path, body in V2_ROUTES:
        assert s.body(host, path) == (200, body), (name, host, path)
    assert s.body("other.test") == (404, b"")
    # A refused answer reports nothing: no sync-only id in any post after the fetch.
    fetch = s.config_fetches()[-1]
    time.sleep(1.0)
    for p in s.status_posts():
        if p.time >= fetch.time:
            assert not {i["id"] for i in p.json()["services"]} & SYNC_ONLY, (name, p.body)


# ---- shutdown --------------------------------------------------------------------------------------------

def test_shutdown_reports_every_mounted_route_in_maintenance(scenario):
    s = scenario
    before = time.time()
    result = s.node.stop()
    assert result.returncode == 0, result.stderr[-4000:]
    assert sanitizer_report(result.stderr) == ""
    posts = [p for p in s.status_posts() if p.time >= before]
    maintenance = [p for p in posts if any(i["status"] == "maintenance" for i in p.json()["services"])]
    assert len(maintenance) == 1, [p.body for p in posts]
    items = maintenance[0].json()["services"]
    assert {i["id"] for i in items} == MOUNTED_V2
    assert {(i["status"], i["status_message"]) for i in items} == {
        ("maintenance", "planned restart: ingress graceful shutdown")}
    pushed = [json.loads(line) for line in result.stdout.splitlines()
              if '"ingress_maintenance_status_pushed"' in line]
    assert len(pushed) == 1 and pushed[0]["targets"] == len(MOUNTED_V2), pushed
