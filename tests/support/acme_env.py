"""Shared pieces of the ACME end-to-end tests (tests/e2e/test_acme*.py): a private network namespace for the
test process, pebble as a child, an ACME node against it and the fake coordinator, and the clients.

The CA validates on a fixed port (its tlsPort), so each ACME test module runs in a network namespace of its
own made with `unshare -n` (loopback brought up): the `netns` fixture moves the test process into it with
setns(2), so every node, CA, client and HAProxy started there, and every socket the test opens, lives there,
and port 443 is free for the node of each test.

    from support.acme_env import *   # the fixtures netns (autouse), ca, coordinator, acme_node, and helpers
"""
from __future__ import annotations

import ctypes
import json
import os
import re
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

from conftest import Node, end_nodes, node_env
from support.deadlines import scaled
from support.edge_env import WAF_SKIPPED
from support.fake_coordinator import FakeCoordinator

TLS_PORT = 443  # the CA's tlsPort: where it connects to validate, i.e. the public port
API_TOKEN = "api-test-token"
ADMIN_TOKEN = "admin-s3cret-token"
REPORT_PATH = "/v1/ingress/certificates/report"
CONFIG_PATH = "/v1/ingress/config"
PEBBLE_PY = Path(__file__).resolve().parent / "pebble.py"
CLONE_NEWNET = 0x40000000


# ---- the namespace ------------------------------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


@pytest.fixture(scope="module", autouse=True)
def netns():
    """Moves this process (its main thread, and so every child and socket made from it) into a private
    network namespace for the module, and back afterwards."""
    assert os.geteuid() == 0, "a private network namespace needs root"
    for tool in ("unshare", "ip", "pebble", "pebble-challtestsrv", "openssl", "curl", "haproxy", "strace"):
        assert shutil.which(tool), f"{tool} is not installed (scripts/bootstrap installs it)"
    holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "ip link set lo up && echo up && exec sleep 3600"],
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "up"
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open(f"/proc/{holder.pid}/ns/net", os.O_RDONLY)
    try:
        _setns(target)
        yield
    finally:
        _setns(home)
        os.close(home)
        os.close(target)
        holder.kill()
        holder.wait()


# ---- the CA -------------------------------------------------------------------------------------------------

