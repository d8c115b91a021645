"""Graceful shutdown with traffic in flight: SIGTERM while a 40 s request, a WebSocket session and an idle
keep-alive connection are open on the node."""
from __future__ import annotations

import base64
import http.client
import os
import signal
import subprocess
import threading
import time

from support.backend_http import BackendProcess
from support.deadlines import scaled
from support.edge_env import _SNIConnection, edge_node, line_time, node_port, sanitizer_report, service, tls_socket
from support.ws_backend import WSBackend

STATUS_PATH = "/v1/ingress/status"
DRAIN_BUDGET = 30.0
REPORT_BOUND = 5.0
PHASES = ["graceful_shutdown_started"] + [f"graceful_shutdown_phase{i}" for i in range(1, 7)] + \
    ["graceful_shutdown_complete"]


class LongRequest(threading.Thread):
    """GET /slow?s=<seconds> through the node; .started is set once the response head and first byte
    arrived."""

    def __init__(self, node, seconds: int = 40) -> None:
        super().__init__(daemon=True)
        self.node = node
        self.seconds = seconds
        self.started = threading.Event()
        self.body = None
        self.error = None
        self.ended_at = None

    def run(self) -> None:
        conn = _SNIConnection(node_port(self.node), "slow.test", 60)
        try:
            conn.request("GET", f"/slow?s={self.seconds}", headers={"Host": "slow.test"})
            resp = conn.getresponse()
            first = resp.read(1)
            self.started.set()
            self.body = first + resp.read()
        except (OSError, http.client.HTTPException) as e:
            self.error = e
        finally:
            self.ended_at = time.time()
            self.started.set()
            conn.close()


