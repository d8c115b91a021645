"""The running node's TLS front door against real peers: openssl s_client, curl, testssl.sh, HAProxy speaking
the PROXY protocol, raw sockets with crafted ClientHellos, the certificate watcher and the certificate
observer reporting to the fake coordinator over HTTPS."""
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import uuid

import pytest

from conftest import Node, free_port, node_env
from support.certs import make_cert
from support.client_hello import client_hello
from support.deadlines import scaled
from support.edge_env import WAF_SKIPPED
from support.fake_coordinator import FakeCoordinator
from support.haproxy import HAProxy

COORDINATOR = {"KAVREN_INGRESS_COORDINATOR_URL": "https://127.0.0.1:9"}
# The node's bound on a silent PROXY header and on the ClientHello peek plus handshake.
HELLO_BOUND = 10.0
# "Closed at once": far below the hello bound, with room for a loaded sanitizer build.
PROMPT = 3.0
MAX_RECORD = 16384
REPORT_PATH = "/v1/ingress/certificates/report"


# ---- the node ----------------------------------------------------------------------------------------------

def launch(kavren_bin, directory, env):
    """Starts a node on a free loopback port and returns it once its router runs (node.port, node.listen)."""
    listen = f"127.0.0.1:{free_port()}"
    # The listener is what is tested here; curl's clients from 127.0.0.x would meet the WAF's bot rule.
    full = {**COORDINATOR, "KAVREN_INGRESS_LISTEN": listen, "KAVREN_IP_ALLOWLIST": WAF_SKIPPED, **env}
    node = Node(kavren_bin, [], node_env(full, home=directory), directory)
    node.listen = listen
    node.port = int(listen.rsplit(":", 1)[1])
    node.wait_for_line("sni_router_started", timeout=30)
    return node


def finish(node):
    """Stops the node and checks it ended cleanly: exit 0 and no sanitizer report."""
    result = node.stop()
    assert result.returncode == 0, (result.returncode, result.stderr[-4000:])
    assert "Sanitizer" not in result.stderr and "runtime error" not in result.stderr, result.stderr[-4000:]
    return result


def wait_line(node, timeout=10.0, **fields):
    """The first log line (already seen or still to come) whose fields have these values."""
    def match(text):
        try:
            d = json.loads(text)
        except ValueError:
            return None
        return d if all(d.get(k) == v for k, v in fields.items()) else None

    for text in list(node._seen):
        if (d := match(text)) is not None:
            return d
    deadline = time.monotonic() + scaled(timeout)
    while True:
        d = node.wait_for_line_until(fields["msg"], deadline)
        if all(d.get(k) == v for k, v in fields.items()):
            return d


@pytest.fixture(scope="module")
def front_door(kavren_bin, node_cert):
    """One node with the throw-away certificate (localhost, 127.0.0.1) and the "http" fallback route."""
    with tempfile.TemporaryDirectory() as d:
        cert, key = node_cert
        node = launch(kavren_bin, d, {"KAVREN_INGRESS_TLS_CERT": cert, "KAVREN_INGRESS_TLS_KEY": key})
        yield node
        finish(node)


def curl(port, path, *args, cacert, host="localhost", address="127.0.0.1", timeout=30):
    resolved = f"[{address}]" if ":" in address else address
    cmd = ["curl", "-sS", "--max-time", "20", "--cacert", cacert, "--resolve", f"{host}:{port}:{resolved}",
           *args, f"https://{host}:{port}{path}"]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def served_health(port, cacert, host="localhost"):
    out = curl(port, "/healthz", cacert=cacert, host=host)
    return out.returncode == 0 and out.stdout == "ok"


# ---- crafted ClientHellos -----------------------------------------------------------------------------------

