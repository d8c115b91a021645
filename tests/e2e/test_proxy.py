"""The request path end to end: a fake coordinator serves routes to nginx and Python backends, clients (Python
over TLS, curl over HTTP/1.1 and HTTP/2) go through the node, and the backends report what reached them.

One node serves the module. Backends whose requests fail (the body limit, a refused port, a stalled and two
killed backends) each have their own process and route, because failures count against the circuit of the
backend's address, which is shared by every route that names it.
"""
from __future__ import annotations

import http.client
import json
import os
import shutil
import subprocess
import threading
import time
import urllib.parse

import pytest

from support.backend_http import BackendProcess, RefusingPort
from support.certs import make_cert
from support.deadlines import scaled
from support.edge_env import (CONFIG_PATH, assert_bounded_lines, curl_node, edge_node, https_request, lines_since,
                              log_line, log_mark, node_starter, sanitizer_report, service, tls_socket,
                              _SNIConnection, node_port)
from support.haproxy import HAProxy
from support.nginx import DEFAULT_LOCATIONS, Nginx

# Spoofed forwarding headers of a client; none of them may reach a backend as sent.
SPOOFED = {
    "X-Forwarded-For": "203.0.113.66",
    "X-Forwarded-Port": "1234",
    "Forwarded": "for=203.0.113.66;proto=http",
    "X-Real-IP": "203.0.113.66",
    "X-Forwarded-Host": "evil.example",
    "X-Forwarded-Proto": "http",
    "X-Forwarded-Prefix": "/evil",
}
BODY_LIMIT = 1000
HEADER_TIMEOUT = 2  # seconds, the stalled route's response-header time-out
CUT_BYTES = 100_000
PLAIN = "text/plain; charset=utf-8"


class Backends:
    def __init__(self, directory: str) -> None:
        self.nginx = Nginx(os.path.join(directory, "nginx"), locations=DEFAULT_LOCATIONS +
                           "location = /s204 { return 204; }\nlocation = /s304 { return 304; }\n").start()
        # Self-signed: the node accepts any certificate of an https backend.
        # Closes idle keep-alive connections after one second, as every server does after some time.
        self.nginx_short = Nginx(os.path.join(directory, "nginx-short"), extra_http="keepalive_timeout 1s;").start()
        self.nginx_tls = Nginx(os.path.join(directory, "nginx-tls"),
                               tls=make_cert(os.path.join(directory, "nginx-tls-cert"), ("backend.test",))).start()
        self.py = BackendProcess().start()
        self.limit = BackendProcess().start()
        self.upload = BackendProcess().start()
        self.extra = BackendProcess().start()
        self.lb = [BackendProcess().start(), BackendProcess().start()]  # its pooled connections get out of step on purpose
        self.stall = BackendProcess().start()
        self.kill = {"http1.1": BackendProcess().start(), "http2": BackendProcess().start()}
        self.refused = RefusingPort()

    def stop(self) -> None:
        for be in (self.py, self.limit, self.upload, self.extra, *self.lb, self.stall, *self.kill.values()):
            be.stop()
        self.nginx.stop()
        self.nginx_tls.stop()
        self.nginx_short.stop()
        self.refused.close()


