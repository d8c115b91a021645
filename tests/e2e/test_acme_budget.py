"""What an ACME node's certificates cost it (in a private network namespace, support/acme_env.py): a cache
that can no longer be written.
"""
from __future__ import annotations

import subprocess

from support.acme_env import (acme_node, ca, coordinator, first_visit, lines, netns, set_routes,  # noqa: F401
                              wait_for, wait_statuses)
from support.edge_env import service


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
