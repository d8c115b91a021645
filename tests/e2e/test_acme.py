"""ACME mode end to end: the node obtains its certificates from pebble (a real ACME CA, with
pebble-challtestsrv answering every name with 127.0.0.1) over TLS-ALPN-01 on its own public port 443, inside a
private network namespace (support/acme_env.py), and reports them to the fake coordinator. Each test starts
its own CA (a few hundred milliseconds) and node with a fresh cache.
"""
from __future__ import annotations

import base64
import concurrent.futures
import json
import shutil
import ssl
import threading
import time
from datetime import datetime

import pytest

from support.acme_env import (ADMIN_TOKEN, TLS_PORT, acme_node, ca, coordinator, curl, first_visit, handshake,  # noqa: F401
                              leaf_pem, lines, netns, reports, s_client, set_routes, wait_for, wait_statuses,
                              x509_facts)
from support.edge_env import service
from support.haproxy import HAProxy

# ---- lazy issuance, wildcard route, chain, h2, single flight -------------------------------------------------

def test_lazy_issuance_on_first_handshake_under_a_wildcard_route(ca, acme_node, coordinator):
    pebble = ca()
    set_routes(coordinator, [service("wild", "*.wild.test", 9)])
    node = acme_node(pebble)
    assert node.started["acme"] is True and node.started["acme_admin_enabled"] is True
    # A wildcard route is never warmed: nothing is ordered until a visitor asks.
    time.sleep(1.0)
    assert pebble.orders() == 0
    assert not (node.cache / "a.wild.test").exists()

    serial, alpn = handshake("a.wild.test", pebble.root)
    assert alpn == "h2"
    assert pebble.orders() == 1
    assert x509_facts(leaf_pem(node.cache / "a.wild.test"))["serial"] == serial
    out = s_client("a.wild.test", pebble.root)
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-2000:]
    assert "Verify return code: 0 (ok)" in out.stdout
    assert "ALPN protocol: h2" in out.stdout
    assert pebble.orders() == 1  # served from memory
    # The two visitor handshakes write one line (a host's lines pass a bound of one per 10 s); the CA's own
    # validation handshake is neither logged nor reported.
    def solved_lines():
        return [l for l in lines(node, "acme_challenge_solved") if l["host"] == "a.wild.test"]
    solved = wait_for("a solved line", lambda: solved_lines())
    assert solved[0]["serial"] == serial and "suppressed" not in solved[0]
    issued = wait_statuses(coordinator, "a.wild.test", ["issued"])
    assert len(solved_lines()) == 1
    assert all(r["status"] == "issued" for r in reports(coordinator, "a.wild.test"))
    assert issued[0]["managed_by"] == "acme"

    # 50 handshakes at once for a name nobody asked for yet: one order, one certificate for all of them.
    barrier = threading.Barrier(50)

    def one(_):
        barrier.wait(timeout=20)
        return handshake("burst.wild.test", pebble.root, timeout=30)

    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        results = list(pool.map(one, range(50)))
    assert len({s for s, _ in results}) == 1
    assert pebble.orders() == 2
    assert coordinator.token_violations() == []


# ---- warm-up, reports, denial, admin paths -------------------------------------------------------------------

def test_warmup_issues_without_a_handshake_and_reports_it(ca, acme_node, coordinator):
    pebble = ca()
    node = acme_node(pebble, domains="warm.test, *.ignored.test")
    pending, issued = wait_statuses(coordinator, "warm.test", ["pending", "issued"])
    assert pebble.orders() == 1
    assert lines(node, "acme_challenge_solved") == []  # no handshake so far, and validations are not logged
    assert pending["managed_by"] == "acme" and pending["expires_at"] == "" and "issuer" not in pending
    facts = x509_facts(leaf_pem(node.cache / "warm.test"))
    assert issued["issuer"] == facts["issuer"] and facts["issuer"].startswith("CN=Pebble Intermediate CA")
    assert issued["issued_at"] == facts["not_before"]
    assert issued["expires_at"] == facts["not_after"]
    assert issued["domain_id"] == "" and issued["wildcard"] is False
    # A configured wildcard turns ACME mode on but is never ordered.
    assert reports(coordinator, "*.ignored.test") == []

    serial, _ = handshake("warm.test", pebble.root)
    assert serial == facts["serial"]
    assert pebble.orders() == 1

    # A host that no route, configured name or cache entry allows: refused, reported "failed" once, never
    # ordered, however often it is asked for.
    for _ in range(3):
        with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
            handshake("evil.test", pebble.root)
    # The report and the line arrive on their own time: wait for the first, then make sure no second follows.
    wait_for("the evil.test report", lambda: reports(coordinator, "evil.test"))
    wait_for("the evil.test line",
             lambda: [l for l in lines(node, "acme_challenge_failed") if l["host"] == "evil.test"])
    time.sleep(0.5)
    evil = reports(coordinator, "evil.test")
    assert [(r["status"], r["last_error"]) for r in evil] == [("failed", "acme host is not allowed")]
    warned = [l for l in lines(node, "acme_challenge_failed") if l["host"] == "evil.test"]
    assert len(warned) == 1 and warned[0]["level"] == "warn" and "permanent denial" in warned[0]["note"]
    assert pebble.orders() == 1
    assert not (node.cache / "evil.test").exists()