def routes(b: Backends) -> list[dict]:
    ng, py = b.nginx.port, b.py.port
    return [
        service("ng", "ng.test", ng),
        service("ngpass", "ngpass.test", ng, pass_host_header=True),
        service("ngtls", "ngtls.test", b.nginx_tls.port, protocol="https"),
        service("py", "py.test", py),
        service("pypass", "pypass.test", py, pass_host_header=True),
        service("prefix", "prefix.test", py, path="/app"),
        service("ngprefix", "ngprefix.test", ng, path="/app"),
        service("paths", "paths.test", py, path="/only"),
        service("limit", "limit.test", b.limit.port, max_request_body_size=BODY_LIMIT),
        service("extra", "extra.test", b.extra.port),
        service("short", "short-keepalive.test", b.nginx_short.port),
        service("rr", "rr.test", backends=[{"ip": "127.0.0.1", "port": be.port, "weight": 1, "healthy": True}
                                           for be in b.lb], load_balance="round-robin", sticky_cookie_name="kv_lb"),
        service("lc", "lc.test", backends=[{"ip": "127.0.0.1", "port": be.port, "weight": 1, "healthy": True}
                                           for be in b.lb], load_balance="least-connections"),
        service("default-limit", "default-limit.test", b.upload.port),
        service("no-limit", "no-limit.test", b.upload.port, max_request_body_size=-1),
        service("stall", "stall.test", b.stall.port, response_header_timeout=HEADER_TIMEOUT),
        service("refused", "refused.test", b.refused.port),
        service("cut1", "cut-http1.test", b.kill["http1.1"].port),
        service("cut2", "cut-http2.test", b.kill["http2"].port),
        service("redir", "redir.test", py, path="/app", rewrite_redirects=True),
        service("noredir", "noredir.test", py, path="/app"),
        service("hdrs", "hdrs.test", py, set_request_headers={
            "X-Good": "yes", "x-lower-name": "canon", "X-Override": "from-route",
            "Bad Name": "1", "Bad:Name": "1", "": "empty-name",
            "X-Bad-Lf": "a\nb", "X-Bad-Cr": "a\rb", "X-Bad-Nul": "a\u0000b",
            "X-Bad-Crlf": "a\r\nX-Injected: 1"},
                set_response_headers={"x-frame-options": "DENY"}, clear_response_headers=["server"]),
        # Framing and hop-by-hop fields among the route's response headers: refused, the rest applied.
        service("framing", "framing.test", ng, set_response_headers={
            "Content-Length": "1", "Transfer-Encoding": "chunked", "Connection": "close", "X-Kept": "yes"}),
    ]


@pytest.fixture(scope="module")
def backends(tmp_path_factory):
    b = Backends(str(tmp_path_factory.mktemp("backends")))
    yield b
    b.stop()


@pytest.fixture(scope="module")
def env(kavren_bin, node_cert, tmp_path_factory, backends):
    with node_starter(kavren_bin, node_cert, tmp_path_factory.mktemp("node")) as start:
        with edge_node(start, routes(backends)) as e:
            yield e
            result = e.node.stop()
            assert result.returncode == 0, result.stderr[-4000:]
            assert not sanitizer_report(result.stderr), sanitizer_report(result.stderr)


def seen_headers(kind: str, body: bytes) -> tuple[str, dict[str, str]]:
    """(request target, lower-cased header name -> value) as the backend reported them; an absent header
    is ""; repeated Python headers are joined by ", "."""
    doc = json.loads(body)
    if kind == "nginx":
        names = ["host", "x_forwarded_for", "x_real_ip", "x_forwarded_host", "x_forwarded_proto",
                 "x_forwarded_prefix", "x_forwarded_port", "forwarded"]
        return doc["uri"], {n.replace("_", "-"): doc[n] for n in names}
    hdrs = {k.lower(): ", ".join(v) for k, v in doc["headers"].items()}
    return doc["path"], hdrs


# ---- forwarding headers -----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind,host,pass_host", [
    ("nginx", "ng.test", False), ("nginx", "ngpass.test", True), ("nginx-tls", "ngtls.test", False),
    ("python", "py.test", False), ("python", "pypass.test", True),
])
def test_forwarding_headers_are_set_afresh(env, backends, kind, host, pass_host):
    # Mixed case and a port: Host and X-Forwarded-Host carry it exactly as received.
    client_host = host.capitalize() + ":8443"
    status, _, body = https_request(env.node, client_host, "/inspect", headers=SPOOFED)
    assert status == 200, body
    _, h = seen_headers("nginx" if kind.startswith("nginx") else kind, body)
    backend = {"nginx": backends.nginx, "nginx-tls": backends.nginx_tls, "python": backends.py}[kind]
    assert h["host"] == (client_host if pass_host else f"127.0.0.1:{backend.port}")
    assert h["x-forwarded-for"] == "127.0.0.1"
    assert h["x-real-ip"] == "127.0.0.1"
    assert h["x-forwarded-host"] == client_host
    assert h["x-forwarded-proto"] == "https"
    assert h.get("x-forwarded-port", "") == ""
    assert h.get("forwarded", "") == ""
    assert h.get("x-forwarded-prefix", "") == ""  # no prefix on this route, and the client's is dropped