def padded_hello(body_length):
    """The ClientHello record grown to a record body of exactly body_length bytes with the padding extension
    (RFC 7685), so that the handshake message fills the whole record."""
    record = client_hello()
    body = record[5:]
    p = 4 + 2 + 32                                 # handshake header, version, random
    p += 1 + body[p]                               # session id
    p += 2 + struct.unpack(">H", body[p:p + 2])[0]  # cipher suites
    p += 1 + body[p]                               # compression methods
    ext_end = p + 2 + struct.unpack(">H", body[p:p + 2])[0]
    exts, q = b"", p + 2
    while q < ext_end:  # drop any padding the stack added itself
        kind, n = struct.unpack(">HH", body[q:q + 4])
        if kind != 21:
            exts += body[q:q + 4 + n]
        q += 4 + n
    pad = body_length - (p + 2 + len(exts)) - 4
    assert pad >= 0
    exts += struct.pack(">HH", 21, pad) + b"\0" * pad
    hello = body[4:p] + struct.pack(">H", len(exts)) + exts
    message = b"\x01" + len(hello).to_bytes(3, "big") + hello
    assert len(message) == body_length
    return record[:3] + struct.pack(">H", body_length) + message


def read_until_closed(sock, limit):
    """All bytes until the peer closes (EOF or reset) and the time that took; None for time when the
    connection was still open after limit seconds."""
    start = time.monotonic()
    data = b""
    sock.settimeout(0.5)
    while time.monotonic() - start < limit:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return data, time.monotonic() - start
        if not chunk:
            return data, time.monotonic() - start
        data += chunk
    return data, None


def recv_exactly(sock, n, timeout=5):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def is_server_hello(data):
    # Handshake record whose first message is a ServerHello (RFC 8446 section 4.1.3).
    return len(data) >= 6 and data[0] == 22 and data[5] == 2


def connect(port, source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))


FIN = object()  # in a list of parts: the client shuts down its sending side here


def send_parts(sock, parts):
    for i, part in enumerate(parts):
        if part is FIN:
            sock.shutdown(socket.SHUT_WR)
            continue
        if i:
            time.sleep(0.3)
        sock.sendall(part)


# ---- TLS versions, session tickets, ALPN ---------------------------------------------------------------------

REQUEST = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


@pytest.mark.parametrize(
    "args,version",
    [
        (["-tls1_2", "-servername", "localhost"], "TLSv1.2"),
        (["-tls1_3", "-servername", "localhost"], "TLSv1.3"),
        (["-tls1_3", "-noservername"], "TLSv1.3"),
        (["-tls1_2", "-servername", "unrouted.example"], "TLSv1.2"),
        (["-tls1_3", "-servername", "localhost", "-alpn", "spdy/1"], "TLSv1.3"),
    ],
    ids=["tls1.2", "tls1.3", "tls1.3-no-sni", "unknown-name-to-fallback", "unoffered-alpn"],
)
def test_modern_versions_are_served_without_session_tickets(front_door, tmp_path, args, version):
    sess = tmp_path / "session.pem"
    # -ign_eof keeps reading until the node closes, so post-handshake tickets would be seen.
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{front_door.port}", "-ign_eof",
                          "-sess_out", str(sess), *args], input=REQUEST, capture_output=True, timeout=30)
    text = out.stdout.decode(errors="replace")
    assert f"Protocol  : {version}" in text or f"New, {version}," in text, text + out.stderr.decode()
    assert "HTTP/1.1 200 OK" in text
    assert "session ticket" not in text.lower()
    if sess.exists():
        detail = subprocess.run(["openssl", "sess_id", "-in", str(sess), "-noout", "-text"],
                                capture_output=True, text=True, timeout=10).stdout
        assert "session ticket" not in detail.lower(), detail
    if "-alpn" in args:
        assert "No ALPN negotiated" in text


@pytest.mark.parametrize("flag", ["-tls1_1", "-tls1"])
def test_versions_below_tls12_are_refused(front_door, flag):
    # The client's own configuration would forbid these versions: lift that so the refusal is the node's.
    env = {**os.environ, "OPENSSL_CONF": "/dev/null"}
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{front_door.port}", flag,
                          "-cipher", "DEFAULT@SECLEVEL=0", "-servername", "localhost"],
                         input=REQUEST, capture_output=True, timeout=30, env=env)
    assert out.returncode != 0
    assert b"alert protocol version" in out.stderr, out.stderr
    assert b"HTTP/1.1" not in out.stdout


