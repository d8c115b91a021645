#!/usr/bin/env python3
"""A coordinator on loopback for tests: scripted answers per path, a record of every request, token checks.

In-process use (pytest):

    from support.fake_coordinator import FakeCoordinator
    with FakeCoordinator(tls_cert=cert, tls_key=key) as fake:
        fake.set_answer("/v1/peers", status=200, body=[...])
        fake.expect_token("/v1/peers", "node-token")
        ... run the node against fake.url ...
        assert fake.requests("/v1/peers")
        assert fake.token_violations() == []

Command line (scripts, demo, tests in other languages):

    python3 tests/support/fake_coordinator.py --port 0 [--tls-cert C --tls-key K] [--routes routes.json]

HTTPS from a private CA (a CA of its own that no system trust store holds, and a loopback certificate it
issued), for a node that pins the CA with KAVREN_INGRESS_MESH_CA_CERT:

    fake = FakeCoordinator.with_private_ca(directory).start()
    ... fake.ca_cert is the CA file, fake.url begins with https:// ...

prints "READY <port>" on standard output once it listens, then serves until SIGTERM/SIGINT. A process started
this way is driven over HTTP on the same port, under the reserved prefix "/_fake/":

    POST /_fake/answer     {"path": "/v1/peers", "method": "GET", "status": 200, "body": [...],
                            "headers": {...}, "delay": 0.5, "times": 1}       scripted answer (see Answer)
    POST /_fake/reset      forget scripted answers (back to the defaults), the record and token checks
    POST /_fake/tokens     {"/v1/peers": "node-token", ...}                    expected bearer tokens
    POST /_fake/drop       {"path": "/v1/peers", "method": "POST", "times": 1}  see drop_kept_alive
    GET  /_fake/requests   [?path=/v1/peers]  the record, oldest first, bodies as text; each request names
                           the connection it came on ("connection": 1, 2, ... in the order they were accepted)
    GET  /_fake/violations token-check failures

The access gate's calls have stateful default answers of their own (a test can still script any of them):
  GET  /v1/auth/session               the session of the Authorization header sent, from fake.sessions
                                      (add_session, revoke_user); 401 for an unknown or revoked one
  GET  /v1/auth/session-versions      every user's current session version from fake.sessions
  GET, POST /v1/ingress/protection/state   the password/PIN lockout of fake.lockout: 5 failures of one
                                      client on one route within 60 s block it for 300 s; "success" clears

routes.json holds {"answers": [<answer objects as for /_fake/answer>], "tokens": {path: token}}.

Only the Python standard library is used.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Optional

try:
    from support.deadlines import scaled
except ImportError:  # run as a script (tests/support is the script's directory)
    from deadlines import scaled

CONTROL_PREFIX = "/_fake/"


def make_private_ca(directory: str, hosts: tuple[str, ...] = ("127.0.0.1", "localhost")) -> tuple[str, str, str]:
    """A throw-away CA (ca.pem) and a server certificate it issued for hosts (server.pem, server-key.pem), made
    with the openssl command in directory. Returns (CA file, certificate file, key file)."""
    os.makedirs(directory, exist_ok=True)
    ca, ca_key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca-key.pem")
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server-key.pem")
    csr, ext = os.path.join(directory, "server.csr"), os.path.join(directory, "server.ext")
    san = ",".join(("IP:" if h.replace(".", "").isdigit() or ":" in h else "DNS:") + h for h in hosts)
    with open(ext, "w", encoding="utf-8") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "timeout": 60}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=fake coordinator private CA", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                    "-keyout", ca_key, "-out", ca], **quiet)
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", f"/CN={hosts[0]}", "-keyout", key, "-out", csr], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-days", "2", "-extfile", ext, "-out", cert], **quiet)
    return ca, cert, key


def _now_rfc3339() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


# The managed WAF rules the node pulls (set_waf_rules); by default none.
WAF_RULES_PATH = "/v1/waf/rules"

# The coordinator's host-firewall rules for the node (set_firewall_rules) and its safe-mode notice. The
# default answer has no "updated_at", which the node never installs.
FIREWALL_SYNC_PATH = "/v1/firewall-rules/sync"
FIREWALL_FAILURE_PATH = "/v1/firewall/failure"

# Default answers of the coordinator endpoints the node calls, keyed by (method, path). Adding an endpoint is
# one line here; a test overrides any of them with set_answer().
DEFAULT_ANSWERS: dict[tuple[str, str], Callable[[], tuple[int, Any]]] = {
    ("GET", "/v1/ingress/config"): lambda: (200, {"updated_at": _now_rfc3339(), "services": []}),
    ("POST", "/v1/ingress/status"): lambda: (200, {"status": "ok"}),
    ("GET", "/v1/peers"): lambda: (200, []),
    ("POST", "/v1/ingress/certificates/report"): lambda: (200, {"status": "ok"}),
    ("POST", "/v1/heartbeat"): lambda: (200, {"id": "", "is_exit_node": False, "selected_exit_node_id": "",
                                               "masquerade": False}),
    ("POST", "/v1/auth/node-token"): lambda: (200, {"token": "fake-node-token"}),
    ("POST", "/v1/auth/node-token/rotate"): lambda: (200, {"token": "fake-node-token-rotated"}),
    ("GET", "/v1/relays"): lambda: (200, []),
    ("GET", FIREWALL_SYNC_PATH): lambda: (200, {"rules": []}),
    ("POST", FIREWALL_FAILURE_PATH): lambda: (200, {"status": "ok"}),
    ("POST", "/v1/ingress/bandwidth"): lambda: (200, {}),
    ("GET", WAF_RULES_PATH): lambda: (200, []),
    ("POST", "/v1/waf/blocks/ingest"): lambda: (200, {}),
    ("POST", "/v1/waf/pressure/events/ingest"): lambda: (200, {}),
    ("POST", "/v1/waf/audit-events/ingest"): lambda: (200, {}),
    # Enrollment: a token enrollment is answered 201 with the whole identity record; the device flow hands
    # out a code and approves at the first poll (script ENROLL_PATH, DEVICE_PATH, DEVICE_POLL_PATH to change).
    ("POST", "/v1/enroll"): lambda: (201, dict(FAKE_ENROLLMENT)),
    ("POST", "/v1/auth/device"): lambda: (200, {"device_code": "fake-device-code", "user_code": "FAKE-CODE",
                                                "verification_uri": "/device",
                                                "verification_uri_complete": "/device?user_code=FAKE-CODE",
                                                "expires_in": 600, "interval": 3}),
    ("POST", "/v1/auth/device/poll"): lambda: (200, {k: FAKE_ENROLLMENT[k] for k in (
        "id", "name", "mesh_ip", "dns_name", "token")}),
}

ENROLL_PATH = "/v1/enroll"
HEARTBEAT_PATH = "/v1/heartbeat"
ROTATE_PATH = "/v1/auth/node-token/rotate"
DEVICE_PATH = "/v1/auth/device"
DEVICE_POLL_PATH = "/v1/auth/device/poll"
# The identity the default enrollment answers carry.
FAKE_ENROLLMENT = {"id": "node-fake-1", "name": "fake-ingress", "mesh_ip": "100.64.0.7",
                   "dns_name": "fake-ingress.mesh", "kind": "platform", "token": "fake-node-token",
                   "token_expires_at": "0001-01-01T00:00:00Z"}


# The access gate's paths, answered by the stateful models of each FakeCoordinator (see below).
SESSION_PATH = "/v1/auth/session"
SESSION_VERSIONS_PATH = "/v1/auth/session-versions"
PROTECTION_STATE_PATH = "/v1/ingress/protection/state"


def _rfc3339(t: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


class ProtectionLockout:
    """The coordinator's lockout of password and PIN routes, keyed by (target_id, client_ip): failures within
    a window of WINDOW seconds from the first one are counted; MAX_FAILURES of them block the client for
    BLOCK seconds from the last counted failure. "success" forgets the client's entry; "denied" is recorded
    only. Answers carry "blocked", "retry_after_seconds" and "failures" (the last two omitted when 0).

    reports and lookups keep every POST body and every GET answer, oldest first, for tests."""

    MAX_FAILURES = 5
    WINDOW = 60.0
    BLOCK = 300.0

    def __init__(self, clock: Callable[[], float] = time.monotonic):
        self._clock = clock
        self._lock = threading.Lock()
        self._entries: dict[tuple[str, str], dict[str, float]] = {}
        self._reports: list[dict] = []
        self._lookups: list[dict] = []

    def reset(self) -> None:
        with self._lock:
            self._entries.clear()
            self._reports.clear()
            self._lookups.clear()

    def _state_locked(self, key: tuple[str, str], now: float) -> dict:
        e = self._entries.get(key)
        out: dict[str, Any] = {"blocked": False}
        if e is None:
            return out
        if e["blocked_until"] > now:
            out["blocked"] = True
            out["retry_after_seconds"] = max(1, int(-(-(e["blocked_until"] - now) // 1)))
        if e["failures"]:
            out["failures"] = int(e["failures"])
        return out

    def lookup(self, target_id: str, client_ip: str) -> dict:
        with self._lock:
            out = self._state_locked((target_id, client_ip), self._clock())
            self._lookups.append({"target_id": target_id, "client_ip": client_ip, **out})
            return out

    def report(self, doc: dict) -> dict:
        """Applies one POSTed protectionStateRequest; raises ValueError for a malformed one."""
        target, client, action = doc.get("target_id"), doc.get("client_ip"), doc.get("action")
        if not isinstance(target, str) or not isinstance(client, str) or action not in ("failure", "success",
                                                                                         "denied"):
            raise ValueError("target_id, client_ip and action (failure, success, denied) are required")
        key = (target, client)
        with self._lock:
            now = self._clock()
            self._reports.append(dict(doc))
            if action == "success":
                self._entries.pop(key, None)
            elif action == "failure":
                e = self._entries.setdefault(key, {"failures": 0, "window_start": now, "blocked_until": 0.0})
                if e["blocked_until"] and e["blocked_until"] <= now:
                    e.update(failures=0, window_start=now, blocked_until=0.0)
                elif now - e["window_start"] > self.WINDOW and e["blocked_until"] <= now:
                    e.update(failures=0, window_start=now)
                e["failures"] += 1
                if e["failures"] >= self.MAX_FAILURES:
                    e["blocked_until"] = now + self.BLOCK
            return self._state_locked(key, now)

    def reports(self, action: Optional[str] = None) -> list[dict]:
        with self._lock:
            return [dict(r) for r in self._reports if action is None or r.get("action") == action]

    def lookups(self) -> list[dict]:
        with self._lock:
            return [dict(r) for r in self._lookups]


class SessionStore:
    """The coordinator's user sessions: a credential (the client's whole Authorization header value) maps to
    a user, its teams and the session version. revoke_user raises the user's version, so that the next
    session-versions poll announces it, and refuses the user's credentials from then on."""

    def __init__(self):
        self._lock = threading.Lock()
        self._sessions: dict[str, dict] = {}
        self._versions: dict[str, int] = {}

    def reset(self) -> None:
        with self._lock:
            self._sessions.clear()
            self._versions.clear()

    def add(self, credential: str, user_id: str, team_ids: tuple[str, ...] | list[str] = (),
            version: Optional[int] = None, expires_in: float = 3600.0) -> int:
        """Adds a session; version None takes the user's current version (1 for a new user). Returns it."""
        with self._lock:
            v = self._versions.setdefault(user_id, 1) if version is None else int(version)
            self._versions[user_id] = max(self._versions.get(user_id, 0), v)
            self._sessions[credential] = {"user_id": user_id, "team_ids": list(team_ids), "version": v,
                                          "expires_at": time.time() + expires_in}
            return v

    def revoke_user(self, user_id: str) -> int:
        with self._lock:
            self._versions[user_id] = self._versions.get(user_id, 0) + 1
            for cred in [c for c, s in self._sessions.items() if s["user_id"] == user_id]:
                del self._sessions[cred]
            return self._versions[user_id]

    def lookup(self, authorization: Optional[str]) -> tuple[int, Any]:
        with self._lock:
            s = self._sessions.get(authorization or "")
            if s is None or s["expires_at"] <= time.time():
                return 401, {"error": "invalid session"}
            return 200, {"expires_at": _rfc3339(s["expires_at"]),
                         "user": {"id": s["user_id"], "team_ids": list(s["team_ids"])},
                         "session_version": s["version"]}

    def versions(self) -> dict[str, int]:
        with self._lock:
            return dict(self._versions)


