"""A real browser against the node's protection page: the system's headless Chromium, driven by playwright-core
(tests/browser/gate.js), signs in to a password route and lands on the backend's page; opening a
user-restricted route writes no failed-login line for the ban jail."""

from __future__ import annotations

import shutil
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

from support import browser
from support.browser import require_browser
from support.edge_env import edge_node, https_request, node_port, service
from support.nginx import Nginx

COOKIE = "kavren_ingress_protection"

LANDING = r"""
location = / {
  default_type text/html;
  return 200 '<!doctype html><html lang="en"><head><title>Backend landing</title></head><body><p>Welcome from the backend</p></body></html>';
}
location / { default_type text/plain; return 200 "backend $request_uri\n"; }
"""

FAIL2BAN_AUTH_FILTER = """[Definition]
failregex = "msg":"security_event event=auth_failure ip=<HOST>.*component=ingress
            "msg":"security_event event=login_failure ip=<HOST>.*component=ingress
"""


@pytest.fixture(scope="module")
def node_js():
    """The node.js binary, with Chromium and playwright-core beside the browser scripts."""
    return require_browser()


def run_browser(node_js: str, opts: dict, tmp_path: Path, timeout: float = 120.0) -> dict:
    return browser.run_browser(node_js, "gate.js", opts, tmp_path, timeout)


def fail2ban_matches(log_text: str, tmp_path: Path) -> list[str]:
    assert shutil.which("fail2ban-regex"), "fail2ban-regex is not installed"
    log = tmp_path / "node.log"
    log.write_text(log_text)
    conf = tmp_path / "kavren-ingress-auth.conf"
    conf.write_text(FAIL2BAN_AUTH_FILTER)
    run = subprocess.run(["fail2ban-regex", "-o", "ip", str(log), str(conf)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout.split()


def bcrypt_hash(secret: str) -> str:
    out = subprocess.run(["htpasswd", "-nbB", "-C", "5", "x", secret], capture_output=True, text=True,
                         timeout=30, check=True).stdout.strip()
    return out.split(":", 1)[1]


# Chromium's own Accept-Language for the locale picks the page's language.
@pytest.mark.parametrize("locale,title,button,lang", [("en-US", "Protected", "Continue", "en"),
                                                      ("ru-RU", "Защищено", "Продолжить", "ru")])
def test_browser_signs_in_and_lands_on_the_backend(start_node, node_js, tmp_path, locale, title, button, lang):
    host = "app.browser.test"
    with Nginx(tmp_path / "nginx", locations=LANDING) as backend, \
            edge_node(start_node, [service("web", host, backend.port, protection_mode="password",
                                           password_hash=bcrypt_hash("correct horse"))]) as env:
        url = f"https://{host}:{node_port(env.node)}/"
        before = time.time()
        out = run_browser(node_js, {"mode": "login", "url": url, "secret": "correct horse", "locale": locale,
                                    "buttonName": button}, tmp_path)

        first = out["first"]
        assert (first["status"], first["title"], first["lang"]) == (401, title, lang), first
        assert first["focused"] == "secret"

        landed = out["landed"]
        assert landed["status"] == 200, landed
        assert landed["url"] == url
        assert landed["title"] == "Backend landing"
        assert "Welcome from the backend" in landed["text"]

        cookies = [c for c in out["cookies"] if c["name"] == COOKIE]
        assert len(cookies) == 1, out["cookies"]
        c = cookies[0]
        assert (c["path"], c["domain"], c["httpOnly"], c["secure"], c["sameSite"]) == \
            ("/", host, True, True, "Lax"), c
        assert abs(c["expires"] - (before + 12 * 3600)) < 300, c

        # The page loaded nothing from elsewhere: every request the browser made went to the route's host.
        assert {urllib.parse.urlsplit(u).hostname for u in out["requested"]} == {host}, out["requested"]
        assert [r["action"] for r in env.coordinator.lockout.reports() if r["action"] != "denied"] == ["success"]

        # Without the browser's cookie the route stays closed.
        status, _, _ = https_request(env.node, host, "/")
        assert status == 401


def test_browser_on_user_route_logs_no_auth_failure(start_node, node_js, tmp_path):
    host = "team.browser.test"
    with Nginx(tmp_path / "nginx", locations=LANDING) as backend, \
            edge_node(start_node, [service("team", host, backend.port, allowed_user_ids=["u-alice"])]) as env:
        out = run_browser(node_js, {"mode": "open", "url": f"https://{host}:{node_port(env.node)}/"}, tmp_path)
        assert out["first"]["status"] == 401
        # One rejected credential, so that the filter is seen matching this very log.
        status, _, _ = https_request(env.node, host, "/", headers={"Authorization": "Bearer not-a-session"})
        assert status == 401
        result = env.node.stop()
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.count("event=auth_failure") == 1
    assert fail2ban_matches(result.stdout, tmp_path) == ["127.0.0.1"]