@pytest.mark.parametrize("flag,version,proto", [("--http2", "2", "h2"), ("--http1.1", "1.1", "http/1.1")],
                         ids=["h2", "http1.1"])
def test_alpn_selects_the_protocol_that_serves(front_door, node_cert, flag, version, proto):
    probe = f"/alpn-{uuid.uuid4().hex}"
    # Both URLs over one connection: the health answer and a request the node logs under a unique path.
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", node_cert[0], flag, "--resolve",
                          f"localhost:{front_door.port}:127.0.0.1", "-w", "|%{http_version}|%{num_connects}\n",
                          f"https://localhost:{front_door.port}/healthz",
                          f"https://localhost:{front_door.port}{probe}"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == f"ok|{version}|1"
    assert lines[-1] == f"|{version}|0"  # after the 404 page's own line: the connection was reused
    line = wait_line(front_door, msg="http_request_protocol", path=probe)
    assert line["proto"] == proto
    assert line["remote"].startswith("127.0.0.1:")


def test_http2_switched_off_leaves_http11_only(kavren_bin, node_cert, tmp_path):
    cert, key = node_cert
    node = launch(kavren_bin, str(tmp_path), {"KAVREN_INGRESS_TLS_CERT": cert, "KAVREN_INGRESS_TLS_KEY": key,
                                              "KAVREN_INGRESS_HTTP2_ENABLED": "false"})
    try:
        out = curl(node.port, "/healthz", "--http2", "-w", "|%{http_version}", cacert=cert)
        assert out.stdout == "ok|1.1", out.stderr
        hello = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{node.port}", "-alpn", "h2"],
                               input=b"", capture_output=True, timeout=30).stdout
        assert b"No ALPN negotiated" in hello
    finally:
        finish(node)


@pytest.mark.parametrize("name,value,client,want,warning", [
    # The HTTP/2 library would refuse the whole SETTINGS frame: the server never sent its preface.
    ("KAVREN_H2_MAX_FRAME_SIZE", "1000", ["--http2"], "ok|2",
     "warning: KAVREN_H2_MAX_FRAME_SIZE 1000 is outside 16384-16777215, using 1048576"),
    # Suites a server without a pre-shared key never picks: no TLS 1.2 client could connect.
    ("KAVREN_TLS_CIPHER_SUITES", "TLS_PSK_WITH_AES_128_GCM_SHA256", ["--http1.1", "--tlsv1.2", "--tls-max", "1.2"], "ok|1.1",
     "warning: TLS cipher suite refused by the TLS library: TLS_PSK_WITH_AES_128_GCM_SHA256"),
], ids=["h2-frame-size", "psk-only-suites"])
def test_unusable_front_door_settings_fall_back_to_the_defaults(kavren_bin, node_cert, tmp_path, name, value,
                                                                 client, want, warning):
    cert, key = node_cert
    node = launch(kavren_bin, str(tmp_path), {"KAVREN_INGRESS_TLS_CERT": cert, "KAVREN_INGRESS_TLS_KEY": key,
                                              name: value})
    try:
        out = curl(node.port, "/healthz", *client, "-w", "|%{http_version}", cacert=cert)
        assert (out.returncode, out.stdout) == (0, want), out.stderr
    finally:
        result = finish(node)
    assert warning in result.stderr, result.stderr[-2000:]
    assert "http2_configure_error" not in result.stdout