# ---- path prefix ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("host,path,want_path,want_prefix", [
    ("prefix.test", "/app/x/", "/x", "/app"),
    ("prefix.test", "/app", "/", "/app"),
    ("prefix.test", "/app/", "/", "/app"),
    ("prefix.test", "/app/a/b?q=1&r=%2F", "/a/b?q=1&r=%2F", "/app"),
    # Escapes survive the strip: a decoded "?", "#" or "%" must not turn into query, fragment or a bad escape.
    ("prefix.test", "/app/a%3Fb%23c/100%25?q=%3F", "/a%3Fb%23c/100%25?q=%3F", "/app"),
    ("prefix.test", "/app/a%20b", "/a%20b", "/app"),
    ("py.test", "/x/", "/x/", ""),
    ("py.test", "/a%3Fb/c?q", "/a%3Fb/c?q", ""),  # no prefix: forwarded as received
])
def test_prefix_is_stripped_and_announced(env, host, path, want_path, want_prefix):
    status, _, body = https_request(env.node, host, path,
                                    headers={"X-Backend-Inspect": "1", "X-Forwarded-Prefix": "/evil"})
    assert status == 200, body
    got_path, h = seen_headers("python", body)
    assert got_path == want_path
    assert h.get("x-forwarded-prefix", "") == want_prefix


def test_prefix_strip_with_nginx(env):
    status, _, body = https_request(env.node, "ngprefix.test", "/app/inspect/")
    assert status == 200, body
    uri, h = seen_headers("nginx", body)
    assert (uri, h["x-forwarded-prefix"]) == ("/inspect", "/app")


# ---- local answers ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("sni,host,path,status", [
    ("unknown.test", "unknown.test", "/", 404),   # a host without routes
    ("py.test", "", "/", 404),                    # empty Host
    ("paths.test", "paths.test", "/other", 404),  # a routed host, no route for the path
])
def test_bare_status_answers(env, sni, host, path, status):
    conn = _SNIConnection(node_port(env.node), sni, 15)
    try:
        conn.request("GET", path, headers={"Host": host})
        resp = conn.getresponse()
        body = resp.read()
    finally:
        conn.close()
    assert resp.status == status
    assert body == b""
    assert resp.getheader("Content-Type") is None


def test_routed_path_of_paths_route_still_works(env):
    status, _, body = https_request(env.node, "paths.test", "/only", headers={"X-Backend-Inspect": "1"})
    assert status == 200, body


def assert_plain_error(status, headers, body, want_status, want_text):
    assert (status, body) == (want_status, want_text.encode() + b"\n")
    assert headers.get("Content-Type") == PLAIN
    assert headers.get("X-Content-Type-Options") == "nosniff"


def test_body_over_the_route_limit_is_413(env):
    ok = https_request(env.node, "limit.test", "/echo", method="POST", body=b"a" * BODY_LIMIT)
    assert (ok[0], ok[2]) == (200, b"a" * BODY_LIMIT)
    status, headers, body = https_request(env.node, "limit.test", "/echo", method="POST",
                                          body=b"b" * (5 * BODY_LIMIT))
    assert_plain_error(status, headers, body, 413, "request body exceeds limit")
    # Without a declared length the limit bites while streaming.
    out = curl_node(env.node, "limit.test", "/echo", "--http1.1", "-H", "Transfer-Encoding: chunked",
                    "--data-binary", "c" * (5 * BODY_LIMIT), "-w", "\n%{http_code}")
    assert out.stdout.endswith(b"request body exceeds limit\n\n413"), out
    out = curl_node(env.node, "limit.test", "/echo", "--http2", "--data-binary", "d" * (5 * BODY_LIMIT),
                    "-w", "\n%{http_code} %{http_version}")
    assert out.stdout.endswith(b"request body exceeds limit\n\n413 2"), out


DEFAULT_LIMIT = 100 << 20


def test_default_body_limit_is_100_mib_and_minus_one_lifts_it(env, tmp_path):
    big = tmp_path / "upload"
    with open(big, "wb") as f:
        f.truncate(DEFAULT_LIMIT + 1)
    for host, want in (("default-limit.test", 413), ("no-limit.test", 200)):
        out = curl_node(env.node, host, "/inspect", "--http1.1", "--data-binary", f"@{big}",
                        "-o", str(tmp_path / "answer"), "-w", "%{http_code}", timeout=120)
        assert out.stdout == str(want).encode(), (host, out)
        answer = (tmp_path / "answer").read_bytes()
        if want == 200:
            assert json.loads(answer)["body_len"] == DEFAULT_LIMIT + 1
        else:
            assert answer == b"request body exceeds limit\n"