@dataclass
class Answer:
    """One scripted answer. body: dict/list (sent as JSON), str (UTF-8), bytes (raw) or None (empty).

    delay: seconds to wait before the status line is sent (a stalled coordinator).
    times: how many requests it serves before it is used up (None: all of them). Answers for one path are
    used in the order they were set; a used-up answer falls back to the next one, then to the default.
    close: close the connection without any answer (a transport failure).
    cut_body: announce the body's length plus 100 bytes, send the body, then close (a body that breaks off).
    method: None matches any method.
    """

    path: str
    status: int = 200
    body: Any = None
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0
    times: Optional[int] = None
    close: bool = False
    method: Optional[str] = None
    cut_body: bool = False

    def encoded_body(self) -> bytes:
        return _encode_body(self.body)

    @classmethod
    def from_dict(cls, d: dict) -> "Answer":
        body = d.get("body")
        if "body_base64" in d:
            body = base64.b64decode(d["body_base64"])
        if "body_repeat" in d:  # {"body_repeat": ["x", 17825792]}: large bodies without a large control message
            text, count = d["body_repeat"]
            body = text.encode() * int(count)
        return cls(path=d["path"], status=int(d.get("status", 200)), body=body,
                   headers=dict(d.get("headers") or {}), delay=float(d.get("delay", 0.0)),
                   times=d.get("times"), close=bool(d.get("close", False)), method=d.get("method"),
                   cut_body=bool(d.get("cut_body", False)))