class Pebble:
    """tests/support/pebble.py as a child: started at once, stopped by closing its standard input."""

    def __init__(self, directory, *args):
        self.dir = str(directory)
        self.args = list(args)
        self.acme_port = 0
        self.start()

    def start(self):
        cmd = [sys.executable, str(PEBBLE_PY), "--tls-port", str(TLS_PORT), "--dir", self.dir, *self.args]
        if self.acme_port:
            cmd += ["--acme-port", str(self.acme_port)]
        os.makedirs(self.dir, exist_ok=True)
        self._err = open(os.path.join(self.dir, "pebble-py.err"), "w+")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._err, text=True)
        # pebble.py prints its line once the CA answers; one that never does fails the test, not hangs it.
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("PEBBLE "):
            if not ready:
                self.proc.kill()
            self.proc.wait(timeout=10)
            self._err.seek(0)
            pytest.fail(f"pebble did not start: {line}{self._err.read()}")
        self.info = json.loads(line[len("PEBBLE "):])
        self.acme_port = self.info["acme_port"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        self._err.close()

    def restart(self):
        """A new CA process on the same directory and ACME port: its accounts, orders and roots are new."""
        self.stop()
        self.start()

    @property
    def root(self):
        return self.info["root"]

    def log(self):
        with open(os.path.join(self.dir, "pebble.log"), errors="replace") as f:
            return f.read()

    def orders(self):
        return self.log().count("POST /order-plz")

    def registrations(self):
        return self.log().count("POST /sign-me-up")


@pytest.fixture
def ca(tmp_path):
    cas = []

    def make(*args, name="pebble"):
        p = Pebble(tmp_path / name, *args)
        cas.append(p)
        return p

    yield make
    for p in cas:
        p.stop()


# ---- the node and the coordinator ---------------------------------------------------------------------------

@pytest.fixture
def coordinator():
    fake = FakeCoordinator().start()
    fake.expect_token(CONFIG_PATH, API_TOKEN)
    fake.expect_token(REPORT_PATH, API_TOKEN)
    yield fake
    fake.stop()


def set_routes(fake, services):
    fake.set_answer(CONFIG_PATH, body={"updated_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                                       "services": services})


@pytest.fixture
def acme_node(kavren_bin, tmp_path, coordinator):
    """start(pebble, domains, **env) starts an ACME node on 127.0.0.1:443 (KAVREN_INGRESS_LISTEN overrides)
    with its cache in tmp_path/cache, reporting to the coordinator; returns it once the router runs and the
    first route table is in. Nodes still running at the end are stopped and checked for sanitizer reports."""
    nodes = []

    def start(pebble, domains="", wrap=(), **extra):
        env = {
            "KAVREN_INGRESS_LISTEN": f"127.0.0.1:{TLS_PORT}",
            "KAVREN_INGRESS_COORDINATOR_URL": coordinator.url,
            "KAVREN_INGRESS_API_TOKEN": API_TOKEN,
            "KAVREN_INGRESS_INSECURE_HTTP": "true",
            "KAVREN_INGRESS_ACME_DOMAINS": domains,
            # These tests are about certificates and the cache admin (whose own 400 for a traversal domain
            # they check): the WAF in front is tested elsewhere.
            "KAVREN_IP_ALLOWLIST": WAF_SKIPPED,
            "KAVREN_INGRESS_ACME_EMAIL": "ops@example.test",
            "KAVREN_INGRESS_ACME_CACHE": str(tmp_path / "cache"),
            "KAVREN_INGRESS_ACME_DIRECTORY_URL": pebble.info["directory"],
            "KAVREN_INGRESS_ACME_CA_BUNDLE": pebble.info["ca"],
            "KAVREN_INGRESS_ACME_FORCE_RENEW_TOKEN": ADMIN_TOKEN,
            **extra,
        }
        before = len(coordinator.requests(CONFIG_PATH))
        if wrap:
            node = Node(wrap[0], [*wrap[1:], kavren_bin], node_env(env, home=tmp_path), str(tmp_path))
        else:
            node = Node(kavren_bin, [], node_env(env, home=tmp_path), str(tmp_path))
        nodes.append(node)
        node.started = node.wait_for_line("sni_router_started", timeout=30)
        coordinator.wait_for_requests(CONFIG_PATH, count=before + 1, timeout=15)
        time.sleep(0.3)
        node.cache = tmp_path / "cache"
        return node

    yield start
    end_nodes(nodes)


def lines(node, msg):
    """Every log line with this "msg" the node wrote so far (its reader thread's queue drained first)."""
    while not node._lines.empty():
        line = node._lines.get_nowait()
        if line is None:
            break
        node._seen.append(line)
    out = []
    for text in node._seen:
        try:
            d = json.loads(text)
        except ValueError:
            continue
        if d.get("msg") == msg:
            out.append(d)
    return out


def wait_for(what, check, timeout=20.0, step=0.1):
    deadline = time.monotonic() + scaled(timeout)
    while True:
        got = check()
        if got:
            return got
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(step)


def reports(fake, host):
    return [r.json() for r in fake.requests(REPORT_PATH) if r.json().get("domain") == host]


def wait_statuses(fake, host, statuses, timeout=20.0):
    """Waits until the reports for host begin with these statuses and returns those reports."""
    def check():
        got = reports(fake, host)
        return got if [r["status"] for r in got[:len(statuses)]] == statuses else None
    try:
        return wait_for(f"{statuses} for {host}", check, timeout)
    except AssertionError:
        raise AssertionError(f"reports for {host}: {[r['status'] for r in reports(fake, host)]}, want {statuses}")


# ---- clients ------------------------------------------------------------------------------------------------

def handshake(sni, root, port=TLS_PORT, alpn=("h2", "http/1.1"), timeout=15.0, source=None):
    """A verifying TLS handshake (chain against root, name checked): (serial hex lower-case, ALPN)."""
    ctx = ssl.create_default_context(cafile=root)
    ctx.set_alpn_protocols(list(alpn))
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                   source_address=(source, 0) if source else None)
    with ctx.wrap_socket(raw, server_hostname=sni) as s:
        return s.getpeercert()["serialNumber"].lower().lstrip("0"), s.selected_alpn_protocol()


def served_cert(sni, port=TLS_PORT, timeout=15.0, attempts=4, pause=2.0):
    """The facts (x509_facts) of the certificate the node serves for sni, unverified: the fallback
    certificate too. Retried like first_visit, for a name whose first order outlasts the hello budget."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for attempt in range(attempts):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
                with ctx.wrap_socket(raw, server_hostname=sni) as s:
                    return x509_facts(ssl.DER_cert_to_PEM_cert(s.getpeercert(binary_form=True)))
        except (ssl.SSLError, ConnectionError) as e:
            if attempt == attempts - 1:
                raise AssertionError(f"no certificate for {sni} in {attempts} attempts: {e!r}") from e
            time.sleep(pause)


def first_visit(sni, root, attempts=4, pause=2.0):
    """The first visitor's handshake for a name the node orders lazily. The visitor waits for the issuance
    within the node's hello budget; on a loaded machine the order (or the route table it is checked against)
    can take longer, the visitor is reset and the order goes on, so a later visitor is served. Bounded: the
    last attempt's error stands."""
    for attempt in range(attempts):
        try:
            return handshake(sni, root)
        except (ssl.SSLError, ConnectionError) as e:
            if attempt == attempts - 1:
                raise AssertionError(f"no handshake for {sni} in {attempts} attempts: {e!r}") from e
            time.sleep(pause)


def s_client(sni, root, port=TLS_PORT):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", sni,
                        "-verify_hostname", sni, "-CAfile", root, "-verify_return_error", "-alpn", "h2"],
                       input="", capture_output=True, text=True, errors="replace", timeout=30)
    return r


