"""What visitors' server names can make an ACME node spend (in a private network namespace, support/acme_env.py):
orders under a wildcard route, coordinator reports and warn lines for names no policy allows, and a cache that
can no longer be written.
"""
from __future__ import annotations

import concurrent.futures
import subprocess
import time

from support.acme_env import (CONFIG_PATH, REPORT_PATH, acme_node, ca, client_hello, coordinator, first_visit, lines,  # noqa: F401
                              netns, refused, reports, served_cert, set_routes, wait_for, wait_statuses)
from support.edge_env import service

ORDERS_PER_ROUTE = 3  # kWildcardOrdersPerRoute
DENIAL_BURST = 20  # kDenialBurst; one more per second
FALLBACK_ISSUER = "CN=fallback.invalid"


def test_forty_names_under_a_wildcard_route_stay_within_the_order_budget(ca, acme_node, coordinator):
    """Every name a visitor sends under a wildcard route would be an order and a cache file: the route's budget
    orders the first few, the rest get the fallback certificate and nothing is ordered for them; one line says
    so. A host with an exact route is ordered all the same."""
    pebble = ca()
    set_routes(coordinator, [service("wild", "*.many.test", 9)])
    node = acme_node(pebble)
    got = {f"n{i:02}.many.test": served_cert(f"n{i:02}.many.test") for i in range(40)}
    issued = sorted(h for h, facts in got.items() if facts["issuer"] != FALLBACK_ISSUER)
    assert len(issued) == ORDERS_PER_ROUTE, issued
    assert all(got[h]["issuer"].startswith("CN=Pebble Intermediate CA") for h in issued)
    assert pebble.orders() == ORDERS_PER_ROUTE
    assert sorted(p.name for p in node.cache.iterdir()) == ["acme_account+key", *issued]
    budget = wait_for("the budget line", lambda: lines(node, "acme_order_budget_exhausted"))
    assert len(budget) == 1, budget
    assert budget[0]["level"] == "warn" and budget[0]["route"] == "*.many.test"
    assert budget[0]["reason"] == "order_budget"
    # The fallback certificate is no certificate of the host: nothing reported for those names.
    for host, facts in got.items():
        if facts["issuer"] == FALLBACK_ISSUER:
            assert reports(coordinator, host) == [], host

    pulls = len(coordinator.requests(CONFIG_PATH))
    set_routes(coordinator, [service("wild", "*.many.test", 9), service("exact", "exact.test", 9)])
    coordinator.wait_for_requests(CONFIG_PATH, count=pulls + 1, timeout=30)
    serial, _ = first_visit("exact.test", pebble.root)
    assert serial
    assert pebble.orders() == ORDERS_PER_ROUTE + 1


def test_two_thousand_unknown_names_cost_reports_and_lines_within_the_bucket(ca, acme_node, coordinator):
    """2,000 names no policy allows, sent as fast as eight clients can: the denial reports and warn lines stay
    within the bucket (a burst, then one a second), and the line after the flood counts the ones held back."""
    pebble = ca()
    node = acme_node(pebble, domains="fine.test")
    wait_statuses(coordinator, "fine.test", ["pending", "issued"], timeout=30)
    template = client_hello(b"u0000.flood.test")
    at = template.index(b"u0000.")
    sources = [f"127.0.0.{10 + i}" for i in range(8)]

    def flood(first, count, source):
        for i in range(first, first + count):
            assert refused(template[:at] + b"u%04d" % i + template[at + 5:], source=source), i

    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(sources)) as pool:
        for f in [pool.submit(flood, k * 250, 250, src) for k, src in enumerate(sources)]:
            f.result()
    elapsed = time.monotonic() - start
    time.sleep(1.0)

    def flood_lines():
        return [l for l in lines(node, "acme_challenge_failed") if l["host"].endswith(".flood.test")]

    during = flood_lines()
    allowed = DENIAL_BURST + elapsed + 2
    assert 0 < len(during) <= allowed, (len(during), elapsed)
    flood_reports = [r for r in coordinator.requests(REPORT_PATH) if r.json()["domain"].endswith(".flood.test")]
    assert len(flood_reports) <= len(during)

    # One more after the bucket has refilled: its line goes out with the count of all held back since the
    # last one, so every denial is accounted for.
    time.sleep(2.0)
    assert refused(client_hello(b"last.flood.test"))
    last = wait_for("the line after the flood",
                    lambda: [l for l in flood_lines() if l["host"] == "last.flood.test"])[0]
    assert last["suppressed"] > 0
    every = flood_lines()
    assert len(every) + sum(l.get("suppressed", 0) for l in every) == 2001
    assert node.alive()


def test_cache_turned_read_only_after_start_logs_the_write_error_and_serves(ca, acme_node, coordinator, tmp_path):
    """The cache directory becomes read-only while the node runs (a read-only remount in the node's own mount
    namespace: root ignores file modes): a certificate issued afterwards cannot be stored; the node says so
    with the host and the cause, and serves the certificate."""
    pebble = ca()
    cache = tmp_path / "cache"
    set_routes(coordinator, [service("wild", "*.w.test", 9)])
    node = acme_node(pebble, domains="a.test",
                     wrap=("unshare", "-m", "--propagation", "private", "sh", "-c",
                           'mkdir -p "$0" && mount --bind "$0" "$0" && exec "$@"', str(cache)))
    wait_statuses(coordinator, "a.test", ["pending", "issued"], timeout=30)
    assert (cache / "a.test").exists()
    subprocess.run(["nsenter", "-t", str(node.proc.pid), "-m", "mount", "-o", "remount,bind,ro", str(cache)],
                   check=True, timeout=10)

    serial, _ = first_visit("b.w.test", pebble.root)
    err = wait_for("the cache write error", lambda: lines(node, "acme_cache_write_error"))
    assert len(err) == 1 and err[0]["level"] == "error" and err[0]["host"] == "b.w.test", err
    assert "Read-only file system" in err[0]["error"], err
    assert not (cache / "b.w.test").exists()
    again, _ = first_visit("b.w.test", pebble.root)
    assert again == serial
    assert pebble.orders() == 2
