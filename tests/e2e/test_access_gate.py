"""The access gate and the protection page through the whole node: a fake coordinator serving the routes, the
sessions and the password lockout, nginx as the backend, curl and Python as the clients, fail2ban-regex over
the node's own log lines."""

from __future__ import annotations

import base64
import concurrent.futures
import email.utils
import html.parser
import http.client
import json
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import free_port
from support.edge_env import API_TOKEN, edge_node, node_port, service, tls_context
from support.fake_coordinator import (PROTECTION_STATE_PATH, SESSION_PATH, SESSION_VERSIONS_PATH,
                                     FakeCoordinator)
from support.nginx import Nginx

COOKIE = "kavren_ingress_protection"
OTHER_SOURCE = "127.0.0.2"

# The backend echoes what reached it, the cookie included.
BACKEND_LOCATIONS = r"""
location = / { default_type text/plain; return 200 "ok\n"; }
location / {
  default_type application/json;
  return 200 '{"uri":"$request_uri","cookie":"$http_cookie"}';
}
"""


def bcrypt_hash(secret: str) -> str:
    out = subprocess.run(["htpasswd", "-nbB", "-C", "5", "x", secret], capture_output=True, text=True,
                         timeout=30, check=True).stdout.strip()
    return out.split(":", 1)[1]


@pytest.fixture
def backend(tmp_path):
    with Nginx(tmp_path / "nginx", locations=BACKEND_LOCATIONS) as ng:
        yield ng


def password_route(id: str, host: str, port: int, secret: str, mode: str = "password", **fields) -> dict:
    key = "pin_hash" if mode == "pin" else "password_hash"
    return service(id, host, port, protection_mode=mode, **{key: bcrypt_hash(secret) if secret else ""},
                   **fields)


# ---- clients ----

