"""One node with every subsystem on, for minutes, under steady traffic: what weeks of production do to the
timers, locks, descriptors and memory of a node, squeezed into a few minutes by shortening its periods.

The module runs in a network namespace of its own (support/acme_env.py's `netns`): pebble validates on the
node's port 443 there, and the node's firewall mode "nftables" writes that namespace's table. The node runs in
a mount namespace where /etc/fail2ban is a scratch copy (support/fail2ban_home.py). The clients send from
198.51.100.0/24 on the namespace's loopback, one address each: neither loopback nor on any allowlist, so the
WAF and the per-client rate limiter see them as the public.

What the node does meanwhile:
- ACME against pebble with certificates of two minutes: the warm-up and the handshakes renew each of them
  within the run, and every sample checks the certificate it is served against pebble's root (an expired one
  fails the sample).
- Heartbeats (every 30 s) whose answers alternate: "token expired", so that the node rotates its token, and a
  renewed mesh certificate with under 6 h left, so that the next beat asks for renewal again.
- The peer list names a mesh_fake peer that carries the mesh route; a second mesh_fake is the relay the node
  falls back to while its peer list is empty after each identity change.
- Coordinator firewall rules polled every 2 s and WAF rules pulled every 30 s, each changed once.
- Routes added and removed at every configuration fetch (every 10 s).
- Traffic: HTTP/1.1 keep-alive, HTTP/2, a WebSocket session and a relayed L4 session, one connection each
  for the whole run.

Every second it samples /healthz, a route and the mesh route, the time since each periodic task's last call
at the fakes, and the node's open descriptors and RSS. At the end: the answer times, the count of each task
against its period, the growth of descriptors and RSS after the warm-up, the traffic, and a SIGTERM that ends
the node within its budget with every shutdown phase logged. The table of the samples is printed whatever the
outcome; every fault found is listed with its evidence.
"""
from __future__ import annotations

import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field
from datetime import timedelta
from pathlib import Path
from typing import Optional

from conftest import Node, end_nodes, node_env
from support.acme_env import Pebble, netns, reports, rss_kib  # noqa: F401 (netns: the module's namespace)
from support.echo_backend import EchoBackend
from support.edge_env import service
from support.fail2ban_home import Fail2banHome
from support.fake_coordinator import (FIREWALL_SYNC_PATH, HEARTBEAT_PATH, ROTATE_PATH, WAF_RULES_PATH,
                                      FakeCoordinator)
from support.mesh_fake import MeshCA, MeshFake, peer_status, write_node_identity
from support.nginx import Nginx
from support.soak import Endpoint, H1Traffic, H2Traffic, L4Traffic, Task, WSTraffic, fetch, open_fds
from support.ws_backend import WSBackend

API_TOKEN = "soak-api-token"
CONFIG_PATH = "/v1/ingress/config"
PEERS_PATH = "/v1/peers"
RELAYS_PATH = "/v1/relays"
REPORT_PATH = "/v1/ingress/certificates/report"

NET = "198.51.100"
NODE_IP = f"{NET}.1"
# One source address per client: each stays well under the per-client rate limit of 100 requests a minute.
SOURCES = {"healthz": f"{NET}.2", "h1": f"{NET}.3", "h2": f"{NET}.4", "ws": f"{NET}.5", "l4": f"{NET}.6",
           "churn": f"{NET}.7", "route": f"{NET}.8", "mesh": f"{NET}.9", "waf1": f"{NET}.66", "waf2": f"{NET}.67"}

ACME_DOMAIN = "soak.test"  # the configured ACME domain, warmed without a route; /healthz is asked under it
WEB, MESH, WS, TCP = "web.soak.test", "mesh.soak.test", "ws.soak.test", "tcp.soak.test"
CHURN = [f"churn-{i}.soak.test" for i in range(4)]
PEER_ID, PEER_IP = "peer-soak", "100.64.0.9"
NODE_MESH_IP = "100.64.0.7"

