"""Hostile server names against an ACME node (in a private network namespace, support/acme_env.py): names that
could leave the cache directory or are not host names at all, then 100,000 distinct well-formed names that no
policy allows. Every file system call of the node is traced; its memory is measured before and after.
"""
from __future__ import annotations

import concurrent.futures
import os
import re
import signal
import time

from support.acme_env import (REPORT_PATH, acme_node, ca, client_hello, coordinator, handshake, netns,  # noqa: F401
                              refused, rss_kib, traced_child, wait_statuses)
from support.deadlines import scaled

FLOOD_TIME_LIMIT = 240  # seconds; the whole test takes about 65 on 2 cores with the sanitizers

HOSTILE = [
    ("traversal", b"../../../etc/passwd"),
    ("traversal-inside", b"x.evil.test/../../../etc/passwd"),
    ("encoded-traversal", b"..%2f..%2fetc%2fpasswd"),
    ("separator", b"a/b.evil.test"),
    ("dotdot", b".."),
    ("variant-suffix", b"x.evil.test+rsa"),
    ("nul", b"x.evil.test\x00passwd"),
    ("300-labels", b".".join([b"a"] * 298 + [b"evil", b"test"])),
    ("254-chars", b"a" * 63 + b"." + b"b" * 63 + b"." + b"c" * 63 + b"." + b"d" * 52 + b".evil.test"),
    ("64-char-label", b"x" * 64 + b".evil.test"),
    ("invalid-utf8", b"\xff\xfe.evil.test"),
    ("utf8", "caf\u00e9.evil.test".encode()),
    ("space", b"sp ace.evil.test"),
    ("control", b"a\r\nb.evil.test"),
    ("leading-hyphen", b"-x.evil.test"),
    ("trailing-hyphen", b"x-.evil.test"),
    ("empty-label", b"a..evil.test"),
    ("wildcard", b"*.evil.test"),
    ("single-label", b"passwd"),
    ("no-sni", None),
]


def test_hostile_server_names_touch_nothing_outside_the_cache_and_memory_stays_bounded(
        ca, acme_node, coordinator, tmp_path):
    """Every file system call of the node is traced (strace with a seccomp filter, so only file calls stop
    it) while it is handed the hostile names and then 100,000 distinct well-formed names that no policy
    allows: no call names a file outside the cache directory, and the resident memory after the last
    80,000 names is about what it was after the first 20,000 (the per-name tables are bounded)."""
    pebble = ca()
    trace = tmp_path / "files.trace"
    asan = os.environ.get("ASAN_OPTIONS", "")
    # LeakSanitizer cannot run under ptrace; the quarantine is kept small so that freed memory held back for
    # use-after-free detection does not pass for growth.
    asan = ":".join(o for o in asan.split(":") if o and not o.startswith("detect_leaks")) + \
        ":detect_leaks=0:quarantine_size_mb=8"
    node = acme_node(pebble, domains="fine.test", ASAN_OPTIONS=asan,
                     wrap=("strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=%file", "-e", "signal=none",
                           "-s", "1024", "-o", str(trace)))
    pid = traced_child(node.proc.pid)
    wait_statuses(coordinator, "fine.test", ["pending", "issued"], timeout=30)
    # The reports of 100,000 denials go to a coordinator that answers slowly, so that the node's bound on
    # reports in flight is what limits them, not this process's threads.
    coordinator.set_answer(REPORT_PATH, status=200, body={"status": "ok"}, delay=20)
    node.cache.parent.joinpath("etc").mkdir()
    decoy = node.cache.parent / "etc" / "passwd"
    decoy.write_text("root:x:0:0\n")

    for name, sni in HOSTILE:
        assert refused(client_hello(sni)), name
    assert node.alive()

    # Well-formed, long (140 characters), distinct names: each would be a new table entry if unbounded. One
    # ClientHello is built and the counter patched in, so the client costs little beside the node.
    pad = "p" * 60
    template = client_hello(f"n000000.{pad}.{pad}.flood.test".encode())
    at = template.index(b"n000000.")
    sources = [f"127.0.0.{10 + i}" for i in range(8)]  # spread over addresses: no one 4-tuple range runs dry
    deadline = time.monotonic() + scaled(FLOOD_TIME_LIMIT)

    def flood(start, count, source):
        for i in range(start, start + count):
            assert time.monotonic() < deadline, "the flood took too long"
            assert refused(template[:at] + b"n%06d" % i + template[at + 7:], source=source), i

    def run(first, total):
        per = total // len(sources)
        with concurrent.futures.ThreadPoolExecutor(len(sources)) as pool:
            for f in [pool.submit(flood, first + k * per, per, src) for k, src in enumerate(sources)]:
                f.result()

    run(0, 20_000)  # past the 10,000-name bounds, so that the tables are full before the first measurement
    time.sleep(1.0)
    before = rss_kib(pid)
    run(20_000, 80_000)
    time.sleep(1.0)
    after = rss_kib(pid)
    assert node.alive()
    # Unbounded, 80,000 more names of 140 bytes in the deny set and the report state (each name kept twice
    # in each, with the sanitizer's redzones) would add well over 30 MiB.
    assert after - before < 16 * 1024, (before, after)
    serial, _ = handshake("fine.test", pebble.root)
    assert serial

    os.kill(pid, signal.SIGTERM)
    node.proc.wait(timeout=30)
    result = node.stop()
    assert result.returncode == 0, result.stderr[-3000:]
    assert decoy.read_text() == "root:x:0:0\n"
    assert sorted(p.name for p in node.cache.iterdir()) == ["acme_account+key", "fine.test"]

    paths = re.findall(r'^\d+ +\w+\((?:(?:AT_FDCWD|\d+), )?"((?:[^"\\]|\\.)*)"', trace.read_text(), re.M)
    assert paths, "nothing traced"
    cache = str(node.cache) + "/"
    flood_paths = [p for p in paths if ".flood.test" in p]
    assert len(flood_paths) >= 100_000  # each distinct allowed-looking name is looked up in the cache
    assert all(p.startswith(cache) and "/" not in p[len(cache):] for p in flood_paths)
    assert str(decoy) not in paths
    for p in paths:
        assert "evil" not in p and ".." not in p.split("/"), p
        assert not p.endswith("passwd") or p == "/etc/passwd", p