class Response:
    def __init__(self, status: int, headers: list[tuple[str, str]], body: bytes, version: str = "HTTP/1.1"):
        self.status = status
        self.headers = headers
        self.body = body
        self.version = version

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def all(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", errors="replace")


def request(node, host: str, path: str = "/", method: str = "GET", headers: dict | None = None,
            body: bytes | None = None, source: str | None = None, timeout: float = 20.0) -> Response:
    """One HTTPS/1.1 request to the node with SNI and Host = host, from source (an address of the loopback
    network) when given."""
    raw = socket.create_connection(("127.0.0.1", node_port(node)), timeout,
                                   source_address=(source, 0) if source else None)
    sock = tls_context().wrap_socket(raw, server_hostname=host)
    conn = http.client.HTTPSConnection("127.0.0.1", node_port(node), timeout=timeout, context=tls_context())
    conn.sock = sock
    try:
        hdrs = {"Host": host}
        hdrs.update(headers or {})
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        return Response(resp.status, resp.getheaders(), resp.read())
    finally:
        conn.close()


def curl(node, host: str, path: str, *args: str, ip: str = "127.0.0.1") -> Response:
    """curl over HTTPS to the node with host resolved to ip; args go before the URL."""
    port = node_port(node)
    run = subprocess.run(["curl", "-sk", "--max-time", "20", "--resolve", f"{host}:{port}:{ip}",
                          "-D", "-", *args, f"https://{host}:{port}{path}"],
                         capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    version, status = lines[0].split()[0], int(lines[0].split()[1])
    headers = [(k.strip(), v.strip()) for k, _, v in (line.partition(":") for line in lines[1:])]
    return Response(status, headers, body, version)


# ---- the protection page ----

class Page(html.parser.HTMLParser):
    """The elements of a protection page that matter: every start tag with its attributes, and the text
    inside each kind of element."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}

    def __init__(self, text: str):
        super().__init__(convert_charrefs=True)
        self.tags: list[tuple[str, dict[str, str | None]]] = []
        self.texts: dict[str, str] = {}
        self._open: list[str] = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag not in self.VOID:
            self._open.append(tag)

    def handle_endtag(self, tag):
        if tag in self._open:
            while self._open.pop() != tag:
                pass

    def handle_data(self, data):
        for tag in set(self._open):
            self.texts[tag] = self.texts.get(tag, "") + data

    def find(self, tag: str, **want: str) -> list[dict[str, str | None]]:
        return [a for t, a in self.tags if t == tag and all(a.get(k) == v for k, v in want.items())]

    def one(self, tag: str, **want: str) -> dict[str, str | None]:
        found = self.find(tag, **want)
        assert len(found) == 1, (tag, want, self.tags)
        return found[0]


def check_protection_page(resp: Response, status: int, lang: str, title: str, secret_label: str,
                          continue_label: str, pin: bool, action: str) -> str:
    """Checks the page as the node must write it; returns the challenge token."""
    assert resp.status == status, resp.text
    assert resp.header("Content-Type") == "text/html; charset=utf-8"
    page = Page(resp.text)
    assert page.one("html").get("lang") == lang
    assert any(a.get("charset", "").lower() == "utf-8" for a in page.find("meta"))
    assert page.find("meta", name="viewport")
    assert page.texts.get("title", "").strip() == title
    # Every denial page carries the error style.
    assert any("card" in (a.get("class") or "").split() and "is-error" in (a.get("class") or "").split()
               for _, a in page.tags), page.tags
    # A decorative icon hidden from assistive technology.
    assert any(a.get("aria-hidden") == "true" for _, a in page.tags)

    form = page.one("form")
    assert (form.get("method") or "").upper() == "POST"
    assert form.get("action") == action
    token = page.one("input", name="challenge_token")
    assert token.get("type") == "hidden" and token.get("value")
    field = page.one("input", name="secret")
    assert field.get("id") == "secret" and field.get("type") == "password"
    assert field.get("autocomplete") == ("one-time-code" if pin else "current-password")
    assert field.get("inputmode") == ("numeric" if pin else None)
    assert field.get("placeholder") == secret_label
    assert "required" in field and "autofocus" in field
    page.one("label", **{"for": "secret"})
    assert page.texts.get("label", "").strip() == secret_label
    assert field.get("aria-label") in (None, secret_label)
    buttons = page.find("button")
    assert len(buttons) == 1 and (buttons[0].get("type") or "submit") == "submit"
    assert buttons[0].get("aria-label") == continue_label or \
        page.texts.get("button", "").strip() == continue_label, (buttons, page.texts.get("button"))

    # Nothing is loaded from elsewhere: no external script, style sheet, image or font.
    for tag, attrs in page.tags:
        for name in ("src", "href"):
            value = (attrs.get(name) or "").strip().lower()
            assert not value.startswith(("http:", "https:", "//")), (tag, attrs)
        assert not (tag == "link" and "stylesheet" in (attrs.get("rel") or "")), attrs
        assert not (tag == "script" and attrs.get("src")), attrs
    assert "@import" not in resp.text
    assert all(u.startswith(("url(data:", "url(\"data:", "url('data:", "url(#"))
               for u in _css_urls(resp.text)), _css_urls(resp.text)
    return token["value"]


def _css_urls(text: str) -> list[str]:
    out, i = [], text.find("url(")
    while i >= 0:
        out.append(text[i:i + 12])
        i = text.find("url(", i + 1)
    return out


LABELS = {
    ("en", False): ("Protected", "Password", "Continue"),
    ("en", True): ("Protected", "PIN", "Continue"),
    ("ru", False): ("Защищено", "Пароль", "Продолжить"),
    ("ru", True): ("Защищено", "ПИН-код", "Продолжить"),
}


def test_protection_page_is_served_as_specified(start_node, backend):
    routes = [password_route("pw", "pw.gate.test", backend.port, "open sesame"),
              password_route("pin", "pin.gate.test", backend.port, "4711", mode="pin"),
              password_route("blank", "blank.gate.test", backend.port, ""),
              # The coordinator's spelling of the mode does not matter.
              password_route("loud", "loud.gate.test", backend.port, "open sesame", mode=" Password ")]
    # (route host, path as sent, Accept-Language, status, language, pin, form action)
    cases = [
        ("pw.gate.test", "/", None, 401, "en", False, "?__kavren_protection=1"),
        ("pin.gate.test", "/", None, 401, "en", True, "?__kavren_protection=1"),
        ("pw.gate.test", "/", "de-DE, ru;q=0.5", 401, "ru", False, "?__kavren_protection=1"),
        ("pin.gate.test", "/", "ru-RU", 401, "ru", True, "?__kavren_protection=1"),
        ("pin.gate.test", "/", "fr", 401, "en", True, "?__kavren_protection=1"),
        ("pw.gate.test", "/", "ru;q=0.7, en;q=0.7", 401, "ru", False, "?__kavren_protection=1"),
        # The visitor's query comes back through the form, query-escaped.
        ("pw.gate.test", '/docs/a?x=1&y=%3Cb%3E&q="t"', None, 401, "en", False,
         "?__kavren_protection=1&return=" + urllib.parse.quote_plus('x=1&y=%3Cb%3E&q="t"', safe="")),
        # A password route without a hash refuses everyone.
        ("blank.gate.test", "/", None, 403, "en", False, "?__kavren_protection=1"),
        ("loud.gate.test", "/", None, 401, "en", False, "?__kavren_protection=1"),
    ]
    with edge_node(start_node, routes) as env:
        for host, path, lang_header, status, lang, pin, action in cases:
            headers = {"Accept-Language": lang_header} if lang_header else {}
            resp = request(env.node, host, path, headers=headers)
            title, secret_label, continue_label = LABELS[(lang, pin)]
            try:
                check_protection_page(resp, status, lang, title, secret_label, continue_label, pin, action)
            except AssertionError as e:
                raise AssertionError(f"{host}{path} {lang_header!r}: {e}") from e
            assert resp.header("Retry-After") is None
        # Reports of the denials reach the coordinator with the node's token.
        denied = env.coordinator.lockout.reports("denied")
        assert {(r["target_id"], r["reason"]) for r in denied} == {
            ("pw", "Unauthorized"), ("pin", "Unauthorized"), ("blank", "Forbidden"), ("loud", "Unauthorized")}
        assert env.coordinator.token_violations() == []


@pytest.mark.parametrize("proto", ["--http1.1", "--http2"])
def test_basic_secret_lockout_with_curl(start_node, backend, proto):
    route = password_route("lock", "lock.gate.test", backend.port, "right secret")
    with edge_node(start_node, [route]) as env:
        fake, node = env.coordinator, env.node
        fake.expect_token(PROTECTION_STATE_PATH, API_TOKEN)

        def lock(path: str, *args: str) -> Response:
            return curl(node, "lock.gate.test", path, proto, *args)

        # A browser that signed in earlier keeps its session through the lockout below.
        token, action = page_token(node, "lock.gate.test", "/")
        signed = request(node, "lock.gate.test", "/" + action, "POST", FORM, form_body(token, "right secret"))
        assert signed.status == 303
        session_cookie = signed.header("Set-Cookie").split(";")[0]
        fake.lockout.reset()

        ok = lock("/", "-u", "x:right secret")
        assert (ok.status, ok.body) == (200, b"ok\n")
        assert ok.version == {"--http1.1": "HTTP/1.1", "--http2": "HTTP/2"}[proto]
        assert [r["action"] for r in fake.lockout.reports()] == ["success"]

        # Malformed credentials are no guesses: refused, nothing counted.
        for header in ("Basic !!!notbase64", "Basic eG5vY29sb24=", "Basic eDo=", "basic eDpiYWQ=", "Bearer x"):
            resp = lock("/", "-H", f"Authorization: {header}")
            assert resp.status == 401, header
        assert fake.lockout.reports("failure") == []

        statuses = []
        for _ in range(5):
            resp = lock("/", "-u", "x:bad")
            statuses.append(resp.status)
            assert resp.header("Content-Type") == "text/html; charset=utf-8"
        assert statuses == [401, 401, 401, 401, 429]
        retry = resp.header("Retry-After")
        assert retry is not None and 0 < int(retry) <= 300, resp.headers
        failures = fake.lockout.reports("failure")
        assert len(failures) == 5
        assert all(f == {"target_id": "lock", "client_ip": "127.0.0.1", "action": "failure",
                         "reason": "invalid_secret"} for f in failures), failures

        # Locked out: refused before any secret is compared, the right one included.
        for creds in ("x:bad", "x:right secret"):
            resp = lock("/", "-u", creds)
            assert resp.status == 429 and resp.header("Retry-After"), creds
        assert len(fake.lockout.reports("failure")) == 5
        assert {r["reason"] for r in fake.lockout.reports("denied")} == {"Unauthorized", "Too Many Requests"}
        # The form too: the page comes with the retry time, and the right secret is not even compared.
        page = lock("/")
        assert page.status == 429 and page.header("Retry-After")
        token = Page(page.text).one("input", name="challenge_token")["value"]
        posted = lock("/?__kavren_protection=1", "--data-urlencode", f"challenge_token={token}",
                      "--data-urlencode", "secret=right secret")
        assert posted.status == 429 and posted.header("Retry-After") and posted.header("Set-Cookie") is None
        assert len(fake.lockout.reports("failure")) == 5
        # Forwarding headers from an untrusted peer change nothing: the lockout is keyed on the peer.
        assert lock("/", "-H", "X-Forwarded-For: 198.51.100.7", "-u", "x:right secret").status == 429
        assert lock("/", "-H", f"Cookie: {session_cookie}").status == 200
        # The lockout is the client's own: another address still gets in.
        other = lock("/", "--interface", OTHER_SOURCE, "-u", "x:right secret")
        assert other.status == 200
        assert fake.token_violations() == []


def test_parallel_wrong_guesses_are_each_counted(start_node, backend):
    route = password_route("par", "par.gate.test", backend.port, "right secret")
    guesses = 20
    with edge_node(start_node, [route]) as env:
        start = threading.Barrier(guesses)

        def guess(i: int) -> int:
            start.wait(timeout=30)
            auth = "Basic " + base64.b64encode(f"x:wrong-{i}".encode()).decode()
            return request(env.node, "par.gate.test", "/", headers={"Authorization": auth}).status

        with concurrent.futures.ThreadPoolExecutor(guesses) as pool:
            statuses = list(pool.map(guess, range(guesses)))

        # However the guesses interleave, only four can be answered as plain wrong guesses.
        assert sorted(statuses) == [401] * 4 + [429] * (guesses - 4), statuses
        lockout = env.coordinator.lockout
        failures = len(lockout.reports("failure"))
        # Each guess either had its secret compared and reported as a failure, or found the client already
        # locked out. Every 429 answer also looks the lockout up once more for its retry time.
        blocked_lookups = sum(1 for l in lockout.lookups() if l["blocked"])
        refused_before_compare = blocked_lookups - statuses.count(429)
        assert failures >= 5
        assert failures + refused_before_compare == guesses, (failures, lockout.lookups())
        assert lockout.lookup("par", "127.0.0.1")["failures"] == failures


def form_body(token: str, secret: str) -> bytes:
    return urllib.parse.urlencode({"challenge_token": token, "secret": secret}).encode()


FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def page_token(node, host: str, path: str, source: str | None = None) -> tuple[str, str]:
    """GETs the protection page of path; returns (token, form action)."""
    resp = request(node, host, path, source=source)
    assert resp.status == 401, resp.text
    page = Page(resp.text)
    return page.one("input", name="challenge_token")["value"], page.one("form")["action"]


# ---- parallel guesses with the coordinator keeping the counts ----

class Guesser:
    """Sends guesses at one password route from 127.0.0.1, as Basic credentials or through the protection
    form (with one challenge token for every post). admitted(status) tells a sign-in from a refusal."""

    def __init__(self, node, host: str, how: str):
        self.node, self.host, self.how = node, host, how
        self.token = page_token(node, host, "/")[0] if how == "form" else ""

    def guess(self, secret: str) -> int:
        if self.how == "basic":
            auth = "Basic " + base64.b64encode(f"x:{secret}".encode()).decode()
            return request(self.node, self.host, "/", headers={"Authorization": auth}).status
        return request(self.node, self.host, "/?__kavren_protection=1", "POST", FORM,
                       form_body(self.token, secret)).status

    def admitted(self, status: int) -> bool:
        return status == (200 if self.how == "basic" else 303)

    def at_once(self, secrets: list[str]) -> list[int]:
        start = threading.Barrier(len(secrets))

        def one(secret: str) -> int:
            start.wait(timeout=30)
            return self.guess(secret)

        with concurrent.futures.ThreadPoolExecutor(len(secrets)) as pool:
            return list(pool.map(one, secrets))


def fail_at_coordinator(fake: FakeCoordinator, target: str, times: int) -> None:
    """Counts failures of 127.0.0.1 on target at the fake directly, as earlier wrong guesses would have."""
    for _ in range(times):
        fake.lockout.report({"target_id": target, "client_ip": "127.0.0.1", "action": "failure"})


@pytest.mark.parametrize("how", ["basic", "form"])
def test_parallel_guesses_after_four_failures_get_one_comparison(start_node, backend, how):
    route = password_route("par4", "par4.gate.test", backend.port, "right secret")
    with edge_node(start_node, [route]) as env:
        fake = env.coordinator
        guesser = Guesser(env.node, "par4.gate.test", how)
        fail_at_coordinator(fake, "par4", 4)

        statuses = guesser.at_once([f"wrong-{i}" for i in range(30)])

        # Sequentially the next wrong guess is compared and locks the client out, and every later one is
        # refused before its comparison; in parallel it must go the same way.
        assert statuses == [429] * 30, statuses
        failures = fake.lockout.reports("failure")
        assert len(failures) == 4 + 1, len(failures)
        assert fake.lockout.lookup("par4", "127.0.0.1")["blocked"]


@pytest.mark.parametrize("how", ["basic", "form"])
def test_right_secret_among_parallel_wrong_ones_gets_no_extra_comparison(start_node, backend, how):
    route = password_route("race", "race.gate.test", backend.port, "right secret")
    # Unguarded, nearly every round broke the rules.
    rounds = 20
    with edge_node(start_node, [route]) as env:
        fake = env.coordinator
        guesser = Guesser(env.node, "race.gate.test", how)
        admitted_rounds = 0
        for rnd in range(rounds):
            fake.lockout.reset()
            fail_at_coordinator(fake, "race", 4)
            secrets = ["right secret"] + [f"wrong-{rnd}-{i}" for i in range(9)]
            statuses = guesser.at_once(secrets)
            reports = [r["action"] for r in fake.lockout.reports() if r["action"] != "denied"][4:]
            # One client may only have its attempts compared one after another. With one failure left, either
            # the right secret came first (admitted, its success clears the count, and five of the wrong ones
            # are then compared until the block), or a wrong one did and locked everything else out.
            if guesser.admitted(statuses[0]):
                admitted_rounds += 1
                assert reports == ["success"] + ["failure"] * 5, (rnd, reports, statuses)
                assert sorted(statuses[1:]) == [401] * 4 + [429] * 5, (rnd, statuses)
            else:
                assert statuses[0] == 429, (rnd, statuses)
                assert reports == ["failure"], (rnd, reports, statuses)
                assert statuses[1:].count(429) == 9, (rnd, statuses)
        # On a fair race the right secret is first in about one round of ten; nothing lets it win every time.
        assert admitted_rounds < rounds, admitted_rounds


def test_failure_report_is_sent_once_when_its_kept_alive_connection_dies(start_node, backend):
    host = "once.gate.test"
    with edge_node(start_node, [password_route("once", host, backend.port, "right secret")]) as env:
        fake, node = env.coordinator, env.node
        # The coordinator counts the report and the connection dies before the node hears back. Sending it
        # again on a new connection would count the same wrong guess twice. Only the failure report is
        # dropped: the "denied" report that follows each refused guess goes to the same path.
        fake.drop_kept_alive(PROTECTION_STATE_PATH, method="POST", times=1,
                             where=lambda rec: rec.json().get("action") == "failure")
        def failure_posts() -> list:
            return [p for p in fake.requests(PROTECTION_STATE_PATH, "POST") if p.json()["action"] == "failure"]

        # The drop needs the report on a kept-alive connection. Another request of the node to the coordinator
        # (a sync, a heartbeat) can take the idle connection just then; the report goes out on a fresh one and
        # is answered as usual, so the guess is made again, a few times at most (under the lockout's five).
        for _ in range(3):
            resp = curl(node, host, "/", "-u", "x:bad")
            posts = failure_posts()
            if posts and posts[-1].kept_alive:
                break
            assert resp.status == 401, resp.text
        tries = len(posts)
        assert [p.kept_alive for p in posts] == [False] * (tries - 1) + [True], [p.to_dict() for p in posts]
        assert len(fake.lockout.reports("failure")) == tries
        # Whether the failure was counted is unknown to the node: the route answers as for any report it could
        # not make.
        assert resp.status == 503, ([p.to_dict() for p in fake.requests(PROTECTION_STATE_PATH)], resp.text[:200])
        line = node.wait_for_line("ingress_protection_state_unavailable", timeout=10)
        assert line["resource"] == "once" and line["reason"] == "invalid_secret"
        # The next guess is reported (and counted) once, as usual.
        assert curl(node, host, "/", "-u", "x:bad").status == 401
        assert len(failure_posts()) == tries + 1
        assert len(fake.lockout.reports("failure")) == tries + 1


def test_form_post_sets_cookie_that_reaches_backend(start_node, backend):
    host = "form.gate.test"
    routes = [password_route("form", host, backend.port, "open sesame"),
              password_route("admin", host, backend.port, "other secret", path="/admin")]
    with edge_node(start_node, routes) as env:
        node = env.node
        token, action = page_token(node, host, "/inspect?q=1")
        assert action == "?__kavren_protection=1&return=q%3D1"

        wrong = request(node, host, "/inspect" + action, "POST", FORM, form_body(token, "nope"))
        assert wrong.status == 401 and wrong.header("Set-Cookie") is None
        check_protection_page(wrong, 401, "en", *LABELS[("en", False)], False,
                              "?__kavren_protection=1&return=" +
                              urllib.parse.quote_plus("__kavren_protection=1&return=q%3D1", safe=""))

        before = time.time()
        resp = request(node, host, "/inspect" + action, "POST", FORM, form_body(token, "open sesame"))
        assert resp.status == 303, resp.text
        assert resp.header("Location") == "/inspect?q=1"
        cookies = resp.all("Set-Cookie")
        assert len(cookies) == 1
        parts = [p.strip() for p in cookies[0].split(";")]
        name, _, value = parts[0].partition("=")
        assert name == COOKIE and "." in value
        attrs = {p.partition("=")[0].lower(): p.partition("=")[2] for p in parts[1:]}
        assert attrs.get("path") == "/"
        assert "httponly" in attrs and "secure" in attrs and attrs.get("samesite", "").lower() == "lax"
        assert "domain" not in attrs and "max-age" not in attrs
        expires = email.utils.parsedate_to_datetime(attrs["expires"]).timestamp()
        assert abs(expires - (before + 12 * 3600)) < 120, attrs["expires"]

        seen = request(node, host, "/inspect?q=1", headers={"Cookie": f"{COOKIE}={value}"})
        assert seen.status == 200, seen.text
        echoed = json.loads(seen.body)
        assert f"{COOKIE}={value}" in echoed["cookie"] and echoed["uri"] == "/inspect?q=1"

        # The cookie belongs to its route: another protected route of the same host still asks, and a form
        # token of one route is refused by the other.
        assert request(node, host, "/admin/x", headers={"Cookie": f"{COOKIE}={value}"}).status == 401
        foreign = request(node, host, "/admin/x" + action, "POST", FORM, form_body(token, "other secret"))
        assert foreign.status == 400 and foreign.header("Set-Cookie") is None

        # An altered cookie is ignored and the page comes back.
        payload, _, sig = value.partition(".")
        tampered = payload[:-1] + ("A" if payload[-1] != "A" else "B") + "." + sig
        assert request(node, host, "/inspect", headers={"Cookie": f"{COOKIE}={tampered}"}).status == 401

        # The redirect stays on this site whatever the path decodes to or the return value holds, and no
        # request text reaches the header unescaped.
        token, _ = page_token(node, host, "/")
        for target, location in [
            ("/%5Cevil.example?__kavren_protection=1", "/%5Cevil.example"),
            ("/?__kavren_protection=1&return=%2F%2Fevil.example", "/?//evil.example"),
            ("/?__kavren_protection=1&return=a%0D%0ASet-Cookie:%20evil=1", "/?a%0D%0ASet-Cookie:%20evil=1"),
            ("/x%20y/%E2%82%AC?__kavren_protection=1&return=%20q%3D%C3%A9%20", "/x%20y/%E2%82%AC?q=%C3%A9"),
        ]:
            resp = request(node, host, target, "POST", FORM, form_body(token, "open sesame"))
            assert (resp.status, resp.header("Location")) == (303, location), target
            assert len(resp.all("Set-Cookie")) == 1 and resp.all("Set-Cookie")[0].startswith(COOKIE + "="), target


def test_form_post_from_another_address_is_refused(start_node, backend):
    host = "addr.gate.test"
    with edge_node(start_node, [password_route("addr", host, backend.port, "open sesame")]) as env:
        node = env.node
        token, action = page_token(node, host, "/")
        body = form_body(token, "open sesame")

        moved = request(node, host, "/" + action, "POST", FORM, body, source=OTHER_SOURCE)
        assert moved.header("Set-Cookie") is None
        check_protection_page(moved, 400, "en", *LABELS[("en", False)], False,
                              "?__kavren_protection=1&return=__kavren_protection%3D1")

        form_args = ("--data-urlencode", f"challenge_token={token}", "--data-urlencode", "secret=open sesame")
        moved2 = curl(node, host, "/" + action, "--http2", "--interface", OTHER_SOURCE, *form_args)
        assert (moved2.version, moved2.status, moved2.header("Set-Cookie")) == ("HTTP/2", 400, None)

        # The token itself was fine: from the address that loaded the page it signs in, over either protocol.
        same = request(node, host, "/" + action, "POST", FORM, body)
        assert same.status == 303 and same.header("Location") == "/"
        assert same.header("Set-Cookie").startswith(COOKIE + "=")
        same2 = curl(node, host, "/" + action, "--http2", *form_args)
        assert (same2.version, same2.status, same2.header("Location")) == ("HTTP/2", 303, "/")
        assert same2.header("Set-Cookie").startswith(COOKIE + "=")


def test_session_route_accepts_coordinator_session_until_revoked(start_node, backend):
    host = "users.gate.test"
    route = service("users", host, backend.port, allowed_user_ids=["u-alice"], allowed_team_ids=["t-ops"])
    with edge_node(start_node, [route]) as env:
        fake, node = env.coordinator, env.node
        fake.expect_token(SESSION_VERSIONS_PATH, API_TOKEN)
        started = time.monotonic()
        fake.add_session("Bearer alice-token", "u-alice", version=3)
        fake.add_session("Bearer carol-token", "u-carol", team_ids=["t-dev", "t-ops"])
        fake.add_session("Bearer bob-token", "u-bob", team_ids=["t-dev"])

        def status(auth: str | None) -> int:
            resp = request(node, host, "/inspect", headers={"Authorization": auth} if auth else {})
            if resp.status != 200:
                assert resp.body == b"", resp.body  # denials of session routes are a bare status
            return resp.status

        assert status("Bearer alice-token") == 200
        assert status("Bearer carol-token") == 200  # by team
        assert status("Bearer bob-token") == 403
        assert status("Bearer nobody") == 401
        assert status(None) == 401
        # The coordinator saw the client's own credential, never the node's token; a session without one
        # makes no call at all.
        asked = [r.headers.get("authorization") for r in fake.requests(SESSION_PATH)]
        assert asked == ["Bearer alice-token", "Bearer carol-token", "Bearer bob-token", "Bearer nobody"]

        # A cached session is used until its expiry, then looked up again.
        fake.add_session("Bearer short-token", "u-erin", team_ids=["t-ops"], expires_in=2)
        assert status("Bearer short-token") == 200
        assert status("Bearer short-token") == 200
        time.sleep(3)
        assert status("Bearer short-token") == 401
        assert [r.headers.get("authorization") for r in fake.requests(SESSION_PATH)][4:] == \
            ["Bearer short-token"] * 2

        fake.revoke_user("u-alice")
        polls_before = len(fake.requests(SESSION_VERSIONS_PATH))
        if polls_before == 0:
            # Until the next version poll the cached session still serves, without a coordinator call.
            assert status("Bearer alice-token") == 200
            assert len(fake.requests(SESSION_PATH)) == 6
        # The poll runs 30 s after start and every 30 s after that; the bound leaves room for a loaded machine.
        fake.wait_for_requests(SESSION_VERSIONS_PATH, count=polls_before + 1,
                               timeout=max(5.0, 60 - (time.monotonic() - started)))
        time.sleep(0.5)
        assert status("Bearer alice-token") == 401
        assert status("Bearer carol-token") == 200
        assert fake.token_violations() == []


FAIL2BAN_AUTH_FILTER = """[Definition]
failregex = "msg":"security_event event=auth_failure ip=<HOST>.*component=ingress
            "msg":"security_event event=login_failure ip=<HOST>.*component=ingress
"""


def fail2ban_matches(log_text: str, tmp_path) -> list[str]:
    assert shutil.which("fail2ban-regex"), "fail2ban-regex is not installed"
    log = tmp_path / "node.log"
    log.write_text(log_text)
    conf = tmp_path / "kavren-ingress-auth.conf"
    conf.write_text(FAIL2BAN_AUTH_FILTER)
    run = subprocess.run(["fail2ban-regex", "-o", "ip", str(log), str(conf)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    return sorted(run.stdout.split())


def test_fail2ban_counts_only_rejected_credentials(start_node, backend, tmp_path):
    routes = [service("users", "users.f2b.test", backend.port, allowed_user_ids=["u-alice"]),
              password_route("pw", "pw.f2b.test", backend.port, "open sesame")]
    with edge_node(start_node, routes) as env:
        fake, node = env.coordinator, env.node
        fake.add_session("Bearer alice-token", "u-alice")
        fake.add_session("Bearer bob-token", "u-bob")
        expected = []
        # Visitors without a credential are no failed logins.
        for _ in range(3):
            assert request(node, "users.f2b.test", "/").status == 401
        for i in range(4):
            assert request(node, "users.f2b.test", "/", headers={"Authorization": f"Bearer bad-{i}"}).status == 401
            expected.append("127.0.0.1")
        for i in range(2):
            resp = request(node, "users.f2b.test", "/", headers={"Authorization": f"Bearer bad-{i}"},
                           source=OTHER_SOURCE)
            assert resp.status == 401
            expected.append(OTHER_SOURCE)
        # A valid session without the right is a denial, not a failed login.
        assert request(node, "users.f2b.test", "/", headers={"Authorization": "Bearer bob-token"}).status == 403
        assert request(node, "users.f2b.test", "/", headers={"Authorization": "Bearer alice-token"}).status == 200
        assert fake.lockout.reports("denied") == [{"target_id": "users", "client_ip": "127.0.0.1",
                                                    "action": "denied", "reason": "forbidden"}]
        # Wrong secrets of a password route go to the lockout, not to the ban jail.
        assert curl(node, "pw.f2b.test", "/", "-u", "x:bad").status == 401
        result = node.stop()
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout
    assert lines.count("security_event event=auth_denied ip=127.0.0.1") == 1
    assert fail2ban_matches(lines, tmp_path) == sorted(expected)


def test_coordinator_failures_close_the_route(start_node, backend):
    routes = [password_route("pw", "pw.down.test", backend.port, "open sesame"),
              service("users", "users.down.test", backend.port, allowed_user_ids=["u-alice"])]
    with edge_node(start_node, routes) as env:
        fake, node = env.coordinator, env.node
        fake.set_answer(PROTECTION_STATE_PATH, status=500, body={"error": "down"}, method="GET")
        resp = curl(node, "pw.down.test", "/", "-u", "x:open sesame")
        assert resp.status == 503 and resp.header("Content-Type") == "text/html; charset=utf-8"
        line = node.wait_for_line("ingress_protection_state_unavailable", timeout=10)
        assert line["resource"] == "pw" and line["client_ip"] == "127.0.0.1" and "500" in line["error"]
        assert fake.requests(PROTECTION_STATE_PATH, "POST") == []  # a 503 is not reported
        # A failure the coordinator cannot be told about closes the route as well.
        fake.set_answer(PROTECTION_STATE_PATH, status=200, body={}, method="GET")
        fake.set_answer(PROTECTION_STATE_PATH, status=502, body={}, method="POST")
        assert curl(node, "pw.down.test", "/", "-u", "x:bad").status == 503
        assert [r.json()["action"] for r in fake.requests(PROTECTION_STATE_PATH, "POST")] == ["failure"]

        fake.set_answer(SESSION_PATH, status=500, body={"error": "down"})
        resp = request(node, "users.down.test", "/", headers={"Authorization": "Bearer alice"})
        assert (resp.status, resp.body) == (502, b"")
        fake.set_answer(SESSION_PATH, close=True)
        assert request(node, "users.down.test", "/", headers={"Authorization": "Bearer alice"}).status == 502
        # Nothing was cached from the failed lookups.
        fake.set_answer(SESSION_PATH, status=200, body={"user": {"id": "u-bob", "team_ids": []},
                                                        "session_version": 1})
        assert request(node, "users.down.test", "/", headers={"Authorization": "Bearer alice"}).status == 403


def test_password_route_without_api_token_answers_503(start_node, backend):
    fake = FakeCoordinator(reject_wrong_token=False).start()
    try:
        with edge_node(start_node, [password_route("pw", "pw.notoken.test", backend.port, "open sesame")],
                       env={"KAVREN_INGRESS_API_TOKEN": ""}, coordinator=fake) as env:
            for method, path, body in (("GET", "/", None), ("POST", "/?__kavren_protection=1", b"secret=x")):
                resp = request(env.node, "pw.notoken.test", path, method, FORM, body)
                assert resp.status == 503, (method, resp.text)
                assert resp.header("Content-Type") == "text/plain; charset=utf-8"
                assert resp.body == b"ingress protection session signing is not configured\n"
    finally:
        fake.stop()


# The node's listen address, the address curl connects to, and the client address the gate must see: an
# IPv4 client of an IPv6 socket arrives IPv4-mapped and is the plain IPv4 address everywhere.
@pytest.mark.parametrize("listen,connect,client", [("[::1]", "::1", "::1"),
                                                   ("[::ffff:127.0.0.1]", "::ffff:127.0.0.1", "127.0.0.1")])
def test_client_address_forms(start_node, backend, listen, connect, client):
    routes = [password_route("pw", "pw.v6.test", backend.port, "open sesame"),
              service("users", "users.v6.test", backend.port, allowed_user_ids=["u-alice"])]
    with edge_node(start_node, routes, env={"KAVREN_INGRESS_LISTEN": f"{listen}:{free_port()}"}) as env:
        fake, node = env.coordinator, env.node
        page = curl(node, "pw.v6.test", "/", ip=connect)
        token = Page(page.text).one("input", name="challenge_token")["value"]
        signed = curl(node, "pw.v6.test", "/?__kavren_protection=1", "--data-urlencode", f"challenge_token={token}",
                      "--data-urlencode", "secret=open sesame", ip=connect)
        assert signed.status == 303, signed.text
        assert curl(node, "pw.v6.test", "/", "-u", "x:bad", ip=connect).status == 401
        assert [(r["action"], r["client_ip"]) for r in fake.lockout.reports() if r["action"] != "denied"] == \
            [("success", client), ("failure", client)]
        assert curl(node, "users.v6.test", "/", "-H", "Authorization: Bearer bad", ip=connect).status == 401
        result = node.stop()
    assert f"security_event event=auth_failure ip={client} status=401 component=ingress" in result.stdout