def test_refused_backend_then_open_circuit(env, backends):
    target = f"127.0.0.1:{backends.refused.port}"
    backends.refused.close()
    mark = log_mark(env.node)
    since = time.monotonic()
    answers = []
    for _ in range(7):
        status, headers, body = https_request(env.node, "refused.test", "/")
        answers.append((status, body))
        if status == 503:
            assert_plain_error(status, headers, body, 503, "service temporarily unavailable")
            break
        assert_plain_error(status, headers, body, 502, "service unavailable")
    refusals = sum(1 for s, _ in answers if s == 502)
    # Five failures open the circuit; a health probe of the closed port may have counted one of them.
    assert answers[-1][0] == 503 and refusals in (4, 5), answers
    line = log_line(env.node, "ingress_proxy_error", since=mark, target=target)
    assert (line.get("level"), line.get("host"), line.get("status"), line.get("message")) == \
        ("error", "refused.test", 502, "service unavailable"), line
    line = log_line(env.node, "ingress_circuit_open", since=mark, target=target)
    assert (line.get("level"), line.get("host")) == ("error", "refused.test"), line

    # While the circuit is open every request is refused at once; the error lines are not one per request
    # (40 circuit refusals, and the 4 or 5 dial refusals above, each logged once before).
    for _ in range(40):
        assert https_request(env.node, "refused.test", "/")[0] in (502, 503)
    took = time.monotonic() - since
    assert_bounded_lines(lines_since(env.node, mark, "ingress_circuit_open", target=target), took)
    assert_bounded_lines(lines_since(env.node, mark, "ingress_proxy_error", target=target), took)


def test_stalled_backend_times_out_at_the_response_header_bound(env):
    t0 = time.monotonic()
    status, headers, body = https_request(env.node, "stall.test", "/stall", timeout=30)
    took = time.monotonic() - t0
    assert_plain_error(status, headers, body, 504, "connection timeout")
    assert HEADER_TIMEOUT - 0.2 <= took < HEADER_TIMEOUT + 5, took