CERT_VALIDITY = 120  # seconds: renewal falls due after two thirds of it, less a jitter of up to a tenth
WARMUP = 30.0  # seconds of sampling before the descriptor and RSS baselines are taken
MEASURED = 150.0  # seconds of sampling after the warm-up, over which the periodic tasks are counted
ANSWER_BOUND = 1.0  # seconds for /healthz and a route: connect, TLS handshake and the whole answer
# A loaded 2-core machine stalls a process now and then for longer than the bound: that many slow samples
# are let through; a hang makes every sample slow.
SLOW_SAMPLES_ALLOWED = 0.03
SAMPLE_TIMEOUT = 5.0  # seconds a sample waits for one answer; one that takes longer failed
# After this long without a good /healthz answer the sampling stops early (a node that hangs does not get
# better); the other checks still run and the table is printed.
GIVE_UP_AFTER = 30.0
FD_GROWTH = 32  # descriptors the node may hold beyond its post-warm-up count (a pooled connection or two)
# RSS growth allowed after the warm-up: a healthy node of this build settles some 25 MiB above its post-warm-up
# RSS within five minutes and stays there (caches filling up, the sanitizer's records).
RSS_GROWTH_MIB = 64
# The HTTP drain has 30 s; the other phases and the clean-ups (with the leak check at exit) take seconds.
SHUTDOWN_BUDGET = 45.0
SHUTDOWN_LINES = ["graceful_shutdown_started", "graceful_shutdown_phase1", "graceful_shutdown_phase2",
                  "graceful_shutdown_phase3", "graceful_shutdown_phase4", "graceful_shutdown_phase5",
                  "graceful_shutdown_phase6", "graceful_shutdown_complete"]

TASKS = [Task("configuration fetch", CONFIG_PATH, "GET", 10.0), Task("peer fetch", PEERS_PATH, "GET", 5.0),
         Task("heartbeat", HEARTBEAT_PATH, "POST", 30.0),
         Task("firewall rule poll", FIREWALL_SYNC_PATH, "GET", 2.0), Task("WAF rule sync", WAF_RULES_PATH, "GET", 30.0)]

OK_LOCATION = r"""location = / { default_type text/plain; return 200 "ok\n"; }"""
# (rules, updated_at, what `nft list` then shows); the second set replaces the first during the run.
FIREWALL_RULES = [
    ([{"id": "fw-1", "direction": "in", "action": "deny", "protocol": "tcp", "ports": "8081", "enabled": True}],
     "2026-03-01T10:00:00Z", "tcp dport 8081 drop"),
    ([{"id": "fw-2", "direction": "in", "action": "deny", "protocol": "udp", "ports": "5353", "enabled": True}],
     "2026-03-01T10:05:00Z", "udp dport 5353 drop"),
]
FIREWALL_CHANGE_AT = WARMUP + 30  # seconds into the sampling
# A managed rule each; the second joins the first during the run. Each is probed once, from an address of its
# own (a refused client may be banned).
WAF_RULES = [{"id": f"soak-{n}", "name": f"soak probe {n}", "pattern": f"soakprobe{n}", "category": "custom",
              "action": "block", "severity": 5, "enabled": True, "priority": 1} for n in (1, 2)]
WAF_CHANGE_AT = WARMUP + 20
BEATS_SCRIPTED = 12  # heartbeat answers queued; a run has about six beats