def _encode_body(body: Any) -> bytes:
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode("utf-8")
    return json.dumps(body).encode("utf-8")


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: str
    headers: dict[str, str]  # names lower-cased; a repeated header keeps its values joined by ", "
    body: bytes
    time: float
    answered_status: Optional[int] = None
    kept_alive: bool = False  # it came on a connection that had served an earlier request
    connection: int = 0  # which accepted connection carried it (1, 2, ... per fake): how many a client opened

    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8"))

    def bearer(self) -> Optional[str]:
        auth = self.headers.get("authorization")
        if auth is None or not auth.startswith("Bearer "):
            return None
        return auth[len("Bearer "):]

    def to_dict(self) -> dict:
        return {"method": self.method, "path": self.path, "query": self.query, "headers": self.headers,
                "body": self.body.decode("utf-8", errors="replace"), "time": self.time,
                "answered_status": self.answered_status, "kept_alive": self.kept_alive,
                "connection": self.connection}


class FakeCoordinator:
    """The fake coordinator. Thread-safe; start() binds (port 0 picks a free one) and serves on a thread."""

    # Request bodies above this are refused: the fake itself must stay bounded.
    MAX_REQUEST_BODY = 64 << 20

    def __init__(self, host: str = "127.0.0.1", port: int = 0, tls_cert: Optional[str] = None,
                 tls_key: Optional[str] = None, reject_wrong_token: bool = True):
        self.host = host
        self._port = port
        self._tls_cert = tls_cert
        self._tls_key = tls_key or tls_cert
        self.ca_cert: Optional[str] = None  # the issuing CA's file, for a fake made by with_private_ca
        self.reject_wrong_token = reject_wrong_token
        self._lock = threading.Lock()
        self._answers: list[Answer] = []
        self._record: list[RecordedRequest] = []
        self._tokens: dict[str, Optional[str]] = {}
        self._violations: list[str] = []
        self._kept_alive_drops: list[list] = []  # [path, method or None, times left, predicate or None]
        self._server: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None
        self._cond = threading.Condition(self._lock)
        self._connections_accepted = 0
        # Stateful models behind the access gate's paths (each has a lock of its own).
        self.lockout = ProtectionLockout()
        self.sessions = SessionStore()

    @classmethod
    def with_private_ca(cls, directory: str, **kwargs: Any) -> "FakeCoordinator":
        """A fake serving HTTPS with a certificate from a private CA made in directory (make_private_ca); the
        CA file is in .ca_cert. Not started."""
        ca, cert, key = make_private_ca(directory, (kwargs.get("host", "127.0.0.1"),))
        fake = cls(tls_cert=cert, tls_key=key, **kwargs)
        fake.ca_cert = ca
        return fake

    # ---- lifecycle ----
    def start(self) -> "FakeCoordinator":
        handler = _make_handler(self)
        server = ThreadingHTTPServer((self.host, self._port), handler, bind_and_activate=False)
        server.daemon_threads = True
        server.allow_reuse_address = True
        server.server_bind()
        server.server_activate()
        if self._tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self._tls_cert, self._tls_key)
            # The handshake runs on the request's thread (first read), not in the accept loop.
            server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="fake-coordinator", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None

    def __enter__(self) -> "FakeCoordinator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        assert self._server is not None, "not started"
        return self._server.server_address[1]

    @property
    def scheme(self) -> str:
        return "https" if self._tls_cert else "http"

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.host}:{self.port}"

    # ---- scripting ----
    def set_answer(self, path: str, status: int = 200, body: Any = None, headers: Optional[dict] = None,
                   delay: float = 0.0, times: Optional[int] = None, close: bool = False,
                   method: Optional[str] = None, replace: bool = True, cut_body: bool = False) -> None:
        """Scripts the answer for path. replace=True drops earlier scripted answers of that path (and method)."""
        answer = Answer(path=path, status=status, body=body, headers=dict(headers or {}), delay=delay,
                        times=times, close=close, method=method, cut_body=cut_body)
        self.add_answer(answer, replace=replace)

    def set_waf_rules(self, rules: list, status: int = 200, times: Optional[int] = None) -> None:
        """Scripts GET /v1/waf/rules: the managed WAF rule records (dicts with "id", "name", "pattern",
        "definition_json", "enabled", "mode", ...) as the JSON array the node pulls."""
        self.set_answer(WAF_RULES_PATH, status=status, body=list(rules), times=times)

    def set_firewall_rules(self, rules: list, updated_at: Optional[str] = None, status: int = 200,
                           times: Optional[int] = None) -> None:
        """Scripts GET /v1/firewall-rules/sync: the rule records (dicts with "id", "direction", "action",
        "protocol", "ports", "source", "destination", "interface", "enabled", ...) stamped with updated_at
        (RFC 3339; None leaves the key out)."""
        body: dict[str, Any] = {"rules": list(rules)}
        if updated_at is not None:
            body["updated_at"] = updated_at
        self.set_answer(FIREWALL_SYNC_PATH, status=status, body=body, times=times, method="GET")

    def add_answer(self, answer: Answer, replace: bool = False) -> None:
        with self._lock:
            if replace:
                self._answers = [a for a in self._answers
                                 if not (a.path == answer.path and a.method == answer.method)]
            self._answers.append(answer)

    def drop_kept_alive(self, path: str, method: Optional[str] = None, times: int = 1,
                        where: Optional[Callable[["RecordedRequest"], bool]] = None) -> None:
        """The next `times` requests to path (and method, None: any; and for which where holds, None: all) that
        arrive on a kept-alive connection are taken as usual (recorded, and applied to the stateful models) and
        then the connection is closed without their answer: the coordinator acted on the request, and the
        connection died before the node heard back, as when a server gives up an idle connection just as the
        next request arrives. Requests on fresh connections are not affected."""
        with self._lock:
            self._kept_alive_drops.append([path, method.upper() if method else None, int(times), where])

    def _take_kept_alive_drop(self, rec: "RecordedRequest") -> bool:
        if not rec.kept_alive:
            return False
        with self._lock:
            for d in self._kept_alive_drops:
                if d[0] == rec.path and d[1] in (None, rec.method) and d[2] > 0 and (d[3] is None or d[3](rec)):
                    d[2] -= 1
                    return True
        return False

    def expect_token(self, path: str, token: Optional[str]) -> None:
        """Every request to path must carry "Authorization: Bearer <token>" (None: no Authorization header)."""
        with self._lock:
            self._tokens[path] = token

    def reset(self) -> None:
        with self._lock:
            self._answers.clear()
            self._record.clear()
            self._tokens.clear()
            self._violations.clear()
            self._kept_alive_drops.clear()
        self.lockout.reset()
        self.sessions.reset()

    def add_session(self, credential: str, user_id: str, team_ids=(), version: Optional[int] = None,
                    expires_in: float = 3600.0) -> int:
        """A session the coordinator accepts for the Authorization header value credential (see SessionStore)."""
        return self.sessions.add(credential, user_id, team_ids, version, expires_in)

    def revoke_user(self, user_id: str) -> int:
        """Revokes every session of user_id; returns the user's new session version."""
        return self.sessions.revoke_user(user_id)

    # ---- heartbeat scripting ----
    def answer_heartbeat(self, body: Optional[dict] = None, status: int = 200, headers: Optional[dict] = None,
                         times: Optional[int] = 1) -> None:
        """Queues one heartbeat answer (after the ones already queued); used-up answers fall back to the
        default. body: mesh_cert, mesh_key, mesh_ca_cert and the rest of the heartbeat answer."""
        self.set_answer(HEARTBEAT_PATH, status=status, body=body if body is not None else {}, headers=headers,
                        times=times, method="POST", replace=False)

    def expire_node_token(self, times: Optional[int] = 1) -> None:
        """Queues the coordinator's token-expired answer: 401 with "X-Node-Token-Expired: 1"."""
        self.answer_heartbeat({"error": "node token expired"}, status=401,
                              headers={"X-Node-Token-Expired": "1"}, times=times)

    def rotate_node_token_to(self, token: str, expires_at: Optional[str] = None) -> None:
        """What POST /v1/auth/node-token/rotate answers from now on."""
        body: dict[str, Any] = {"token": token}
        if expires_at:
            body["expires_at"] = expires_at
        self.set_answer(ROTATE_PATH, status=200, body=body, method="POST")

    def heartbeat_bodies(self) -> list[dict]:
        """The JSON body of every heartbeat received, oldest first."""
        return [r.json() for r in self.requests(HEARTBEAT_PATH, method="POST")]

    # ---- inspection ----
    def requests(self, path: Optional[str] = None, method: Optional[str] = None) -> list[RecordedRequest]:
        with self._lock:
            return [r for r in self._record
                    if (path is None or r.path == path) and (method is None or r.method == method)]

    def clear_requests(self) -> None:
        with self._lock:
            self._record.clear()

    def connections(self, path: Optional[str] = None) -> int:
        """How many connections carried the recorded requests (to path, or to any path)."""
        return len({r.connection for r in self.requests(path)})

    def _accept_connection(self) -> int:
        with self._lock:
            self._connections_accepted += 1
            return self._connections_accepted

    def token_violations(self) -> list[str]:
        with self._lock:
            return list(self._violations)

    def wait_for_requests(self, path: str, count: int = 1, timeout: float = 10.0) -> list[RecordedRequest]:
        """Waits until path has been requested count times (bounded by timeout); returns those requests."""
        timeout = scaled(timeout)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [r for r in self._record if r.path == path]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{path}: {len(got)} of {count} requests after {timeout}s")
                self._cond.wait(left)

    # ---- used by the handler ----
    def _record_request(self, rec: RecordedRequest) -> None:
        with self._cond:
            self._record.append(rec)
            self._cond.notify_all()

    def _check_token(self, rec: RecordedRequest) -> bool:
        with self._lock:
            if rec.path not in self._tokens:
                return True
            want = self._tokens[rec.path]
            got = rec.bearer() if "authorization" in rec.headers else None
            if got == want and (want is not None or "authorization" not in rec.headers):
                return True
            # The record never shows token values, only whether they matched.
            self._violations.append(f"{rec.method} {rec.path}: unexpected bearer token "
                                    f"({'none' if 'authorization' not in rec.headers else 'mismatch'})")
            return False

    def _model_answer(self, rec: RecordedRequest) -> Optional[Answer]:
        """The stateful default of the access gate's paths, or None for any other path."""
        key = (rec.method, rec.path)
        try:
            if key == ("GET", SESSION_PATH):
                status, body = self.sessions.lookup(rec.headers.get("authorization"))
            elif key == ("GET", SESSION_VERSIONS_PATH):
                status, body = 200, self.sessions.versions()
            elif key == ("GET", PROTECTION_STATE_PATH):
                q = urllib.parse.parse_qs(rec.query)
                if "target_id" not in q or "client_ip" not in q:
                    raise ValueError("target_id and client_ip are required")
                status, body = 200, self.lockout.lookup(q["target_id"][0], q["client_ip"][0])
            elif key == ("POST", PROTECTION_STATE_PATH):
                doc = json.loads(rec.body or b"null")
                if not isinstance(doc, dict):
                    raise ValueError("a JSON object is required")
                status, body = 200, self.lockout.report(doc)
            else:
                return None
        except ValueError as e:  # json.JSONDecodeError is one
            status, body = 400, {"error": str(e)}
        return Answer(path=rec.path, status=status, body=body)

    def _pick_answer(self, method: str, path: str, rec: Optional[RecordedRequest] = None) -> Optional[Answer]:
        with self._lock:
            for a in self._answers:
                if a.path != path or (a.method is not None and a.method.upper() != method):
                    continue
                if a.times is not None:
                    if a.times <= 0:
                        continue
                    a.times -= 1
                return a
        if rec is not None:
            modelled = self._model_answer(rec)
            if modelled is not None:
                return modelled
        default = DEFAULT_ANSWERS.get((method, path))
        if default is None:
            return None
        status, body = default()
        return Answer(path=path, status=status, body=body)


