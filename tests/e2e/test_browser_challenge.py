"""The WAF's proof-of-work page in a real browser: the system's headless Chromium (tests/browser/challenge.js)
against the challenge behind our HTTP server (tests/waf/tools/challenge_server.cpp, HTTPS with HTTP/2).

The browser gets the 403 page, finds the smallest nonce (checked against one computed here), posts it, is
sent back with a 303 to the exact page it asked for and lands there with the clearance cookie; once with Web
Crypto and once with crypto.subtle deleted, so that the page's own SHA-256 must find the same nonce. Without
JavaScript the form posts no nonce. A spent token, and a page token presented as the clearance cookie, are
refused; a hostile query string runs no script, whether the browser escaped it or the page was asked for raw.
"""

from __future__ import annotations

import hashlib
import html
import http.client
import os
import re
import select
import ssl
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

from support.browser import require_browser, run_browser
from support.edge_env import sanitizer_report

BUILD = Path(os.environ.get("KAVREN_BUILD_DIR", "build"))
SOURCE = Path(__file__).resolve().parents[2]
SERVER_BIN = BUILD / "kavren-waf-challenge-server"
HOST = "challenge.test"
VERIFY = "/__kavren/challenge/verify"
COOKIE = "kavren_clearance"
DIFFICULTY = 3
PAGE = "/final/page?x=1&y=two"