def test_admin_paths_with_curl(ca, acme_node, coordinator):
    pebble = ca()
    node = acme_node(pebble, domains="admin.test")
    wait_statuses(coordinator, "admin.test", ["pending", "issued"])
    old, _ = handshake("admin.test", pebble.root)
    auth = ["-H", f"Authorization: Bearer {ADMIN_TOKEN}"]
    decoy = node.cache.parent / "etc" / "passwd"
    decoy.parent.mkdir()
    decoy.write_text("root:x:0:0\n")

    status, body = curl("admin.test", "/v1/admin/acme/certs", pebble.root, *auth)
    assert status == 200, body
    listed = json.loads(body)
    assert listed["count"] == 1 and listed["cache_dir"] == str(node.cache)
    assert [(c["domain"], c["serial"]) for c in listed["certs"]] == [("admin.test", old)]
    status, body = curl("admin.test", "/v1/admin/acme/cert?domain=admin.test", pebble.root, *auth)
    assert status == 200, body
    st = json.loads(body)
    assert st["exists"] is True and st["cert"]["serial"] == old and 0 < st["days_left"]

    refusals = [
        (["-H", "Authorization: Bearer wrong"], "/v1/admin/acme/certs", 401, "invalid token\n"),
        ([], "/v1/admin/acme/certs", 401, "missing bearer token\n"),
        (["-H", f"Authorization: bearer {ADMIN_TOKEN}"], "/v1/admin/acme/certs", 401, "missing bearer token\n"),
        ([*auth, "-X", "POST"], "/v1/admin/acme/certs", 405, "method not allowed\n"),
        ([*auth, "-X", "DELETE"], "/v1/admin/acme/renew?domain=admin.test", 405, "method not allowed\n"),
        ([*auth, "-X", "POST"], "/v1/admin/acme/renew?domain=..%2f..%2fetc%2fpasswd", 400, None),
        (auth, "/v1/admin/acme/cert?domain=..%2f..%2fetc%2fpasswd", 400, None),
        ([*auth, "-X", "POST"], "/v1/admin/acme/renew", 400, "missing domain query param\n"),
    ]
    for args, path, want, text in refusals:
        status, body = curl("admin.test", path, pebble.root, *args)
        assert status == want, (args, path, status, body)
        if text is not None:
            assert body == text, (args, path, body)
    assert decoy.read_text() == "root:x:0:0\n"
    assert (node.cache / "admin.test").exists()

    status, body = curl("admin.test", "/v1/admin/acme/renew?domain=admin.test", pebble.root, *auth, "-X", "POST")
    assert status == 200, body
    renewed = json.loads(body)
    assert renewed["renewed"] is True and renewed["cache_hit"] is True and renewed["method"] == "cache-evict"
    assert not (node.cache / "admin.test").exists()
    new, _ = handshake("admin.test", pebble.root)
    assert new != old
    assert pebble.orders() == 2
    assert x509_facts(leaf_pem(node.cache / "admin.test"))["serial"] == new
    wait_for("the admin lines", lambda: lines(node, "acme_admin_force_renew"))
    calls = [(m, len(lines(node, m))) for m in ("acme_admin_list_certs", "acme_admin_cert_status",
                                                "acme_admin_force_renew")]
    assert calls == [("acme_admin_list_certs", 1), ("acme_admin_cert_status", 1), ("acme_admin_force_renew", 1)]
    assert ADMIN_TOKEN not in "".join(node._seen)


# ---- renewal status ------------------------------------------------------------------------------------------