def _make_handler(fake: FakeCoordinator):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The head and the body of an answer are two writes: without this, each answer on a kept-alive
        # connection waits out the client's delayed acknowledgement.
        disable_nagle_algorithm = True
        server_version = "fake-coordinator"
        sys_version = ""

        def log_message(self, fmt, *args):  # quiet: tests read the record instead
            pass

        def handle(self):
            self._connection_id = fake._accept_connection()
            try:
                super().handle()
            except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
                pass

        def _read_body(self) -> Optional[bytes]:
            if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                chunks = []
                total = 0
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return b"".join(chunks)
                    total += size
                    if total > FakeCoordinator.MAX_REQUEST_BODY:
                        return None
                    chunks.append(self.rfile.read(size))
                    self.rfile.readline()
            length = int(self.headers.get("Content-Length") or 0)
            if length > FakeCoordinator.MAX_REQUEST_BODY:
                return None
            return self.rfile.read(length) if length > 0 else b""

        def _send(self, status: int, body: bytes, headers: Optional[dict] = None, cut: bool = False) -> None:
            self.send_response(status)
            headers = dict(headers or {})
            if not any(k.lower() == "content-type" for k in headers):
                headers["Content-Type"] = "application/json"
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body) + (100 if cut else 0)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            if cut:
                self.wfile.flush()
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def _serve(self):
            # One handler object serves one connection; the count tells a kept-alive connection from a new one.
            served = getattr(self, "_served", 0)
            self._served = served + 1
            body = self._read_body()
            if body is None:
                self._send(413, b"request body too large\n", {"Content-Type": "text/plain"})
                self.close_connection = True
                return
            parsed = urllib.parse.urlsplit(self.path)
            path, query = parsed.path, parsed.query
            if path.startswith(CONTROL_PREFIX):
                self._control(path[len(CONTROL_PREFIX):], query, body)
                return
            headers: dict[str, str] = {}
            for k, v in self.headers.items():
                key = k.lower()
                headers[key] = headers[key] + ", " + v if key in headers else v
            rec = RecordedRequest(method=self.command, path=path, query=query, headers=headers, body=body,
                                  time=time.time(), kept_alive=served > 0, connection=self._connection_id)
            token_ok = fake._check_token(rec)
            # A refused call changes no modelled state.
            modelled = token_ok or not fake.reject_wrong_token
            answer = fake._pick_answer(self.command, path, rec if modelled else None)
            if not token_ok and fake.reject_wrong_token:
                rec.answered_status = 401
                fake._record_request(rec)
                self._send(401, b'{"error":"unexpected token"}')
                return
            if answer is None:
                rec.answered_status = 404
                fake._record_request(rec)
                self._send(404, b"404 page not found\n", {"Content-Type": "text/plain; charset=utf-8"})
                return
            dropped = fake._take_kept_alive_drop(rec)
            rec.answered_status = None if answer.close or dropped else answer.status
            fake._record_request(rec)
            if not dropped and answer.delay > 0:
                time.sleep(answer.delay)
            if dropped or answer.close:
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            self._send(answer.status, answer.encoded_body(), answer.headers, cut=answer.cut_body)

        def _control(self, op: str, query: str, body: bytes) -> None:
            try:
                if op == "answer" and self.command == "POST":
                    doc = json.loads(body or b"{}")
                    fake.add_answer(Answer.from_dict(doc), replace=bool(doc.get("replace", True)))
                    self._send(200, b"{}")
                elif op == "reset" and self.command == "POST":
                    fake.reset()
                    self._send(200, b"{}")
                elif op == "drop" and self.command == "POST":
                    doc = json.loads(body or b"{}")
                    fake.drop_kept_alive(doc["path"], doc.get("method"), int(doc.get("times", 1)))
                    self._send(200, b"{}")
                elif op == "tokens" and self.command == "POST":
                    for p, t in json.loads(body or b"{}").items():
                        fake.expect_token(p, t)
                    self._send(200, b"{}")
                elif op == "requests" and self.command == "GET":
                    want = urllib.parse.parse_qs(query).get("path", [None])[0]
                    self._send(200, json.dumps([r.to_dict() for r in fake.requests(want)]).encode())
                elif op == "violations" and self.command == "GET":
                    self._send(200, json.dumps(fake.token_violations()).encode())
                else:
                    self._send(404, b'{"error":"unknown control operation"}')
            except (ValueError, KeyError, TypeError) as e:
                self._send(400, json.dumps({"error": str(e)}).encode())

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve

    return Handler