def curl(host, path, root, *args, port=TLS_PORT):
    """(status, body) of curl https://host:port<path> with the CA's root; status 0 when curl failed."""
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", root, "--resolve",
                        f"{host}:{port}:127.0.0.1", "-o", "-", "-w", "\n%{http_code}", *args,
                        f"https://{host}:{port}{path}"], capture_output=True, text=True, timeout=40)
    body, _, code = r.stdout.rpartition("\n")
    return int(code or 0), body if r.returncode == 0 else body + r.stderr


def leaf_pem(path):
    text = Path(path).read_text()
    m = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", text, re.S)
    assert m, f"no certificate in {path}"
    return m.group(0)


def x509_facts(pem):
    """issuer (RFC 2253), notBefore and notAfter (RFC 3339 UTC) and serial as `openssl x509` prints them."""
    r = subprocess.run(["openssl", "x509", "-noout", "-issuer", "-dates", "-serial", "-nameopt", "RFC2253"],
                       input=pem, capture_output=True, text=True, timeout=10, check=True)
    facts = dict(line.split("=", 1) for line in r.stdout.splitlines())

    def rfc3339(text):
        t = datetime.strptime(" ".join(text.split()), "%b %d %H:%M:%S %Y GMT").replace(tzinfo=timezone.utc)
        return t.strftime("%Y-%m-%dT%H:%M:%SZ")

    return {"issuer": facts["issuer"], "not_before": rfc3339(facts["notBefore"]),
            "not_after": rfc3339(facts["notAfter"]), "serial": facts["serial"].lower().lstrip("0")}


# ---- hostile server names ----------------------------------------------------------------------------------------

def client_hello(sni, alpn=(b"h2", b"http/1.1")):
    """A TLS 1.3 ClientHello record with exactly these server-name bytes (None: no server name extension)."""
    exts = b""
    if sni is not None:
        entry = b"\x00" + struct.pack(">H", len(sni)) + sni
        names = struct.pack(">H", len(entry)) + entry
        exts += struct.pack(">HH", 0, len(names)) + names
    protos = b"".join(bytes([len(p)]) + p for p in alpn)
    exts += struct.pack(">HHH", 16, len(protos) + 2, len(protos)) + protos
    exts += struct.pack(">HHB", 43, 5, 4) + b"\x03\x04\x03\x03"               # supported_versions
    exts += struct.pack(">HHHH", 10, 4, 2, 0x001d)                            # supported_groups: x25519
    exts += struct.pack(">HHHHH", 13, 6, 4, 0x0403, 0x0804)                   # signature_algorithms
    exts += struct.pack(">HHHHH", 51, 38, 36, 0x001d, 32) + os.urandom(32)    # key_share
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + struct.pack(">H", 4) + b"\x13\x01\xc0\x2f" + b"\x01\x00" +
            struct.pack(">H", len(exts)) + exts)
    message = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + struct.pack(">H", len(message)) + message


def refused(hello, source="127.0.0.1", timeout=10.0):
    """Sends the ClientHello; True when the node closed without a ServerHello."""
    with socket.create_connection(("127.0.0.1", TLS_PORT), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(hello)
        data = b""
        try:
            while chunk := s.recv(4096):
                data += chunk
        except ConnectionResetError:
            pass
    return not (len(data) >= 6 and data[0] == 22 and data[5] == 2)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def traced_child(strace_pid):
    """The node process that strace started."""
    with open(f"/proc/{strace_pid}/task/{strace_pid}/children") as f:
        kids = f.read().split()
    assert len(kids) == 1, kids
    return int(kids[0])