@pytest.mark.parametrize("proto", ["http1.1", "http2"])
def test_backend_killed_mid_body_breaks_the_transfer(env, backends, proto, tmp_path):
    host = "cut-http1.test" if proto == "http1.1" else "cut-http2.test"
    out = tmp_path / "body"
    port = node_port(env.node)
    proc = subprocess.Popen(["curl", "-sS", "-N", "-k", "--max-time", "30", f"--{proto}", "-o", str(out),
                             "-w", "%{http_code} %{http_version}", "--resolve", f"{host}:{port}:127.0.0.1",
                             f"https://{host}:{port}/half?n={CUT_BYTES}"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + scaled(20)
        while not (out.exists() and out.stat().st_size >= CUT_BYTES):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the first half never arrived"
            time.sleep(0.02)
        backends.kill[proto].kill()
        stdout, stderr = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert stdout.decode().startswith("200 " + ("1.1" if proto == "http1.1" else "2")), stdout
    # curl reports a transfer that broke off (18 partial file, 56 receive failure, 92 HTTP/2 stream error).
    assert proc.returncode in (18, 56, 92), (proc.returncode, stderr)
    assert out.stat().st_size == CUT_BYTES


@pytest.mark.parametrize("proto", ["http1.1", "http2"])
def test_server_sent_events_are_not_held_back(env, backends, proto):
    port = node_port(env.node)
    proc = subprocess.Popen(["curl", "-sS", "-N", "-k", "--max-time", "20", f"--{proto}", "--resolve",
                             f"py.test:{port}:127.0.0.1", f"https://py.test:{port}/sse?stamp=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        delays = []
        for n in (1, 2):
            if n == 2:
                urllib_get(backends.py.url("/release"))
            line = proc.stdout.readline()
            got = time.time()
            assert line.startswith(b"data: %d " % n), (line, proc.stderr.read() if not line else b"")
            delays.append(got - float(line.split()[2]))
            assert proc.stdout.readline() == b"\n"
        assert proc.wait(timeout=10) == 0, proc.stderr.read()
        # The first event arriving before the release already shows the stream is not held to its end; the
        # bound catches one held for a flush. It leaves room for a loaded two-core machine, where one event's
        # trip through the backend, the node and curl has been seen to take 55 ms.
        assert max(delays) < 0.5, delays
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def urllib_get(url: str) -> bytes:
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
    try:
        c.request("GET", u.path)
        return c.getresponse().read()
    finally:
        c.close()


@pytest.mark.parametrize("host,location,want", [
    ("redir.test", "http://{self}/login?x=1", "https://redir.test/app/login?x=1"),
    ("redir.test", "/login", "/app/login"),
    ("redir.test", "http://other.example/login", None),
    ("redir.test", "/a/../b", None),
    ("redir.test", "javascript:alert(1)", None),
    ("noredir.test", "http://{self}/login", None),  # the route does not ask for rewriting
])
def test_redirect_location_rewrite(env, backends, host, location, want):
    q = urllib.parse.urlencode({"to": location})
    status, headers, _ = https_request(env.node, host.capitalize() + ":8443", "/app/redirect?" + q)
    assert status == 302
    sent = location.replace("{self}", backends.py.address)
    assert headers.get("Location") == (sent if want is None else want)


def test_route_request_headers_skip_unsafe_entries(env):
    status, resp_headers, body = https_request(env.node, "hdrs.test", "/inspect",
                                               headers={"X-Override": "from-client"})
    assert status == 200, body
    # The route's response headers: one set (canonical name), the backend's Server removed.
    assert resp_headers.get("X-Frame-Options") == "DENY"
    assert resp_headers.get("Server") is None
    doc = json.loads(body)
    h = doc["headers"]
    assert h.get("X-Good") == ["yes"]
    assert h.get("X-Lower-Name") == ["canon"]  # the canonical form of the configured name
    assert h.get("X-Override") == ["from-route"]
    bad = [k for k in h if k.lower().startswith(("bad", "x-bad", "x-injected")) or k == ""]
    assert bad == [], h


@pytest.mark.parametrize("proto", ["http1.1", "http2"])
def test_route_response_headers_never_set_the_framing(env, proto):
    out = curl_node(env.node, "framing.test", "/", f"--{proto}", "-D", "-")
    assert out.returncode == 0, out.stderr
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    assert body == b"ok\n", out.stdout
    names = {line.split(b":", 1)[0].lower(): line.split(b":", 1)[1].strip()
             for line in head.split(b"\r\n")[1:]}
    assert names.get(b"x-kept") == b"yes", head
    assert names.get(b"content-length", b"3") == b"3" and b"connection" not in names, head
    for name in ("Content-Length", "Transfer-Encoding", "Connection"):
        line = log_line(env.node, "set_response_header_refused", id="framing", header=name)
        assert line["level"] == "warn", line


def test_http2_client_is_proxied(env, backends):
    out = curl_node(env.node, "pypass.test", "/inspect", "--http2", "-H", "X-Forwarded-For: 203.0.113.66",
                    "--data-binary", "h2-body", "-w", "\n%{http_version}")
    assert out.returncode == 0, out.stderr
    body, _, version = out.stdout.rpartition(b"\n")
    assert version == b"2"
    doc = json.loads(body)
    h = {k.lower(): v for k, v in doc["headers"].items()}
    port = node_port(env.node)
    assert (doc["method"], doc["body_len"]) == ("POST", len("h2-body"))
    assert h["host"] == [f"pypass.test:{port}"]
    assert h["x-forwarded-for"] == ["127.0.0.1"]
    assert h["x-forwarded-proto"] == ["https"]
    out = curl_node(env.node, "ng.test", "/", "--http2", "-w", "%{http_version}")
    assert (out.returncode, out.stdout) == (0, b"ok\n2"), out.stderr


def test_other_upgrade_values_are_proxied_normally(env):
    status, _, body = https_request(env.node, "py.test", "/inspect",
                                    headers={"Connection": "Upgrade", "Upgrade": "h2c"})
    assert status == 200, body
    _, h = seen_headers("python", body)
    assert "upgrade" not in h, h  # hop-by-hop: not passed on


def test_client_going_away_cancels_the_upstream_request(env, backends):
    mark = log_mark(env.node)
    with tls_socket(env.node, "stall.test") as s:
        s.sendall(b"GET /stall HTTP/1.1\r\nHost: stall.test\r\n\r\n")
        time.sleep(0.5)
    line = log_line(env.node, "ingress_proxy_error", since=mark, timeout=HEADER_TIMEOUT + 5,
                    target=backends.stall.address)
    assert (line.get("status"), line.get("message")) == (502, "request canceled"), line


def test_hop_by_hop_headers_are_dropped_both_ways(env):
    status, headers, body = https_request(env.node, "py.test", "/hop",
                                          headers={"Connection": "X-Secret", "X-Secret": "1", "Keep-Alive": "5",
                                                   "Proxy-Authorization": "Basic eDp5"})
    assert status == 200, body
    _, seen = seen_headers("python", body)
    for name in ("x-secret", "keep-alive", "proxy-authorization"):
        assert name not in seen, seen
    assert headers.get("X-End") == "kept"
    for name in ("X-Hop", "Keep-Alive", "Proxy-Authenticate", "Proxy-Connection", "Upgrade"):
        assert headers.get(name) is None, (name, dict(headers))


@pytest.mark.parametrize("proto", ["http1.1", "http2"])
@pytest.mark.parametrize("path", ["/big?n=8000000", "/bigchunked?n=8000000"])
def test_large_responses_arrive_whole(env, proto, path, tmp_path):
    out = curl_node(env.node, "py.test", path, f"--{proto}", "-o", str(tmp_path / "body"),
                    "-w", "%{http_code} %{size_download}")
    assert (out.returncode, out.stdout) == (0, b"200 8000000"), out.stderr


def test_head_and_keep_alive_reuse_of_upstream_connections(env):
    conn = _SNIConnection(node_port(env.node), "py.test", 15)
    try:
        conn.request("HEAD", "/big?n=1000", headers={"Host": "py.test"})
        resp = conn.getresponse()
        assert (resp.status, resp.getheader("Content-Length"), resp.read()) == (200, "1000", b"")
        peers = set()
        for _ in range(3):
            conn.request("GET", "/peer", headers={"Host": "py.test"})
            resp = conn.getresponse()
            assert resp.status == 200
            peers.add(resp.read())
        # One upstream connection served all three: the backend saw one client port.
        assert len(peers) == 1, peers
    finally:
        conn.close()


def test_unsolicited_bytes_from_a_backend_never_answer_a_later_request(env):
    conn = _SNIConnection(node_port(env.node), "extra.test", 15)
    try:
        conn.request("GET", "/extra", headers={"Host": "extra.test"})
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, b"ok")
        time.sleep(0.2)  # the stray response has arrived on the pooled upstream connection
        for _ in range(2):  # and nothing of it shifts the answers of the requests after it
            conn.request("GET", "/peer", headers={"Host": "extra.test"})
            resp = conn.getresponse()
            body = resp.read()
            assert resp.status == 200 and body.startswith(b"127.0.0.1:"), (resp.status, body)
    finally:
        conn.close()


@pytest.mark.parametrize("method", ["POST", "GET"])
def test_backend_closing_an_idle_connection_costs_no_request(env, method):
    conn = _SNIConnection(node_port(env.node), "short-keepalive.test", 15)
    try:
        conn.request("GET", "/inspect", headers={"Host": "short-keepalive.test"})
        resp = conn.getresponse()
        assert resp.status == 200, resp.read()
        resp.read()
        time.sleep(1.5)  # nginx has closed the node's pooled connection by now
        conn.request(method, "/inspect", body=b"payload" if method == "POST" else None,
                     headers={"Host": "short-keepalive.test"})
        resp = conn.getresponse()
        body = resp.read()
        assert resp.status == 200, body
        assert json.loads(body)["method"] == method
    finally:
        conn.close()


def test_answers_without_a_body_keep_the_upstream_connection_in_step(env):
    conn = _SNIConnection(node_port(env.node), "ng.test", 15)
    try:
        for path, status, body in [("/s204", 204, b""), ("/", 200, b"ok\n"), ("/s304", 304, b""),
                                   ("/", 200, b"ok\n"), ("/s204", 204, b""), ("/s204", 204, b""), ("/", 200, b"ok\n")]:
            conn.request("GET", path, headers={"Host": "ng.test"})
            resp = conn.getresponse()
            assert (path, resp.status, resp.read()) == (path, status, body)
    finally:
        conn.close()


@pytest.mark.parametrize("proto", ["http1.1", "http2"])
def test_informational_answer_before_the_final_one(env, proto):
    out = curl_node(env.node, "py.test", "/early", f"--{proto}", "-w", " %{http_code}")
    assert (out.returncode, out.stdout) == (0, b"done 200"), out.stderr


@pytest.mark.parametrize("proto", ["http1.1", "http2"])
def test_large_upload_arrives_whole(env, proto, tmp_path):
    # Over HTTP/2 this is far beyond the initial flow-control window: the node must keep granting credit.
    upload = tmp_path / "upload"
    upload.write_bytes(os.urandom(1 << 20) * 8)
    out = curl_node(env.node, "py.test", "/echo", f"--{proto}", "--data-binary", f"@{upload}",
                    "-o", str(tmp_path / "back"), "-w", "%{http_code}")
    assert (out.returncode, out.stdout) == (0, b"200"), out.stderr
    assert (tmp_path / "back").read_bytes() == upload.read_bytes()


def test_upload_streams_to_the_backend(env):
    """The first chunk of a slow chunked upload reaches the backend before the client sends the next one."""
    conn = _SNIConnection(node_port(env.node), "py.test", 15)
    try:
        conn.putrequest("POST", "/chunktimes", skip_host=True)
        conn.putheader("Host", "py.test")
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        sent = []
        for part in (b"a" * 1000, b"b" * 1000):
            sent.append(time.time())
            conn.send(b"%x\r\n%s\r\n" % (len(part), part))
            time.sleep(1.0)
        conn.send(b"0\r\n\r\n")
        resp = conn.getresponse()
        arrivals = json.loads(resp.read())
    finally:
        conn.close()
    assert resp.status == 200
    assert sum(n for n, _ in arrivals) == 2000
    assert arrivals[0][1] < sent[1], (sent, arrivals)


def test_concurrent_requests_get_their_own_answers(env, tmp_path):
    errors = []

    def client(k: int) -> None:
        conn = _SNIConnection(node_port(env.node), "py.test", 30)
        try:
            for i in range(5):
                tag = f"{k}-{i}"
                conn.request("POST", f"/inspect?tag={tag}", body=tag.encode() * 100,
                             headers={"Host": "py.test", "X-Tag": tag})
                resp = conn.getresponse()
                doc = json.loads(resp.read())
                if (resp.status, doc["path"], doc["headers"].get("X-Tag"), doc["body_len"]) != \
                        (200, f"/inspect?tag={tag}", [tag], len(tag) * 100):
                    errors.append((tag, resp.status, doc))
        except Exception as e:  # noqa: BLE001 - collected and reported below
            errors.append((k, repr(e)))
        finally:
            conn.close()

    threads = [threading.Thread(target=client, args=(k,)) for k in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == []
    # The same over HTTP/2: many streams of one connection.
    port = node_port(env.node)
    args = ["curl", "-sS", "-k", "--http2", "--parallel", "--parallel-max", "20", "--max-time", "30",
            "--resolve", f"py.test:{port}:127.0.0.1"]
    for i in range(40):
        args += ["-o", str(tmp_path / f"r{i}"), f"https://py.test:{port}/inspect?tag=h2-{i}"]
    out = subprocess.run(args, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    for i in range(40):
        assert json.loads((tmp_path / f"r{i}").read_bytes())["path"] == f"/inspect?tag=h2-{i}"


# ---- behind a PROXY-protocol load balancer ------------------------------------------------------------------

HAPROXY_SOURCE = "127.0.0.2"


@pytest.fixture(scope="module")
def behind_haproxy(kavren_bin, node_cert, tmp_path_factory, backends):
    """A node that takes the client address from HAProxy's PROXY v2 header, HAProxy (from 127.0.0.2) in
    front of it on an IPv4 and an IPv6 loopback port."""
    if not shutil.which("haproxy"):
        pytest.skip("haproxy is not installed")
    env = {"KAVREN_INGRESS_PROXY_PROTOCOL": "true", "KAVREN_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS": "127.0.0.0/8"}
    with node_starter(kavren_bin, node_cert, tmp_path_factory.mktemp("pp-node")) as start:
        with edge_node(start, [service("py", "py.test", backends.py.port)], env=env) as e:
            server = f"server node 127.0.0.1:{node_port(e.node)} send-proxy-v2 source {HAPROXY_SOURCE}"
            d = str(tmp_path_factory.mktemp("haproxy"))
            with HAProxy(d, {"v4": server, "v6": server}, binds={"v6": "::1"}) as hap:
                yield e, hap
            result = e.node.stop()
            assert result.returncode == 0, result.stderr[-4000:]
            assert not sanitizer_report(result.stderr), sanitizer_report(result.stderr)


@pytest.mark.parametrize("frontend,client", [("v4", "127.0.0.3"), ("v6", "::1")])
def test_forwarding_headers_carry_the_client_behind_a_proxy_header(behind_haproxy, frontend, client):
    _, hap = behind_haproxy
    port = hap.ports[frontend]
    out = subprocess.run(["curl", "-sS", "-k", "--max-time", "20", "--interface", client, "--resolve",
                          f"py.test:{port}:{hap.hosts[frontend]}", "-H", "X-Forwarded-For: 203.0.113.66",
                          f"https://py.test:{port}/inspect"], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    h = {k.lower(): v for k, v in json.loads(out.stdout)["headers"].items()}
    assert h["x-forwarded-for"] == [client]
    assert h["x-real-ip"] == [client]



# ---- backend selection ------------------------------------------------------------------------------------

def served_by(node, backends, host: str, headers=None) -> tuple[int, dict]:
    """(index in backends.lb of the backend that answered, response headers)."""
    status, resp_headers, body = https_request(node, host, "/inspect", headers=headers)
    assert status == 200, body
    seen = json.loads(body)["headers"]["Host"][0]
    return [be.address for be in backends.lb].index(seen), resp_headers


def test_round_robin_and_the_sticky_cookie(env, backends):
    # A sync that mounts the table anew starts its rotation again; one landing inside the four requests
    # shows as a repeat, so a few tries are allowed (a broken rotation repeats in every one).
    tries = []
    for _ in range(3):
        picks = []
        cookies = {}
        for _ in range(4):
            i, headers = served_by(env.node, backends, "rr.test")
            picks.append(i)
            cookie = headers.get("Set-Cookie", "")
            assert cookie.startswith("kv_lb="), dict(headers)
            cookies[i] = cookie.split(";")[0]
        tries.append(picks)
        if picks[0] != picks[1] and picks[:2] == picks[2:]:
            break
    assert picks[0] != picks[1] and picks[:2] == picks[2:], tries
    # The cookie of a backend keeps its client there.
    for i in (0, 1):
        assert {served_by(env.node, backends, "rr.test", {"Cookie": cookies[i]})[0] for _ in range(3)} == {i}


def wait_released(node, headers, timeout=15.0):
    """Waits for the access line of the request these answer headers belong to. The node writes it after
    the handler returned, so after the request's least-connections count was released; the client can have
    the whole answer a moment before that."""
    rid = headers["X-Request-Id"]
    deadline = time.monotonic() + scaled(timeout)
    while True:
        left = deadline - time.monotonic()
        assert left > 0, f"no access line for request {rid} within {scaled(timeout)}s"
        if node.wait_for_line_until("http_request", deadline).get("request_id") == rid:
            return


def test_least_connections_counts_open_requests_and_releases_them(env, backends):
    first, last = served_by(env.node, backends, "lc.test")
    assert first == 0  # equal counts: the first backend
    syncs = lambda: len(env.coordinator.requests(CONFIG_PATH))  # noqa: E731
    for finish, hold in (("complete", 2), ("client_gone", 30)):
        # Every applied sync makes the selectors anew, counts at 0: one landing between the held request and
        # the probe shows as the first backend picked again, so such a try is repeated (a count that is not
        # kept fails every try).
        for attempt in range(3):
            wait_released(env.node, last)
            before = syncs()
            held = tls_socket(env.node, "lc.test")
            held.sendall(b"GET /slow?s=%d HTTP/1.1\r\nHost: lc.test\r\n\r\n" % hold)
            assert held.recv(65536).startswith(b"HTTP/1.1 200 "), "the held request did not start"
            picked, last = served_by(env.node, backends, "lc.test")
            if picked == 1 or syncs() == before or attempt == 2:
                break
            held.close()
            deadline = time.monotonic() + scaled(10)
            while served_by(env.node, backends, "lc.test")[0] != 0:
                assert time.monotonic() < deadline, "count not released after a repeated try"
                time.sleep(0.2)
        with held:
            # While the first backend serves it, the second has fewer connections.
            assert picked == 1
            if finish == "complete":
                deadline = time.monotonic() + scaled(10)
                got = b""
                while not got.endswith(b"b") and time.monotonic() < deadline:
                    got += held.recv(65536)
        # Ended either way (a client gone mid-answer aborts it), its count is released: the first backend
        # is the least loaded again.
        deadline = time.monotonic() + scaled(10)
        while True:
            picked, last = served_by(env.node, backends, "lc.test")
            if picked == 0:
                break
            assert time.monotonic() < deadline, f"count not released after {finish}"
            time.sleep(0.2)
