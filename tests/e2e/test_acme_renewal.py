"""ACME renewal end to end (in a private network namespace, support/acme_env.py): certificates of two minutes
from pebble, so that the renewal point (a third of the lifetime before expiry) comes within the test, and the
test warm-up settings, so that the warm-up asks for the certificate every two seconds.
"""
from __future__ import annotations

import calendar
import time

from support.acme_env import (CONFIG_PATH, acme_node, ca, coordinator, handshake, leaf_pem, netns,  # noqa: F401
                              reports, wait_for, wait_statuses, x509_facts)

VALIDITY = 120  # seconds; renewal is due 40 s before expiry, minus up to 12 s of jitter
SYNC_GAP_LIMIT = 25.0  # seconds between two configuration pulls (every 10 s, more after a slow answer)
SHUTDOWN_LIMIT = 35.0  # the node's 30 s shutdown budget and the process exit


def test_renewal_found_by_the_warmup_completes_and_the_node_stays_responsive(ca, acme_node, coordinator):
    """No visitor comes: the warm-up, on the control context, is the first to find the renewal due. The
    renewal completes before the old certificate expires, the new certificate is served, the configuration
    sync keeps its rhythm throughout and SIGTERM ends the node within its budget. (The warm-up's start of the
    renewal used to deadlock the control context on the manager's lock: no sync, no reports, no shutdown.)"""
    pebble = ca("--validity", str(VALIDITY))
    node = acme_node(pebble, domains="soon.test", KAVREN_INGRESS_ACME_TEST_WARMUP_PERIOD="1s",
                     KAVREN_INGRESS_ACME_TEST_WARMUP_GAP="2s")
    first = wait_statuses(coordinator, "soon.test", ["pending", "issued"], timeout=60)[1]
    old = x509_facts(leaf_pem(node.cache / "soon.test"))
    assert old["not_after"] == first["expires_at"]
    expires = calendar.timegm(time.strptime(first["expires_at"], "%Y-%m-%dT%H:%M:%SZ"))

    def renewed():
        return [r for r in reports(coordinator, "soon.test") if r["expires_at"] not in ("", first["expires_at"])]

    got = wait_for("the warm-up's report of the renewed certificate", renewed, timeout=VALIDITY + 30, step=0.5)[0]
    assert got["status"] == "issued", got
    # A renewal, not a new order after expiry: the old certificate was still valid when the new one came.
    reported_at = [r.time for r in coordinator.requests("/v1/ingress/certificates/report")
                   if r.json().get("expires_at") == got["expires_at"]][0]
    assert reported_at < expires, (reported_at, expires)
    assert pebble.orders() == 2
    new = x509_facts(leaf_pem(node.cache / "soon.test"))
    assert new["serial"] != old["serial"] and new["not_after"] == got["expires_at"]

    # The control context goes on: two more configuration pulls after the renewal, and no long gap at any time.
    after = len(coordinator.requests(CONFIG_PATH))
    coordinator.wait_for_requests(CONFIG_PATH, count=after + 2, timeout=2 * SYNC_GAP_LIMIT)
    pulls = [r.time for r in coordinator.requests(CONFIG_PATH)]
    gaps = [b - a for a, b in zip(pulls, pulls[1:])]
    assert max(gaps) < SYNC_GAP_LIMIT, gaps

    serial, _ = handshake("soon.test", pebble.root)
    assert serial == new["serial"]

    start = time.monotonic()
    result = node.stop(timeout=SHUTDOWN_LIMIT + 10)
    assert time.monotonic() - start < SHUTDOWN_LIMIT
    assert result.returncode == 0, result.stderr[-3000:]