class ChallengeServer:
    def __init__(self, scratch: Path):
        assert SERVER_BIN.is_file(), f"{SERVER_BIN} is not built"
        self.secret_file = scratch / "state" / "challenge.secret"
        env = {k: v for k, v in os.environ.items() if not k.startswith("KAVREN_WAF_")}
        env.update({"KAVREN_SOURCE_DIR": str(SOURCE), "KAVREN_WAF_CHALLENGE_DIFFICULTY": str(DIFFICULTY),
                    "KAVREN_WAF_CHALLENGE_SECRET_FILE": str(self.secret_file)})
        self.stderr_path = scratch / "server.stderr"
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([str(SERVER_BIN)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, env=env, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        assert ready, "challenge server did not start"
        line = self.proc.stdout.readline()
        assert line.startswith("port="), f"challenge server: {line!r} {self.log()}"
        self.port = int(line.split("=", 1)[1])

    def log(self) -> str:
        return self.stderr_path.read_text()

    def url(self, target: str) -> str:
        return f"https://{HOST}:{self.port}{target}"

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = ChallengeServer(tmp_path_factory.mktemp("challenge"))
    yield srv
    srv.stop()
    assert srv.proc.returncode == 0, srv.log()
    assert not sanitizer_report(srv.log()), sanitizer_report(srv.log())


@pytest.fixture(scope="module")
def node_js():
    return require_browser()


def fetch(server: ChallengeServer, method: str, target: str, headers: dict, body: str | None = None):
    """One HTTP/1.1 request with the target sent exactly as given; (status, headers, body text)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", server.port, context=ctx, timeout=30)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", f"{HOST}:{server.port}")
        for k, v in headers.items():
            conn.putheader(k, v)
        data = body.encode() if body is not None else None
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read().decode()
    finally:
        conn.close()


def page_values(page_html: str) -> dict:
    """The values the page hands its script and form: salt, difficulty, token, and the return-path note."""
    form = re.search(r'<form id="kavren-challenge" method="post" action="([^"]*)" data-salt="([0-9a-f]{32})" '
                     r'data-difficulty="(\d)">', page_html)
    token = re.search(r'<input type="hidden" name="token" value="([A-Za-z0-9_.-]+)">', page_html)
    note = re.search(r"returns to <code>(.*?)</code>\.", page_html)
    assert form and token and note, page_html[:3000]
    return {"action": form.group(1), "salt": form.group(2), "difficulty": int(form.group(3)),
            "token": token.group(1), "return": html.unescape(note.group(1))}


def smallest_nonce(salt: str, difficulty: int) -> int:
    prefix = "0" * difficulty
    n = 0
    while not hashlib.sha256(f"{salt}{n}".encode()).hexdigest().startswith(prefix):
        n += 1
    return n


def only_post(out: dict, server: ChallengeServer) -> dict:
    assert [p["url"] for p in out["posts"]] == [server.url(VERIFY)], out["posts"]
    return {k: v[0] for k, v in urllib.parse.parse_qs(out["posts"][0]["body"], keep_blank_values=True).items()}


@pytest.mark.parametrize("without_subtle", [False, True], ids=["web-crypto", "built-in-sha256"])
def test_browser_solves_the_challenge_and_lands_on_the_page(server, node_js, tmp_path, without_subtle):
    out = run_browser(node_js, "challenge.js", {"url": server.url(PAGE), "withoutSubtle": without_subtle}, tmp_path)

    first = out["first"]
    assert first["status"] == 403
    assert first["headers"]["cache-control"] == "no-store, max-age=0"
    assert first["headers"]["content-type"] == "text/html; charset=utf-8"
    assert "<title>Client verification</title>" in first["body"]
    values = page_values(first["body"])
    assert values["action"] == VERIFY and values["difficulty"] == DIFFICULTY and values["return"] == PAGE
    nonce = smallest_nonce(values["salt"], DIFFICULTY)

    fields = only_post(out, server)
    assert fields == {"token": values["token"], "nonce": str(nonce)}
    assert out["redirects"] == [{"url": server.url(VERIFY), "status": 303, "location": PAGE}]
    landed = out["landed"]
    assert (landed["status"], landed["url"], landed["title"]) == (200, server.url(PAGE), "Final page")
    assert landed["text"].strip() == f"Final page for {PAGE}"

    if without_subtle:
        assert (out["subtle"], out["digests"]) == ("undefined", "0")
    else:
        # Web Crypto computed every digest: one per nonce tried, from 0.
        assert (out["subtle"], out["digests"]) == ("object", str(nonce + 1))

    (cookie,) = out["cookies"]
    assert (cookie["name"], cookie["domain"], cookie["path"]) == (COOKIE, HOST, "/")
    assert cookie["httpOnly"] and cookie["secure"] and cookie["sameSite"] == "Lax"
    assert 1200 - 120 < cookie["expires"] - time.time() <= 1200 + 5
    # The page loaded nothing from elsewhere.
    assert all(u.startswith(f"https://{HOST}:{server.port}/") for u in out["requested"]), out["requested"]

    ua = out["userAgent"]
    browser_headers = {"User-Agent": ua, "Accept": "text/html"}
    # The spent token cannot be used again, even with the right nonce.
    status, _, body = fetch(server, "POST", VERIFY,
                            {"User-Agent": ua, "Content-Type": "application/x-www-form-urlencoded"},
                            urllib.parse.urlencode(fields))
    assert (status, body) == (403, "Challenge verification failed - challenge already used\n")
    # The browser's clearance opens the page for the same client; the page's token in its place does not.
    status, _, body = fetch(server, "GET", PAGE, {**browser_headers, "Cookie": f"{COOKIE}={cookie['value']}"})
    assert status == 200 and "Final page" in body
    status, _, body = fetch(server, "GET", PAGE, {**browser_headers, "Cookie": f"{COOKIE}={values['token']}"})
    assert status == 403 and "<title>Client verification</title>" in body
    # Nor does the clearance serve another user agent.
    status, _, _ = fetch(server, "GET", PAGE, {"User-Agent": ua + " other", "Accept": "text/html",
                                               "Cookie": f"{COOKIE}={cookie['value']}"})
    assert status == 403


def test_without_javascript_the_form_posts_no_nonce(server, node_js, tmp_path):
    out = run_browser(node_js, "challenge.js", {"url": server.url("/plain"), "javaScript": False}, tmp_path)
    assert out["first"]["status"] == 403
    values = page_values(out["first"]["body"])
    assert only_post(out, server) == {"token": values["token"]}
    landed = out["landed"]
    assert (landed["status"], landed["verifyPath"]) == (400, True)
    assert landed["text"].strip() == "Missing proof of work nonce"
    assert out["cookies"] == [] and out["redirects"] == []


HOSTILE_QUERY = "q=\"><script>alert(1)</script>&r=<img/src=x/onerror=alert(2)>&s='-alert(3)-'"


def test_hostile_query_as_the_browser_sends_it_runs_no_script(server, node_js, tmp_path):
    url = server.url("/final/page?" + HOSTILE_QUERY)
    out = run_browser(node_js, "challenge.js", {"url": url}, tmp_path)
    assert out["dialogs"] == []
    sent = urllib.parse.urlsplit(out["requested"][0])
    target = sent.path + "?" + sent.query
    assert page_values(out["first"]["body"])["return"] == target
    assert out["redirects"][0]["location"] == target
    assert (out["landed"]["status"], out["landed"]["url"]) == (200, server.url(target))


def test_hostile_query_sent_raw_runs_no_script(server, node_js, tmp_path):
    # Escaped as a same-site return path: the bytes a query may not hold are percent-encoded.
    want = "/final/page?q=%22%3E%3Cscript%3Ealert(1)%3C/script%3E&r=%3Cimg/src=x/onerror=alert(2)%3E&s='-alert(3)-'"
    ua = "Mozilla/5.0 (X11; Linux x86_64) KavrenRawQueryTest/1.0"
    status, _, page = fetch(server, "GET", "/final/page?" + HOSTILE_QUERY, {"User-Agent": ua, "Accept": "text/html"})
    assert status == 403
    assert page.count("<script") == 1 and "<img" not in page and "onerror=alert(2)>" not in page
    assert page_values(page)["return"] == want

    # The same page, as served for the raw request, in the browser (with the user agent its token is bound to).
    out = run_browser(node_js, "challenge.js", {"url": server.url("/raw-hostile"), "fulfill": page, "userAgent": ua},
                      tmp_path)
    assert out["dialogs"] == []
    assert out["redirects"] == [{"url": server.url(VERIFY), "status": 303, "location": want}]
    # Chromium escapes the quotes of the Location itself before it follows it.
    assert (out["landed"]["status"], out["landed"]["url"]) == (200, server.url(want.replace("'", "%27")))


def test_secret_file_is_private(server):
    assert server.secret_file.stat().st_size == 32
    assert server.secret_file.stat().st_mode & 0o777 == 0o600
    assert server.secret_file.parent.stat().st_mode & 0o777 == 0o700