# ---- crafted first bytes -------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "parts,answer",
    [
        (lambda: [padded_hello(MAX_RECORD)], "server_hello"),
        (lambda: (lambda r: [r[:5], r[5:9000], r[9000:]])(padded_hello(MAX_RECORD)), "server_hello"),
        (lambda: (lambda r: [r[:3], r[3:]])(client_hello(None)), "server_hello"),
        (lambda: [padded_hello(MAX_RECORD + 1)], "closed"),
        (lambda: [b"\x16\x03\x01\xff\xff"], "closed"),
        (lambda: [b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"], "closed"),
        (lambda: [b"\x17\x03\x03\x00\x05hello"], "closed"),
        (lambda: [b"\x16\x03\x01\x00\x00" + client_hello()], "server_hello"),
        # A client that gives up half-way: its FIN ends the peek at once, not at the hello bound.
        (lambda: [b"\x16\x03", FIN], "closed"),
        (lambda: [client_hello()[:5], FIN], "closed"),
        (lambda: [client_hello()[:100], FIN], "closed"),
    ],
    ids=["record-16384", "record-16384-in-three-sends", "split-header-no-sni", "record-16385",
         "record-65535-header-only", "plain-http", "not-a-handshake-record", "empty-record-first",
         "half-header-then-fin", "header-then-fin", "half-record-then-fin"],
)
def test_first_record_limits(front_door, node_cert, parts, answer):
    with connect(front_door.port) as s:
        send_parts(s, parts())
        data, took = read_until_closed(s, PROMPT) if answer == "closed" else (recv_exactly(s, 6), 0)
        if answer == "server_hello":
            assert is_server_hello(data), data
        else:
            assert took is not None, "the node kept the connection open"
            assert b"HTTP/" not in data
            assert not is_server_hello(data)
    assert served_health(front_door.port, node_cert[0])


# ---- PROXY protocol through HAProxy --------------------------------------------------------------------------

# HAProxy connects from this address; curl from CLIENT_IP, so the two are told apart in the node's log.
HAPROXY_SOURCE = "127.0.0.2"
CLIENT_IP = "127.0.0.3"
HEALTH_CHECK = """
option httpchk
http-check send meth GET uri /healthz ver HTTP/1.1 hdr Host localhost
http-check expect string ok
"""


@pytest.fixture(scope="module")
def proxied(kavren_bin, node_cert):
    """Two nodes with the PROXY protocol on (one trusting all of loopback, one trusting only 127.0.0.9) and
    HAProxy in front of them with version 1 and 2 headers and health checks."""
    if not shutil.which("haproxy"):
        pytest.skip("haproxy is not installed")
    cert, key = node_cert
    tls = {"KAVREN_INGRESS_TLS_CERT": cert, "KAVREN_INGRESS_TLS_KEY": key, "KAVREN_INGRESS_PROXY_PROTOCOL": "true"}
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(f"{d}/t")
        os.makedirs(f"{d}/u")
        trusted = launch(kavren_bin, f"{d}/t", {**tls, "KAVREN_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS": "127.0.0.0/8"})
        untrusted = launch(kavren_bin, f"{d}/u", {**tls, "KAVREN_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS": "127.0.0.9/32"})
        srv = lambda node, opts: f"server node 127.0.0.1:{node.port} {opts} source {HAPROXY_SOURCE}"
        check = "check check-ssl verify none check-sni localhost check-send-proxy inter 500ms rise 1 fall 1"
        hap = HAProxy(d, {
            "trusted_v1": srv(trusted, "send-proxy"),
            "trusted_v2": srv(trusted, "send-proxy-v2"),
            "untrusted_v1": srv(untrusted, "send-proxy"),
            "untrusted_v2": srv(untrusted, "send-proxy-v2"),
            "trusted_v2_tlvs": srv(trusted, "send-proxy-v2 proxy-v2-options authority,crc32c"),
            "trusted_v1_ipv6": srv(trusted, "send-proxy"),
            "trusted_v2_ipv6": srv(trusted, "send-proxy-v2"),
            "check_v1": HEALTH_CHECK + srv(trusted, check),
            "check_v2": HEALTH_CHECK + srv(trusted, "send-proxy-v2 " + check),
        }, binds={"trusted_v1_ipv6": "::1", "trusted_v2_ipv6": "::1"}).start()
        try:
            yield {"trusted": trusted, "untrusted": untrusted, "haproxy": hap}
        finally:
            hap.stop()
            finish(trusted)
            finish(untrusted)


@pytest.mark.parametrize(
    "backend,client,remote",
    [
        ("trusted_v1", CLIENT_IP, "{client}:{port}"),
        ("trusted_v2", CLIENT_IP, "{client}:{port}"),
        ("trusted_v2_tlvs", CLIENT_IP, "{client}:{port}"),
        ("trusted_v1_ipv6", "::1", "[{client}]:{port}"),
        ("trusted_v2_ipv6", "::1", "[{client}]:{port}"),
        # An untrusted header is read and dropped: the TCP peer stays.
        ("untrusted_v1", CLIENT_IP, HAPROXY_SOURCE + ":"),
        ("untrusted_v2", CLIENT_IP, HAPROXY_SOURCE + ":"),
    ],
    ids=["trusted_v1", "trusted_v2", "trusted_v2_tlvs", "trusted_v1_ipv6", "trusted_v2_ipv6", "untrusted_v1",
         "untrusted_v2"],
)
def test_proxy_header_gives_the_client_address_only_from_trusted_sources(proxied, node_cert, backend, client,
                                                                         remote):
    node = proxied[backend.split("_")[0]]
    port = proxied["haproxy"].ports[backend]
    probe = f"/pp-{uuid.uuid4().hex}"
    out = curl(port, probe, "--interface", client, "-w", "%{http_code} %{local_port}", "-o", "/dev/null",
               cacert=node_cert[0], address=proxied["haproxy"].hosts[backend])
    assert out.returncode == 0, out.stderr
    status, local_port = out.stdout.split()
    assert status == "404"  # served by the node's router (no such page), i.e. the TLS handshake passed
    line = wait_line(node, msg="http_request_protocol", path=probe)
    if "{port}" in remote:
        assert line["remote"] == remote.format(client=client, port=local_port)
    else:
        assert line["remote"].startswith(remote), line


@pytest.mark.parametrize("backend", ["check_v1", "check_v2"])
def test_haproxy_health_checks_with_proxy_headers_pass(proxied, backend):
    row = proxied["haproxy"].wait_server_checked(backend)
    # HAProxy prefixes "* " to the last result while the next check is running.
    last = row["check_status"].removeprefix("* ")
    assert (row["status"], last) == ("UP", "L7OK"), (row, proxied["haproxy"].log())


V1_HEADER = b"PROXY TCP4 198.51.100.7 127.0.0.1 40000 443\r\n"


@pytest.mark.parametrize(
    "parts,answer",
    [
        (lambda: [client_hello()], "closed"),
        (lambda: [b"PROXY TCP4 not-an-address 127.0.0.1 1 2\r\n" + client_hello()], "closed"),
        (lambda: [V1_HEADER[:20], V1_HEADER[20:] + client_hello()], "server_hello"),
        (lambda: [V1_HEADER[:20], FIN], "closed"),
    ],
    ids=["no-header", "malformed-header", "header-in-two-sends", "half-header-then-fin"],
)
def test_trusted_source_must_send_a_valid_header(proxied, node_cert, parts, answer):
    with connect(proxied["trusted"].port) as s:
        send_parts(s, parts())
        data, took = read_until_closed(s, PROMPT) if answer == "closed" else (recv_exactly(s, 6), 0)
        if answer == "closed":
            assert took is not None, "the node kept the connection open"
            assert not is_server_hello(data)
        else:
            assert is_server_hello(data), data
    assert served_health(proxied["haproxy"].ports["trusted_v2"], node_cert[0])


# ---- stalled clients -----------------------------------------------------------------------------------------

def test_stalled_clients_are_closed_after_the_hello_bound(front_door, proxied, node_cert):
    hello = client_hello()
    cases = [
        ("silent", front_door, []),
        ("record header only", front_door, [hello[:5]]),
        ("half a ClientHello", front_door, [hello[:100]]),
        ("ClientHello, then silent", front_door, [hello]),
        ("silent trusted PROXY source", proxied["trusted"], []),
        ("half a PROXY header", proxied["trusted"], [V1_HEADER[:10]]),
        ("PROXY header, then silent", proxied["trusted"], [V1_HEADER]),
    ]
    results = {}

    def run(name, node, parts):
        with connect(node.port) as s:
            for part in parts:
                s.sendall(part)
            results[name] = read_until_closed(s, HELLO_BOUND + 8)[1]

    # All at once: they share the wait, and the node must keep serving while they hang.
    threads = [threading.Thread(target=run, args=c) for c in cases]
    for t in threads:
        t.start()
    time.sleep(1)
    assert served_health(front_door.port, node_cert[0])
    for t in threads:
        t.join()
    for name, _, _ in cases:
        took = results[name]
        assert took is not None, f"{name}: still open after {HELLO_BOUND + 8}s"
        assert HELLO_BOUND - 1 <= took <= HELLO_BOUND + 5, f"{name}: closed after {took:.1f}s"


# ---- certificate replacement ---------------------------------------------------------------------------------

def served_certificate(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            return s.getpeercert(binary_form=True)


def file_certificate(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def serial(der):
    return subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], input=der,
                          capture_output=True, timeout=10).stdout.decode().strip()


def replace_file(src, dst):
    """Atomic replacement: the node sees the old file or the new one, never a half-written one."""
    tmp = f"{dst}.new"
    shutil.copyfile(src, tmp)
    os.replace(tmp, dst)


def wait_served(port, want, timeout):
    deadline = time.monotonic() + scaled(timeout)
    while True:
        got = served_certificate(port)
        if got == want or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


def test_watched_certificate_is_replaced_only_by_a_matching_pair(kavren_bin, tmp_path):
    pairs = {n: make_cert(str(tmp_path / n), ("localhost", "127.0.0.1")) for n in ("a", "b", "c")}
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    replace_file(pairs["a"][0], cert)
    replace_file(pairs["a"][1], key)
    node = launch(kavren_bin, str(tmp_path), {"KAVREN_INGRESS_TLS_CERT": cert, "KAVREN_INGRESS_TLS_KEY": key,
                                              "KAVREN_INGRESS_CERT_WATCH_INTERVAL": "1s"})
    try:
        want = {n: file_certificate(p[0]) for n, p in pairs.items()}
        assert served_certificate(node.port) == want["a"]

        replace_file(pairs["b"][0], cert)
        replace_file(pairs["b"][1], key)
        assert serial(wait_served(node.port, want["b"], 5)) == serial(want["b"])
        line = wait_line(node, msg="certificate_reloaded")
        assert (line["level"], line["cert_file"], line["key_file"]) == ("info", cert, key)

        # A certificate whose key has not arrived yet: the pair in service stays.
        replace_file(pairs["c"][0], cert)
        time.sleep(3)
        assert served_certificate(node.port) == want["b"]
        assert node.alive()
        replace_file(pairs["c"][1], key)
        assert serial(wait_served(node.port, want["c"], 5)) == serial(want["c"])

        # A file that is briefly missing skips ticks; the pair in service stays, and polling goes on.
        os.remove(key)
        time.sleep(2.5)
        assert served_certificate(node.port) == want["c"]
        replace_file(pairs["a"][0], cert)
        replace_file(pairs["a"][1], key)
        assert serial(wait_served(node.port, want["a"], 5)) == serial(want["a"])
    finally:
        finish(node)


def test_unwatched_certificate_stays_until_restart(kavren_bin, tmp_path):
    a = make_cert(str(tmp_path / "a"), ("localhost",))
    b = make_cert(str(tmp_path / "b"), ("localhost",))
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    replace_file(a[0], cert)
    replace_file(a[1], key)
    node = launch(kavren_bin, str(tmp_path), {"KAVREN_INGRESS_TLS_CERT": cert, "KAVREN_INGRESS_TLS_KEY": key})
    try:
        replace_file(b[0], cert)
        replace_file(b[1], key)
        time.sleep(3)
        assert served_certificate(node.port) == file_certificate(a[0])
    finally:
        result = finish(node)
    assert "certificate_reloaded" not in result.stdout


# ---- certificate reports -------------------------------------------------------------------------------------

def test_observer_reports_each_name_once_over_https(kavren_bin, tmp_path):
    coord_cert, coord_key = make_cert(str(tmp_path / "coord"), ("127.0.0.1",))
    # Names that differ only in case are one name; the IP address is not a DNS name.
    cert, key = make_cert(str(tmp_path / "node"), ("Report.Example", "report.example", "*.Wild.Example",
                                                   "127.0.0.1"))
    with FakeCoordinator(tls_cert=coord_cert, tls_key=coord_key) as fake:
        fake.expect_token(REPORT_PATH, "api-s3cret")
        node = launch(kavren_bin, str(tmp_path), {
            "KAVREN_INGRESS_COORDINATOR_URL": fake.url, "KAVREN_INGRESS_API_TOKEN": "api-s3cret",
            "SSL_CERT_FILE": coord_cert, "KAVREN_INGRESS_TLS_CERT": cert, "KAVREN_INGRESS_TLS_KEY": key})
        try:
            first = fake.wait_for_requests(REPORT_PATH, count=2, timeout=15)
            bodies = sorted((r.json() for r in first), key=lambda b: b["domain"])
            assert [(b["domain"], b["wildcard"], b["managed_by"], b["status"]) for b in bodies] == [
                ("*.wild.example", True, "external", "issued"), ("report.example", False, "external", "issued")]
            for b in bodies:
                assert "CN=Report.Example" in b["issuer"]
                assert b["issued_at"].endswith("Z") and b["expires_at"].endswith("Z")
            assert fake.token_violations() == []
            # The observer looks again every 30 s; an unchanged certificate is not reported again.
            time.sleep(max(0.0, first[0].time + 35 - time.time()))
            assert len(fake.requests(REPORT_PATH)) == 2, [r.json() for r in fake.requests(REPORT_PATH)]
            assert served_health(node.port, cert, host="report.example")
        finally:
            result = finish(node)
    assert "api-s3cret" not in result.stdout + result.stderr
    assert "static_tls_cert_report_error" not in result.stdout


# ---- testssl.sh ----------------------------------------------------------------------------------------------

@pytest.fixture(scope="module", autouse=True)
def testssl_scan(front_door):
    """testssl.sh against the shared node, started with the module and run while the other tests go on (it
    takes about two and a half minutes); test_testssl_finds_no_vulnerability collects the result."""
    binary = shutil.which("testssl") or shutil.which("testssl.sh")
    if not binary:
        yield None
        return
    with tempfile.TemporaryDirectory() as d:
        report, log = os.path.join(d, "testssl.json"), open(os.path.join(d, "testssl.log"), "w+")
        # Offline and bounded: the given address only, no DNS, short per-connection time-outs.
        proc = subprocess.Popen([binary, "--quiet", "--color", "0", "--warnings", "off", "--nodns", "none",
                                 "--ip", "127.0.0.1", "--connect-timeout", "5", "--openssl-timeout", "5", "-p",
                                 "-U", "--jsonfile", report, f"localhost:{front_door.port}"],
                                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            yield {"proc": proc, "report": report, "log": log}
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            log.close()


@pytest.mark.slow
def test_testssl_finds_no_vulnerability(testssl_scan):
    if testssl_scan is None:
        pytest.skip("testssl.sh is not installed")
    testssl_scan["proc"].wait(timeout=280)
    testssl_scan["log"].seek(0)
    output = testssl_scan["log"].read()
    assert os.path.exists(testssl_scan["report"]), output[-3000:]
    with open(testssl_scan["report"]) as f:
        findings = json.load(f)
    bad = [f for f in findings if f["severity"] in ("LOW", "MEDIUM", "HIGH", "CRITICAL")]
    assert bad == [], bad
    summary = {f["id"]: f["finding"] for f in findings}
    for proto in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
        assert summary[proto].startswith("not offered"), summary[proto]
    assert summary["TLS1_2"].startswith("offered") and summary["TLS1_3"].startswith("offered")
    assert summary["heartbleed"].startswith("not vulnerable")
    assert summary["ticketbleed"] == "no session ticket extension"
