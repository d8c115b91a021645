"""Shared fixtures for the end-to-end tests: the built node binary and helpers to run it."""

import json
import os
import queue
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from support.certs import e2e_keypair, make_cert
from support.edge_env import sanitizer_report

# How long a node still running at the end of a test gets to shut down before it is killed.
TEARDOWN_STOP_TIMEOUT = 10.0


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def seed_identity(path, token="seeded-node-token"):
    """Writes an enrolled identity file (node id, mesh address, node token, E2E keys) at path unless one is
    there: the node then starts without any enrollment call."""
    path = Path(path)
    if path.exists():
        return path
    path.parent.mkdir(parents=True, exist_ok=True)
    public, private = e2e_keypair()
    record = {"id": "node-seeded", "name": "seeded-ingress", "mesh_ip": "100.64.0.9", "dns_name": "seeded.mesh",
              "e2e_public_key": public, "e2e_private_key": private, "token": token,
              "token_expires_at": "0001-01-01T00:00:00Z"}
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(record, f, separators=(",", ":"))
    return path


def node_env(extra=None, home=None):
    """The process environment without any KAVREN_* setting, plus `extra`. With a scratch `home` and no
    KAVREN_INGRESS_IDENTITY in `extra`, the node's default identity file there is seeded (seed_identity), so
    that start-up finds an enrolled identity instead of enrolling with the test's coordinator."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KAVREN_") or k in ("KAVREN_BIN",)}
    env.pop("XDG_CONFIG_HOME", None)
    if home is not None:
        env["HOME"] = str(home)
    env.update(extra or {})
    if home is not None and "KAVREN_INGRESS_IDENTITY" not in env:
        seed_identity(Path(home) / ".config" / "kavren" / "ingress_identity.json")
    return env


def json_lines(text):
    """Every line of text parsed as JSON (a line that is not JSON raises)."""
    return [json.loads(line) for line in text.splitlines() if line.strip()]


class Result:
    def __init__(self, proc, stdout, stderr):
        self.returncode = proc.returncode
        self.stdout = stdout
        self.stderr = stderr

    @property
    def lines(self):
        return json_lines(self.stdout)


class Node:
    """A running node; a reader thread collects its standard output line by line."""

    def __init__(self, binary, args, env, cwd):
        # Standard error goes to a file so that a chatty node can never block on a full pipe.
        self._stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([binary, *args], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=self._stderr, text=True)
        self._lines = queue.Queue()
        self._seen = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def wait_for_line(self, msg, timeout=10.0):
        """Waits until a JSON line with this "msg" arrives and returns it parsed."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {msg!r} line within {timeout}s: {''.join(self._seen)}")
            try:
                line = self._lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"node exited before {msg!r}: {''.join(self._seen)}")
            self._seen.append(line)
            if not line.startswith("{"):
                continue  # text the node prints for an operator (the device-code instructions)
            if json.loads(line).get("msg") == msg:
                return json.loads(line)

    def alive(self):
        return self.proc.poll() is None

    def stderr_text(self):
        """Everything the node wrote to standard error so far."""
        self._stderr.seek(0)
        return self._stderr.read()

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """Sends sig, waits for the exit and returns a Result with all output."""
        if self.alive():
            self.proc.send_signal(sig)
        self.proc.wait(timeout=timeout)
        err = self.stderr_text()
        self._reader.join(timeout=timeout)
        while True:
            line = self._lines.get_nowait() if not self._lines.empty() else None
            if line is None:
                break
            self._seen.append(line)
        return Result(self.proc, "".join(self._seen), err)


def end_nodes(nodes):
    """Ends the nodes a fixture started. One still running gets SIGTERM (SIGKILL after a bounded wait) so that
    it leaves through its own shutdown, where the sanitizers check it; then the test fails when any node's
    standard error holds a sanitizer report (leaks show only there, at exit, and nothing else reads it)."""
    reports = []
    for node in nodes:
        if node.alive():
            node.proc.send_signal(signal.SIGTERM)
            try:
                node.proc.wait(timeout=TEARDOWN_STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                node.proc.kill()
                node.proc.wait()
        if report := sanitizer_report(node.stderr_text()):
            reports.append(report)
    if reports:
        pytest.fail("sanitizer report in the node's standard error:\n" + "\n-----\n".join(reports), pytrace=False)


@pytest.fixture(scope="session")
def kavren_bin():
    path = os.environ.get("KAVREN_BIN")
    if not path:
        build = os.environ.get("KAVREN_BUILD_DIR", "build")
        path = str(Path(build) / "kavren-ingress")
    assert Path(path).is_file(), f"node binary not found at {path} (set KAVREN_BIN)"
    # Absolute, because the node runs in a scratch working directory.
    return str(Path(path).resolve())


@pytest.fixture(scope="session")
def node_cert(tmp_path_factory):
    """A throw-away certificate pair for the node's public listener: (cert, key)."""
    return make_cert(str(tmp_path_factory.mktemp("node-cert")), ("localhost", "127.0.0.1", "::1"))


def with_tls(env, node_cert, tls):
    """Adds a static certificate pair and a free loopback listen address unless the test sets its own or
    asks for none (tls=False), so that a node that gets this far can open its public listener."""
    env = dict(env or {})
    if tls and not any(k in env for k in ("KAVREN_INGRESS_TLS_CERT", "KAVREN_INGRESS_ACME_DOMAINS",
                                          "KAVREN_INGRESS_ACME_EMAIL")):
        env["KAVREN_INGRESS_TLS_CERT"], env["KAVREN_INGRESS_TLS_KEY"] = node_cert
    if tls:
        env.setdefault("KAVREN_INGRESS_LISTEN", f"127.0.0.1:{free_port()}")
    return env


@pytest.fixture
def run_node(kavren_bin, tmp_path, node_cert):
    """run_node(args, env, timeout, tls): runs the node to completion in a scratch HOME and working directory."""

    def run(args=(), env=None, timeout=30.0, tls=True):
        proc = subprocess.run([kavren_bin, *args], env=node_env(with_tls(env, node_cert, tls), home=tmp_path),
                              cwd=tmp_path, capture_output=True, text=True, timeout=timeout)
        if report := sanitizer_report(proc.stderr):
            pytest.fail(f"sanitizer report in the node's standard error:\n{report}", pytrace=False)
        return Result(proc, proc.stdout, proc.stderr)

    return run


@pytest.fixture
def start_node(kavren_bin, tmp_path, node_cert):
    """start_node(args, env, tls): starts the node; at the end of the test it is ended by end_nodes.
    The node's listen address is in node.listen."""
    nodes = []

    def start(args=(), env=None, tls=True):
        env = with_tls(env, node_cert, tls)
        node = Node(kavren_bin, args, node_env(env, home=tmp_path), tmp_path)
        node.listen = env.get("KAVREN_INGRESS_LISTEN", "")
        nodes.append(node)
        return node

    yield start
    end_nodes(nodes)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a test that takes minutes (testssl.sh and the like)")