def load_routes(fake: FakeCoordinator, path: str) -> None:
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    for a in doc.get("answers", []):
        fake.add_answer(Answer.from_dict(a))
    for p, t in (doc.get("tokens") or {}).items():
        fake.expect_token(p, t)


def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="fake coordinator for tests")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port (printed as READY <port>)")
    ap.add_argument("--tls-cert", help="PEM certificate chain; serves HTTPS when given")
    ap.add_argument("--tls-key", help="PEM private key (default: the certificate file)")
    ap.add_argument("--routes", help="JSON file of scripted answers and expected tokens")
    ap.add_argument("--accept-wrong-token", action="store_true",
                    help="record token mismatches but answer normally instead of 401")
    ap.add_argument("--exit-on-stdin-eof", action="store_true",
                    help="also stop when standard input closes (a parent test process that died)")
    args = ap.parse_args(argv)

    fake = FakeCoordinator(host=args.host, port=args.port, tls_cert=args.tls_cert, tls_key=args.tls_key,
                           reject_wrong_token=not args.accept_wrong_token)
    if args.routes:
        load_routes(fake, args.routes)
    fake.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    print(f"READY {fake.port}", flush=True)
    if args.exit_on_stdin_eof:
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    while not done.wait(0.1):  # short waits: signal handlers run between them
        pass
    fake.stop()
    sys.stdout.flush()
    # Skip interpreter finalisation (seconds on a loaded machine, with handler threads still parked).
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