def ws_session(node):
    """A raw WebSocket session through the node, checked with one echo; returns the TLS socket."""
    s = tls_socket(node, "ws.test", timeout=60)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(f"GET /ws HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(4096)
        assert chunk, buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 "), head
    mask = os.urandom(4)
    s.sendall(bytes([0x81, 0x84]) + mask + bytes(b ^ mask[i] for i, b in enumerate(b"ping")))
    while len(rest) < 6:
        chunk = s.recv(4096)
        assert chunk
        rest += chunk
    assert rest[:6] == b"\x81\x04ping", rest
    return s


def wait_closed(sock, timeout: float) -> float:
    """Reads until the peer closes (close frames and all); returns the wall-clock time of the end."""
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except (ConnectionResetError, OSError) as e:
        if "timed out" in str(e):
            raise AssertionError(f"still open after {timeout}s") from e
    return time.time()


def test_sigterm_with_a_long_request_a_websocket_and_an_idle_keep_alive(start_node):
    with BackendProcess() as be, WSBackend() as ws:
        services = [service("slow", "slow.test", be.port), service("ws", "ws.test", ws.port)]
        with edge_node(start_node, services) as env:
            node = env.node
            long_request = LongRequest(node)
            long_request.start()
            assert long_request.started.wait(15) and long_request.error is None, long_request.error

            websocket = ws_session(node)
            ws_closed = {}
            ws_reader = threading.Thread(target=lambda: ws_closed.setdefault("at", wait_closed(websocket, 60)),
                                         daemon=True)

            idle = tls_socket(node, "slow.test")
            idle.sendall(b"GET /peer HTTP/1.1\r\nHost: slow.test\r\n\r\n")
            reply = idle.recv(65536)
            assert reply.startswith(b"HTTP/1.1 200 "), reply

            env.coordinator.clear_requests()
            sent = time.time()
            node.proc.send_signal(signal.SIGTERM)
            ws_reader.start()
            # The idle keep-alive is closed at the start of the drain, long before its budget ends.
            assert wait_closed(idle, 10) - sent < 5
            idle.close()
            # A second signal during the drain is absorbed.
            time.sleep(1)
            node.proc.send_signal(signal.SIGTERM)

            lines = {}
            for msg in PHASES[:3]:
                lines[msg] = node.wait_for_line(msg, timeout=15)
            lines["drain_error"] = node.wait_for_line("graceful_shutdown_http_drain_error",
                                                      timeout=DRAIN_BUDGET + 15)
            for msg in PHASES[3:]:
                lines[msg] = node.wait_for_line(msg, timeout=15)
            assert node.proc.wait(timeout=20) == 0
            result = node.stop()
            assert not sanitizer_report(result.stderr), sanitizer_report(result.stderr)

            assert lines["drain_error"].get("level") == "error" and lines["drain_error"].get("error"), \
                lines["drain_error"]
            drained = line_time(lines["drain_error"]) - sent
            assert DRAIN_BUDGET - 1 <= drained <= DRAIN_BUDGET + 4, drained
            assert lines["graceful_shutdown_phase2"].get("timeout") == "30s"
            phase3 = lines["graceful_shutdown_phase3"]
            assert phase3.get("hijack_count") == 1, phase3
            stamps = [line_time(lines[m]) for m in PHASES]
            assert stamps == sorted(stamps), stamps
            # After the drain the remaining phases follow at once.
            assert line_time(lines["graceful_shutdown_complete"]) - line_time(lines["drain_error"]) < 3

            # The maintenance report went out before the drain, within its own bound.
            reports = [r for r in env.coordinator.requests(STATUS_PATH, method="POST")
                       if r.json().get("services") and
                       all(i.get("status") == "maintenance" for i in r.json()["services"])]
            assert reports, [r.body for r in env.coordinator.requests(STATUS_PATH)]
            assert reports[0].time - sent < REPORT_BOUND
            assert {i["id"] for i in reports[0].json()["services"]} == {"slow", "ws"}

            # The WebSocket session lived through the drain and was closed in phase 3.
            ws_reader.join(timeout=10)
            assert "at" in ws_closed
            assert line_time(phase3) - 1 <= ws_closed["at"] <= line_time(phase3) + 5, (ws_closed["at"], line_time(phase3))
            websocket.close()

            # The long request did not end as a success: it was cut when the node exited.
            long_request.join(timeout=10)
            assert not long_request.is_alive()
            assert long_request.body != b"ab", long_request.body
            assert long_request.ended_at - sent < DRAIN_BUDGET + 10


def test_stalled_coordinator_delays_shutdown_by_the_report_bound_only(start_node):
    with BackendProcess() as be:
        with edge_node(start_node, [service("slow", "slow.test", be.port)]) as env:
            node = env.node
            env.coordinator.set_answer(STATUS_PATH, delay=30, method="POST")
            sent = time.time()
            node.proc.send_signal(signal.SIGTERM)
            lines = {msg: node.wait_for_line(msg, timeout=20) for msg in PHASES}
            assert node.proc.wait(timeout=20) == 0
            result = node.stop()
            assert not sanitizer_report(result.stderr), sanitizer_report(result.stderr)
            waited = line_time(lines["graceful_shutdown_phase1"]) - sent
            # The report was sent and given up at its own bound (the 30 s answer is far past it). What a loaded
            # machine adds, the SIGTERM's delivery and the phase's start, is a tolerance like a deadline.
            assert REPORT_BOUND - 1 <= waited <= REPORT_BOUND + scaled(1.5), waited
            assert any(b'"maintenance"' in r.body for r in env.coordinator.requests(STATUS_PATH, method="POST"))
            # Nothing in flight: no drain error, nothing hijacked, and the rest runs at once.
            assert "graceful_shutdown_http_drain_error" not in result.stdout
            assert lines["graceful_shutdown_phase3"].get("hijack_count") == 0
            assert line_time(lines["graceful_shutdown_complete"]) - line_time(lines["graceful_shutdown_phase1"]) < 2


def test_drain_waits_for_requests_that_finish_within_the_budget(start_node, tmp_path):
    with BackendProcess() as be:
        with edge_node(start_node, [service("slow", "slow.test", be.port)]) as env:
            node = env.node
            port = node_port(node)
            h1 = LongRequest(node, seconds=3)
            h1.start()
            h2 = subprocess.Popen(["curl", "-sS", "-N", "-k", "--http2", "--max-time", "20", "-w", " %{http_version}",
                                   "--resolve", f"slow.test:{port}:127.0.0.1", f"https://slow.test:{port}/slow?s=3"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            assert h1.started.wait(15) and h1.error is None, h1.error
            assert h2.stdout.read(1) == b"a"  # the h2 answer is under way
            sent = time.time()
            node.proc.send_signal(signal.SIGTERM)
            lines = {msg: node.wait_for_line(msg, timeout=20) for msg in PHASES}
            assert node.proc.wait(timeout=20) == 0
            result = node.stop()
            assert not sanitizer_report(result.stderr), sanitizer_report(result.stderr)
            rest, err = h2.communicate(timeout=20)
            h1.join(timeout=10)
            # Both requests ended normally, and the drain waited for them and no longer.
            assert (h1.error, h1.body) == (None, b"ab")
            assert (h2.returncode, rest) == (0, b"b 2"), err
            assert "graceful_shutdown_http_drain_error" not in result.stdout
            drained = line_time(lines["graceful_shutdown_phase3"]) - sent
            assert 1.5 <= drained <= 8, drained


def test_new_connections_fail_at_once_during_the_drain(start_node):
    with BackendProcess() as be:
        with edge_node(start_node, [service("slow", "slow.test", be.port)]) as env:
            node = env.node
            long_request = LongRequest(node, seconds=25)
            long_request.start()
            assert long_request.started.wait(15) and long_request.error is None, long_request.error
            node.proc.send_signal(signal.SIGTERM)
            node.wait_for_line("graceful_shutdown_phase2", timeout=15)
            # The drain waits for the long request; meanwhile a new client (or a load balancer's health
            # check) is turned away at once instead of hanging until the process ends.
            for _ in range(3):
                started = time.monotonic()
                try:
                    s = tls_socket(node, "slow.test", timeout=20)
                    s.sendall(b"GET /peer HTTP/1.1\r\nHost: slow.test\r\n\r\n")
                    reply = s.recv(65536)
                    s.close()
                except OSError:
                    reply = b""
                waited = time.monotonic() - started
                assert reply == b"" and waited < 5, (reply, waited)
            assert node.proc.poll() is None  # still draining
            long_request.join(timeout=DRAIN_BUDGET + 10)
            assert (long_request.error, long_request.body) == (None, b"ab")
            assert node.proc.wait(timeout=20) == 0
            result = node.stop()
            assert not sanitizer_report(result.stderr), sanitizer_report(result.stderr)


# A host tool whose test of the script passes only after a long pause and whose install never ends (until its
# deadline kills it): an install caught by the stop signal would run test, install and rollback for ~90 s.
# Stuck only on the coordinator's set (port 8081): the stored set that start-up puts back goes through at once.
STUCK_IPTABLES_RESTORE = """#!/bin/sh
script=$(cat)
case "$script" in *8081*) ;; *) exit 0;; esac
echo $$ >> "$0.pids"
case " $* " in *" --test "*) sleep 28; exit 0;; esac
exec sleep 600
"""


def test_a_stuck_firewall_install_does_not_hold_up_the_stop(start_node, tmp_path):
    from support.fake_coordinator import FIREWALL_SYNC_PATH
    tools = tmp_path / "tools"
    tools.mkdir()
    tool = tools / "iptables-restore"
    tool.write_text(STUCK_IPTABLES_RESTORE)
    tool.chmod(0o755)
    state = tmp_path / "firewall"
    state.mkdir()
    (state / "firewall.rules").write_text("*filter\nCOMMIT\n")  # the rule set installed before: a rollback runs
    env = {"KAVREN_INGRESS_FIREWALL_MODE": "iptables", "KAVREN_INGRESS_FIREWALL_STATE_DIR": str(state),
           "PATH": f"{tools}:{os.environ['PATH']}"}
    with BackendProcess() as be:
        with edge_node(start_node, [service("slow", "slow.test", be.port)], env=env) as env_:
            node = env_.node
            env_.coordinator.set_firewall_rules(
                [{"id": "r1", "direction": "in", "action": "deny", "protocol": "tcp", "ports": "8081",
                  "enabled": True}], updated_at="2030-01-01T00:00:00Z")
            env_.coordinator.wait_for_requests(FIREWALL_SYNC_PATH, count=1, timeout=30)
            pids = tools / "iptables-restore.pids"
            deadline = time.monotonic() + 30
            while not (pids.exists() and pids.read_text().strip()):
                assert time.monotonic() < deadline, "the install never started"
                time.sleep(0.1)
            sent = time.monotonic()
            node.proc.send_signal(signal.SIGTERM)
            node.wait_for_line("graceful_shutdown_complete", timeout=20)
            # Well inside a service manager's usual 90 s, however long the tools take.
            assert node.proc.wait(timeout=40) == 0
            stopped = time.monotonic() - sent
            result = node.stop()
            assert not sanitizer_report(result.stderr), sanitizer_report(result.stderr)
            assert stopped < 40, stopped
            abandoned = [line for line in result.lines if line.get("msg") == "firewall_sync_abandoned"]
            assert [line.get("level") for line in abandoned] == ["warn"], abandoned
            # Cut short by the stop, not failed: no safe mode, no failure notice to the coordinator.
            assert not [line for line in result.lines if line.get("msg") == "firewall_safe_mode"]
            assert not env_.coordinator.requests("/v1/firewall/failure")
            # The command in flight was killed, not left behind; the installed rule set is untouched.
            for pid in pids.read_text().split():
                assert not os.path.exists(f"/proc/{pid}"), pid
            assert (state / "firewall.rules").read_text() == "*filter\nCOMMIT\n"