def test_29_day_certificate_goes_issued_renewing_then_issued_anew(ca, acme_node, coordinator):
    pebble = ca("--validity", str(29 * 24 * 3600))
    node = acme_node(pebble, domains="renew.test", KAVREN_INGRESS_ACME_TEST_WARMUP_PERIOD="500ms",
                     KAVREN_INGRESS_ACME_TEST_WARMUP_GAP="1s")
    assert lines(node, "acme_test_warmup_settings_in_use")[0]["level"] == "warn"
    first = wait_statuses(coordinator, "renew.test", ["pending", "issued", "renewing"])
    assert first[1]["expires_at"] == first[2]["expires_at"]
    old = x509_facts(leaf_pem(node.cache / "renew.test"))
    lifetime = datetime.fromisoformat(old["not_after"]) - datetime.fromisoformat(old["not_before"])
    assert 28 <= lifetime.days <= 29, lifetime
    # Unchanged while the same certificate is served: "renewing" once, not at every attempt.
    time.sleep(2.5)
    assert [r["status"] for r in reports(coordinator, "renew.test")] == ["pending", "issued", "renewing"]
    assert pebble.orders() == 1

    status, body = curl("renew.test", "/v1/admin/acme/renew?domain=renew.test", pebble.root, "-X", "POST",
                        "-H", f"Authorization: Bearer {ADMIN_TOKEN}")
    assert status == 200 and json.loads(body)["renewed"] is True, body
    # The next warm-up attempt issues anew and reports the new certificate "issued". (curl's handshake above
    # has its own "issued" report of the old certificate, from the handshake reporter.)
    fresh = wait_for("a report of the new certificate", lambda: [
        r for r in reports(coordinator, "renew.test") if r["expires_at"] not in ("", first[1]["expires_at"])])
    got = fresh[0]
    assert got["status"] == "issued", got
    assert pebble.orders() == 2
    new = x509_facts(leaf_pem(node.cache / "renew.test"))
    assert new["serial"] != old["serial"]
    assert got["issued_at"] == new["not_before"] and got["expires_at"] == new["not_after"]
    serial, _ = handshake("renew.test", pebble.root)
    assert serial == new["serial"]


# ---- accounts: EAB, a CA that forgot the account --------------------------------------------------------------

def test_external_account_binding_right_and_wrong(ca, acme_node, coordinator, tmp_path):
    key = base64.urlsafe_b64encode(bytes(range(32))).rstrip(b"=").decode()
    wrong = base64.urlsafe_b64encode(bytes(32)).rstrip(b"=").decode()
    pebble = ca("--eab", f"kid-1={key}")
    node = acme_node(pebble, domains="eab.test", KAVREN_INGRESS_ACME_EAB_KEY_ID="kid-1",
                     KAVREN_INGRESS_ACME_EAB_HMAC_KEY=key)
    assert node.started["acme_eab"] is True
    wait_statuses(coordinator, "eab.test", ["pending", "issued"])
    handshake("eab.test", pebble.root)
    result = node.stop()
    assert result.returncode == 0, result.stderr[-3000:]
    assert key not in result.stdout + result.stderr

    shutil.rmtree(tmp_path / "cache")  # a new account key, registered with the wrong MAC
    coordinator.clear_requests()
    node = acme_node(pebble, domains="eab.test", KAVREN_INGRESS_ACME_EAB_KEY_ID="kid-1",
                     KAVREN_INGRESS_ACME_EAB_HMAC_KEY=wrong)
    failed = wait_statuses(coordinator, "eab.test", ["pending", "failed"])
    assert failed[1]["last_error"], failed
    err = node.wait_for_line("acme_cert_issue_error", timeout=10)
    assert err["host"] == "eab.test" and err["level"] == "error"
    assert not (tmp_path / "cache" / "eab.test").exists()
    assert pebble.orders() == 1
    with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
        handshake("eab.test", pebble.root)


def test_ca_restart_loses_the_account_and_the_node_registers_again(ca, acme_node, coordinator):
    pebble = ca()
    set_routes(coordinator, [service("re", "*.re.test", 9)])
    acme_node(pebble)
    first_visit("one.re.test", pebble.root)
    assert pebble.registrations() == 1
    pebble.restart()  # same address and HTTPS certificate; no accounts, a new root
    first_visit("two.re.test", pebble.root)
    # The first order after the restart is refused (accountDoesNotExist); the node registers its key again
    # and orders once more.
    assert pebble.registrations() == 2
    assert pebble.orders() == 3
    out = s_client("two.re.test", pebble.root)
    assert "Verify return code: 0 (ok)" in out.stdout, out.stdout[-2000:]


# ---- behind HAProxy ---------------------------------------------------------------------------------------------

def test_behind_haproxy_with_send_proxy_v2(ca, acme_node, coordinator, tmp_path):
    """HAProxy holds the public port and speaks PROXY v2 to the node: the CA's validation and the visitors
    both come through it."""
    pebble = ca()
    node_port = 8443
    hap = HAProxy(str(tmp_path), frontends={"pub": f"server n 127.0.0.1:{node_port} send-proxy-v2"},
                  ports={"pub": TLS_PORT})
    hap.start()
    try:
        node = acme_node(pebble, domains="hap.test", KAVREN_INGRESS_LISTEN=f"127.0.0.1:{node_port}",
                         KAVREN_INGRESS_PROXY_PROTOCOL="true",
                         KAVREN_INGRESS_PROXY_PROTOCOL_ALLOWED_CIDRS="127.0.0.0/8")
        wait_statuses(coordinator, "hap.test", ["pending", "issued"], timeout=30)
        out = s_client("hap.test", pebble.root)
        assert out.returncode == 0 and "Verify return code: 0 (ok)" in out.stdout, out.stdout[-2000:]
        assert "ALPN protocol: h2" in out.stdout
        status, body = curl("hap.test", "/healthz", pebble.root)
        assert (status, body) == (200, "ok"), body
    finally:
        hap.stop()
    assert node.alive()