def rfc3339(t: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def which(*tools):
    for tool in tools:
        assert shutil.which(tool), f"{tool} is not installed (scripts/bootstrap installs it)"


class World:
    """Everything the node talks to, in the module's namespace."""

    def __init__(self, directory: Path, kavren_bin: str):
        self.dir = directory
        self.kavren_bin = kavren_bin
        self._stoppers = []
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        d = self.dir
        subprocess.run(["ip", "addr", "add", f"{NODE_IP}/24", "dev", "lo"], check=True, timeout=20)
        self.pebble = self._keep(Pebble(d / "pebble", "--validity", str(CERT_VALIDITY)))
        self.nginx = self._keep(Nginx(str(d / "nginx"), locations=OK_LOCATION).start())
        # With HTTP/2 on, the node speaks cleartext HTTP/2 to mesh backends.
        self.nginx_h2c = self._keep(Nginx(str(d / "nginx-h2c"), locations=OK_LOCATION, http2=True).start())
        self.ws = self._keep(WSBackend().start())
        self.echo = self._keep(EchoBackend())

        self.ca = MeshCA(str(d / "mesh-ca"))
        # Under the 6 h threshold, so that every beat asks for a renewal; each renewed leaf ends a minute after
        # the one before it, as a renewal is taken only when it ends later than the certificate in use.
        under_threshold = timedelta(hours=5, minutes=50)
        self.node_leaf = self.ca.leaf("node", f"IP:{NODE_MESH_IP}", under_threshold)
        self.renewed = [self.ca.leaf(f"node-renewed-{i}", f"IP:{NODE_MESH_IP}",
                                     under_threshold + timedelta(minutes=i + 1))
                        for i in range(BEATS_SCRIPTED // 2)]
        splice = f"--service=mesh=0x00:splice:127.0.0.1:{self.nginx_h2c.port}"
        self.peer = self._keep(MeshFake(self.ca, self.ca.leaf("peer", f"IP:{PEER_IP}"),
                                        ["--mode=peer", splice]).start())
        # The relay accepts a forward to the peer and serves the route's bridge itself.
        self.relay = self._keep(MeshFake(self.ca, self.ca.leaf("relay", "DNS:KAVREN"),
                                         ["--mode=relay", "--relay-answer=refuse:unexpected target",
                                          f"--relay-target={PEER_ID}=ok", splice]).start())

        self.fake = self._keep(FakeCoordinator().start())
        for path in (CONFIG_PATH, REPORT_PATH, FIREWALL_SYNC_PATH, WAF_RULES_PATH):
            self.fake.expect_token(path, API_TOKEN)
        self.fake.set_answer(PEERS_PATH, body=[peer_status(PEER_ID, PEER_IP, [self.peer.address])])
        self.fake.set_answer(RELAYS_PATH, body=[{"id": "relay-1", "public_addr": self.relay.address}])
        self.set_firewall_rules(0)
        self.fake.set_waf_rules(WAF_RULES[:1])
        self._script_heartbeats()
        self.set_routes(0)
        self.f2b = self._keep(Fail2banHome(d))

    def _keep(self, thing):
        self._stoppers.append(thing.stop)
        return thing

    def _script_heartbeats(self):
        """Odd beats: token expired, and the rotation hands out the next token; even beats: a renewed mesh
        certificate."""
        ca_pem = Path(self.ca.cert).read_text()
        self.tokens = [f"soak-node-token-{i}" for i in range(BEATS_SCRIPTED // 2 + 1)]
        for i, (cert, key) in enumerate(self.renewed):
            self.fake.expire_node_token()
            self.fake.set_answer(ROTATE_PATH, body={"token": self.tokens[i + 1]}, method="POST", times=1,
                                 replace=False)
            self.fake.answer_heartbeat({"mesh_cert": Path(cert).read_text(), "mesh_key": Path(key).read_text(),
                                        "mesh_ca_cert": ca_pem})

    def services(self, step: int) -> list[dict]:
        """The route table of churn step: the fixed routes, and the churn routes of this step and the last;
        so each step adds one and removes the one of two steps ago."""
        fixed = [service("web", WEB, self.nginx.port), service("ws", WS, self.ws.port),
                 service("mesh", MESH, 80, ip=PEER_IP, target_peer_id=PEER_ID),
                 service("tcp", TCP, self.echo.port, type="tcp", protocol="tcp")]
        return fixed + [service(f"churn-{s % len(CHURN)}", CHURN[s % len(CHURN)], self.nginx.port)
                        for s in (step - 1, step) if s >= 0]

    def set_routes(self, step: int):
        self.fake.set_answer(CONFIG_PATH, body={"updated_at": rfc3339(time.time()), "services": self.services(step)})

    def set_firewall_rules(self, which_set: int):
        rules, updated_at, _ = FIREWALL_RULES[which_set]
        self.fake.set_firewall_rules(rules, updated_at=updated_at)

    def start_node(self) -> Node:
        identity = write_node_identity(str(self.dir / "identity.json"), self.ca, self.node_leaf, node_id="node-soak",
                                       mesh_ip=NODE_MESH_IP, token=self.tokens[0])
        env = {
            "KAVREN_INGRESS_LISTEN": "0.0.0.0:443",
            "KAVREN_INGRESS_COORDINATOR_URL": self.fake.url,
            "KAVREN_INGRESS_API_TOKEN": API_TOKEN,
            "KAVREN_INGRESS_INSECURE_HTTP": "true",
            "KAVREN_INGRESS_IDENTITY": identity,
            "KAVREN_INGRESS_ACME_DOMAINS": ACME_DOMAIN,
            "KAVREN_INGRESS_ACME_EMAIL": "ops@soak.test",
            "KAVREN_INGRESS_ACME_CACHE": str(self.dir / "acme-cache"),
            "KAVREN_INGRESS_ACME_DIRECTORY_URL": self.pebble.info["directory"],
            "KAVREN_INGRESS_ACME_CA_BUNDLE": self.pebble.info["ca"],
            # A pass every second and each host at most every 2 s: a renewal that falls due is seen at once.
            "KAVREN_INGRESS_ACME_TEST_WARMUP_PERIOD": "1s",
            "KAVREN_INGRESS_ACME_TEST_WARMUP_GAP": "2s",
            "KAVREN_INGRESS_FIREWALL_MODE": "nftables",
            "KAVREN_INGRESS_FIREWALL_POLL": "2s",
            "KAVREN_INGRESS_FIREWALL_STATE_DIR": str(self.dir / "fw-state"),
            "PATH": f"{self.f2b.bin}:{os.environ['PATH']}",
            # A quarantine of 16 MiB (the sanitizer's default is 256): the RSS after the warm-up is then the
            # node's own memory, not the quarantine filling up over the whole run.
            "ASAN_OPTIONS": ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16") if o),
        }
        argv = self.f2b.private_etc([self.kavren_bin])
        return Node(argv[0], argv[1:], node_env(env, home=self.dir), self.dir)

    def endpoint(self, client: str) -> Endpoint:
        return Endpoint(NODE_IP, 443, SOURCES[client], self.pebble.root)

    def stop(self):
        for stop in reversed(self._stoppers):
            try:
                stop()
            except Exception:  # noqa: BLE001 - the others still stop
                pass


class NodeLog:
    """The node's JSON lines as they come (what its reader thread has queued is taken first), parsed once."""

    def __init__(self, node: Node):
        self.node = node
        self._parsed: list[dict] = []
        self._upto = 0

    def lines(self) -> list[dict]:
        node = self.node
        while not node._lines.empty():
            line = node._lines.get_nowait()
            if line is None:
                node._lines.put(None)  # the end marker stays for Node.stop
                break
            node._seen.append(line)
        self._parsed += [json.loads(text) for text in node._seen[self._upto:] if text.startswith("{")]
        self._upto = len(node._seen)
        return self._parsed

    def has(self, msg: str, **fields) -> bool:
        return any(l["msg"] == msg and all(l.get(k) == v for k, v in fields.items()) for l in self.lines())


def wait_until(what, check, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while not (got := check()):
        assert time.monotonic() < deadline, f"timed out after {timeout}s waiting for {what}"
        time.sleep(step)
    return got


def answers(ep: Endpoint, host: str, status: int, body: Optional[bytes] = None) -> bool:
    try:
        got = fetch(ep, host, "/", timeout=SAMPLE_TIMEOUT)
    except OSError:
        return False
    return got.status == status and (body is None or got.body == body)


class Churn(threading.Thread):
    """Changes the route table at every configuration fetch, and checks that the node serves each table it
    fetched: the route it added answers from its backend, the one it removed answers 404."""

    PROBE_WAIT = 30.0  # a new host may need its first certificate before it answers

    def __init__(self, world: World):
        super().__init__(name="churn", daemon=True)
        self.world = world
        self.steps = 0
        self.problems: list[str] = []
        self._stop_event = threading.Event()

    def run(self):
        fake, ep = self.world.fake, self.world.endpoint("churn")
        step = 0
        while not self._stop_event.is_set():
            step += 1
            seen = len(fake.requests(CONFIG_PATH))
            self.world.set_routes(step)
            try:
                fake.wait_for_requests(CONFIG_PATH, seen + 1, timeout=40)
            except TimeoutError as e:
                self.problems.append(f"route churn, step {step}: {e}")
                return
            deadline = time.monotonic() + self.PROBE_WAIT
            for host, status, body in ((CHURN[step % len(CHURN)], 200, b"ok\n"),
                                       (CHURN[(step - 2) % len(CHURN)], 404, None)):
                if step < 2 and status == 404:
                    continue
                while not self._stop_event.is_set() and not answers(ep, host, status, body):
                    if time.monotonic() > deadline:
                        self.problems.append(f"route churn, step {step}: {host} does not answer {status} "
                                             f"{self.PROBE_WAIT:.0f} s after the fetch")
                        return
                    time.sleep(0.5)
            self.steps = step

    def stop(self):
        self._stop_event.set()
        self.join(60)


@dataclass
class Sample:
    t: float  # wall clock, as the fake records its requests
    seconds: dict[str, Optional[float]] = field(default_factory=dict)  # healthz, route, mesh: None failed
    errors: list[str] = field(default_factory=list)
    serial: str = ""  # of the certificate served for the ACME domain
    fds: int = 0
    rss_kib: int = 0
    ages: dict[str, float] = field(default_factory=dict)  # task -> seconds since its last call

    def slow(self, name: str) -> bool:
        v = self.seconds.get(name)
        return v is None or v > ANSWER_BOUND


PROBES = (("healthz", ACME_DOMAIN, "/healthz", b"ok"), ("route", WEB, "/", b"ok\n"), ("mesh", MESH, "/", b"ok\n"))


class Soak:
    """The run: traffic, churn and the changes of rules, sampled every second; then the stop signal."""

    def __init__(self, world: World, node: Node, started: float):
        self.world, self.node, self.node_started = world, node, started
        self.pid = node.proc.pid
        self.log = NodeLog(node)
        self.traffic = [H1Traffic(world.endpoint("h1"), WEB, "/", b"ok\n", period=1.0),
                        H2Traffic(world.endpoint("h2"), WEB, "/", b"ok\n", period=1.0),
                        WSTraffic(world.endpoint("ws"), WS, "/chat"),
                        L4Traffic(world.endpoint("l4"), TCP)]
        self.churn = Churn(world)
        self.pool = concurrent.futures.ThreadPoolExecutor(len(PROBES), thread_name_prefix="sample")
        self.samples: list[Sample] = []
        self.waf: dict[str, object] = {}
        self.firewall = ""
        self.window = (0.0, 0.0)
        self.sampling_ended = 0.0
        self.stop_index = 0  # node lines before the stop signal
        self.shutdown_secs: Optional[float] = None
        self.returncode: Optional[int] = None

    # ---- the run ----
    def run(self):
        for t in self.traffic:
            t.start()
        self.churn.start()
        start_mono, start = time.monotonic(), time.time()
        self.window = (start + WARMUP, start + WARMUP + MEASURED)
        last_good = start_mono
        waf_changed = False
        i = 0
        while (elapsed := time.monotonic() - start_mono) < WARMUP + MEASURED:
            s = self.sample()
            self.samples.append(s)
            if not s.slow("healthz"):
                last_good = time.monotonic()
            if time.monotonic() - last_good > GIVE_UP_AFTER or not self.node.alive():
                break
            # Each rule is probed once the node has logged that it installed it.
            if "first rule" not in self.waf and self.log.has("waf_remote_rules_synced", managed_rule_count=1):
                self.waf["first rule"] = waf_refuses(self.world, "waf1", WAF_RULES[0]["pattern"])
            if not waf_changed and elapsed > WAF_CHANGE_AT:
                self.world.fake.set_waf_rules(WAF_RULES)
                waf_changed = True
            if waf_changed and "second rule" not in self.waf and \
                    self.log.has("waf_remote_rules_synced", managed_rule_count=2):
                self.waf["second rule"] = waf_refuses(self.world, "waf2", WAF_RULES[1]["pattern"])
            if not self.firewall and elapsed > FIREWALL_CHANGE_AT:
                self.world.set_firewall_rules(1)
                self.firewall = "changed"
            i += 1
            time.sleep(max(0.0, start_mono + i - time.monotonic()))
        self.sampling_ended = time.time()
        self.churn.stop()
        if self.firewall:
            self.firewall = nft_table()

    def sample(self) -> Sample:
        """The probes run side by side, so that a node that answers none still gets a sample a few seconds."""
        s = Sample(t=time.time())
        futures = [(p, self.pool.submit(fetch, self.world.endpoint(p[0]), p[1], p[2], SAMPLE_TIMEOUT))
                   for p in PROBES]
        for (name, _, _, want), future in futures:
            try:
                got = future.result()
            except OSError as e:  # ssl.SSLError (an expired certificate too) and timeouts are OSErrors
                s.seconds[name] = None
                s.errors.append(f"{name}: {type(e).__name__}: {e}")
                continue
            if got.status == 200 and got.body == want:
                s.seconds[name] = got.seconds
            else:
                s.seconds[name] = None
                s.errors.append(f"{name}: {got.status} {got.body[:100]!r}")
            if name == "healthz":
                s.serial = got.serial
        try:
            s.fds, s.rss_kib = open_fds(self.pid), rss_kib(self.pid)
        except (OSError, AssertionError):
            pass
        for task in TASKS:
            times = task.times(self.world.fake)
            s.ages[task.name] = s.t - (times[-1] if times else self.node_started)
        return s

    def stop_node(self):
        """SIGTERM with the WebSocket and L4 sessions still open (the HTTP clients end first, so that their
        record holds only answers of the running node)."""
        for t in self.traffic[:2]:
            t.stop()
        self.stop_index = len(self.log.lines())
        sent = time.monotonic()
        if self.node.alive():
            self.node.proc.send_signal(signal.SIGTERM)
        try:
            self.returncode = self.node.proc.wait(timeout=SHUTDOWN_BUDGET)
            self.shutdown_secs = time.monotonic() - sent
            self.node._reader.join(10)  # every line the node wrote is read
        except subprocess.TimeoutExpired:
            pass
        for t in self.traffic[2:]:
            t.stop()

    def end(self):
        self.pool.shutdown()
        self.churn.stop()
        for t in self.traffic:
            t.stop()

    # ---- what it found ----
    def measured(self) -> list[Sample]:
        return [s for s in self.samples if self.window[0] <= s.t and s.fds]

    def counted_window(self) -> tuple[float, float]:
        return self.window[0], min(self.window[1], self.sampling_ended)

    def counts(self) -> dict[str, tuple[int, float]]:
        """Per task: calls within the counted window, and the longest gap between two of them."""
        lo, hi = self.counted_window()
        out = {}
        for task in TASKS:
            times = [t for t in task.times(self.world.fake) if lo <= t <= hi]
            out[task.name] = (len(times), max((b - a for a, b in zip(times, times[1:])), default=hi - lo))
        return out

    def served_serials(self) -> list[str]:
        serials: list[str] = []
        for s in self.samples:
            if s.serial and (not serials or serials[-1] != s.serial):
                serials.append(s.serial)
        return serials

    def table(self) -> str:
        lo, hi = self.counted_window()
        measured = self.measured()
        first = measured[0] if measured else Sample(0)
        last = measured[-1] if measured else first
        msgs = [l["msg"] for l in self.log.lines()]
        rows = ["", "==== soak: samples " + "=" * 59,
                f"{len(self.samples)} samples, one a second: {WARMUP:.0f} s of warm-up, then {hi - lo:.0f} s "
                f"counted (of {MEASURED:.0f} s planned)"]
        for name, *_ in PROBES:
            got = sorted(v for s in self.samples if (v := s.seconds.get(name)) is not None)
            rows.append(f"{name:8} longest {got[-1] if got else float('nan'):6.3f} s, median "
                        f"{got[len(got) // 2] if got else float('nan'):6.3f} s, over {ANSWER_BOUND:.0f} s: "
                        f"{sum(v > ANSWER_BOUND for v in got)}, failed: {len(self.samples) - len(got)}")
        rows.append(f"{'task':20} {'period':>6} {'count':>6} {'expected':>9} {'allowed':>8} {'longest gap':>12}")
        for task in TASKS:
            count, gap = self.counts()[task.name]
            a, b = task.allowed(hi - lo)
            rows.append(f"{task.name:20} {task.period:5.0f}s {count:6d} {(hi - lo) / task.period:9.1f} "
                        f"{f'{a}..{b}':>8} {gap:11.1f}s")
        rows.append(f"descriptors: {first.fds} after the warm-up, {last.fds} at the end, "
                    f"most {max((s.fds for s in measured), default=0)} (allowed: +{FD_GROWTH})")
        rows.append(f"RSS MiB: {first.rss_kib / 1024:.0f} after the warm-up, {last.rss_kib / 1024:.0f} at the end, "
                    f"most {max((s.rss_kib for s in measured), default=0) / 1024:.0f} (allowed: +{RSS_GROWTH_MIB}); "
                    f"every 15 s: {' '.join(f'{s.rss_kib / 1024:.0f}' for s in measured[::15])}")
        for t in self.traffic:
            before = [what for at, what in t.failures if at < self.sampling_ended]
            rows.append(f"{t.name:11} {t.ok:4d} answers, longest {t.longest:.3f} s, failures {len(before)}"
                        + (f" (first: {before[0]})" if before else "")
                        + (f"; ended by the shutdown: {t.ended}" if t.ended and not before else ""))
        rows += [f"ACME: {self.world.pebble.orders()} orders at pebble; certificates served for {ACME_DOMAIN}: "
                 f"{len(self.served_serials())}",
                 f"heartbeats: {msgs.count('node_token_auto_rotated')} token rotations, "
                 f"{msgs.count('ingress_cert_renewed')} mesh certificate renewals",
                 f"route churn: {self.churn.steps} steps checked; WAF probes: {self.waf}; "
                 f"firewall rules in the table: {'second set' if FIREWALL_RULES[1][2] in self.firewall else 'no'}",
                 f"SIGTERM to exit: {self.shutdown_secs:.1f} s (budget {SHUTDOWN_BUDGET:.0f} s)"
                 if self.shutdown_secs is not None else f"SIGTERM to exit: not within {SHUTDOWN_BUDGET:.0f} s",
                 "=" * 78]
        return "\n".join(rows)

    def problems(self) -> list[str]:
        out = []
        lo, hi = self.counted_window()
        n = len(self.samples)
        for name in ("healthz", "route"):
            failed = [(rfc3339(s.t), [e for e in s.errors if e.startswith(name)]) for s in self.samples
                      if s.seconds.get(name) is None]
            slow = [(rfc3339(s.t), round(s.seconds[name], 3)) for s in self.samples
                    if s.seconds.get(name) is not None and s.seconds[name] > ANSWER_BOUND]
            if failed:
                out.append(f"{name}: no answer within {SAMPLE_TIMEOUT:.0f} s in {len(failed)} of {n} samples; "
                           f"first: {failed[:3]}")
            if len(slow) > n * SLOW_SAMPLES_ALLOWED:
                out.append(f"{name}: {len(slow)} of {n} answers slower than {ANSWER_BOUND:.0f} s; first: {slow[:5]}")
        if self.sampling_ended < self.window[1] - 2:
            out.append(f"sampling stopped {self.window[1] - self.sampling_ended:.0f} s early: no good /healthz "
                       f"answer for {GIVE_UP_AFTER:.0f} s, or the node ended")
        failed = [(rfc3339(s.t), [e for e in s.errors if e.startswith("mesh")]) for s in self.samples
                  if s.seconds.get("mesh") is None]
        if failed:
            out.append(f"mesh route: no answer in {len(failed)} of {n} samples; first: {failed[:3]}")
        for task in TASKS:
            a, b = task.allowed(hi - lo)
            count, _ = self.counts()[task.name]
            if not a <= count <= b:
                out.append(f"{task.name}: {count} calls in {hi - lo:.0f} s, allowed {a}..{b}")
            late = [(rfc3339(s.t), round(s.ages[task.name])) for s in self.samples
                    if s.ages[task.name] > task.longest_gap_allowed()]
            if late:
                out.append(f"{task.name}: no call for over {task.longest_gap_allowed():.0f} s, at {late[:1]}")
        measured = self.measured()
        if measured:
            first = measured[0]
            most_fds, most_rss = max(s.fds for s in measured), max(s.rss_kib for s in measured)
            if most_fds > first.fds + FD_GROWTH:
                out.append(f"descriptors grew from {first.fds} to {most_fds}")
            if most_rss > first.rss_kib + RSS_GROWTH_MIB * 1024:
                out.append(f"RSS grew from {first.rss_kib // 1024} MiB to {most_rss // 1024} MiB")
        for t in self.traffic:
            failures = [(rfc3339(at), what) for at, what in t.failures if at < self.sampling_ended]
            if failures:
                out.append(f"{t.name}: {failures[:3]}")
            if t.ok < (self.sampling_ended - self.window[0] + WARMUP) / t.period / 2:
                out.append(f"{t.name}: only {t.ok} answers")
        out += self.churn.problems
        if self.churn.steps < 3:
            out.append(f"route churn: only {self.churn.steps} steps checked")
        if len(self.served_serials()) < 2:
            out.append(f"{ACME_DOMAIN}: the same certificate served throughout ({self.served_serials()}), "
                       f"none renewed")
        out += self.heartbeat_problems()
        for what in ("first rule", "second rule"):
            if self.waf.get(what) is not True:
                out.append(f"WAF {what} from the coordinator not enforced: {self.waf.get(what)}")
        if FIREWALL_RULES[1][2] not in self.firewall or FIREWALL_RULES[0][2] in self.firewall:
            held = {rule: rule in self.firewall for _, _, rule in FIREWALL_RULES}
            out.append(f"the table does not hold the coordinator's second firewall rule set alone: {held}")
        out += [f"token check at the fake coordinator: {v}" for v in self.world.fake.token_violations()]
        lines = self.log.lines()
        errors = [l for l in lines[:self.stop_index] if l.get("level") in ("error", "fatal")]
        if errors:
            out.append(f"{len(errors)} error lines before the stop signal; first: {errors[:3]}")
        out += self.shutdown_problems(lines[self.stop_index:])
        return out

    def heartbeat_problems(self) -> list[str]:
        """At least two rotations and two renewals; every beat and rotation call with the token in force."""
        out = []
        msgs = [l["msg"] for l in self.log.lines()]
        for msg in ("node_token_auto_rotated", "ingress_cert_renewed"):
            if msgs.count(msg) < 2:
                out.append(f"heartbeats: {msgs.count(msg)} {msg!r} lines, want two or more")
        calls = sorted(self.world.fake.requests(HEARTBEAT_PATH, "POST") + self.world.fake.requests(ROTATE_PATH, "POST"),
                       key=lambda r: r.time)
        current = 0
        for r in calls:
            if r.bearer() != self.world.tokens[current]:
                out.append(f"{r.path} at {rfc3339(r.time)} without the token in force (rotation {current})")
            if r.path == ROTATE_PATH and r.answered_status == 200:
                current += 1
        return out

    def shutdown_problems(self, after: list[dict]) -> list[str]:
        if self.shutdown_secs is None:
            return [f"SIGTERM did not end the node within {SHUTDOWN_BUDGET:.0f} s; last lines: "
                    f"{[l['msg'] for l in after[-5:]]}"]
        out = []
        order = [l["msg"] for l in after if l["msg"] in SHUTDOWN_LINES]
        if order != SHUTDOWN_LINES:
            out.append(f"shutdown lines {order}, want {SHUTDOWN_LINES}")
        phase3 = [l for l in after if l["msg"] == "graceful_shutdown_phase3"]
        if not phase3 or phase3[0].get("hijack_count", 0) < 1:
            out.append(f"the WebSocket session was not among the hijacked connections closed: {phase3}")
        if self.returncode != 0:
            out.append(f"exit status {self.returncode} after SIGTERM")
        return out


def waf_refuses(world: World, client: str, word: str):
    """True when a request carrying word is refused by the WAF; else what came back."""
    try:
        got = fetch(world.endpoint(client), WEB, f"/?q={word}", timeout=SAMPLE_TIMEOUT)
    except OSError as e:
        return f"{type(e).__name__}: {e}"
    return True if got.status == 403 else f"{got.status} {got.body[:80]!r}"


def nft_table() -> str:
    return subprocess.run(["nft", "list", "table", "inet", "kavren"], capture_output=True, text=True,
                          timeout=30).stdout


def test_a_node_with_everything_on_keeps_its_rhythm(kavren_bin, tmp_path, capsys):
    which("ip", "nft", "fail2ban-server", "fail2ban-client", "mount", "nginx", "openssl")
    world = World(tmp_path, kavren_bin)
    node = None
    try:
        node = world.start_node()
        started = time.time()
        node.wait_for_line("firewall_initialize_complete", timeout=120)
        node.wait_for_line("sni_router_started", timeout=60)
        for host in (ACME_DOMAIN, WEB, MESH, WS):
            wait_until(f"the first certificate of {host}",
                       lambda h=host: any(r["status"] == "issued" for r in reports(world.fake, h)), timeout=90)
        world.fake.wait_for_requests(PEERS_PATH, 1, timeout=30)
        wait_until("the L4 route", lambda: NodeLog(node).has("l4_route_updated", host=TCP), timeout=30)
        soak = Soak(world, node, started)
        try:
            soak.run()
            soak.stop_node()
        finally:
            soak.end()
        soak.log.lines()
        (tmp_path / "node.log").write_text("".join(node._seen))
        with capsys.disabled():
            print(soak.table() + f"\nthe node's log: {tmp_path / 'node.log'}")
        problems = soak.problems()
        assert not problems, "the soak found:\n- " + "\n- ".join(problems)
    finally:
        try:
            if node is not None:
                end_nodes([node])
        finally:
            world.stop()
