"""An ACME node stopped while its account setup still runs on the blocking pool (in a private network namespace,
support/acme_env.py). The account key entry of the cache is a FIFO, so the setup's read waits on the pool until
the test writes it: the stop arrives with that work running, and the work ends only after the node's contexts
have stopped.
"""
from __future__ import annotations

import errno
import os
import signal
import socket
import ssl
import threading

from support.acme_env import TLS_PORT, acme_node, ca, coordinator, netns, set_routes, wait_for  # noqa: F401
from support.edge_env import sanitizer_report, service


def _visit(sni):
    """A handshake that asks for sni's certificate; its outcome does not matter (the node is stopped under it)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", TLS_PORT), timeout=30) as raw:
            with ctx.wrap_socket(raw, server_hostname=sni):
                pass
    except OSError:
        pass


def _open_writer(path):
    """The FIFO's write end, once a reader has it open (ENXIO until then); None while nobody reads."""
    try:
        return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.ENXIO:
            return None
        raise


def _threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return 0


def test_stop_during_account_setup_waits_for_the_pool_and_exits_cleanly(ca, acme_node, coordinator, tmp_path):
    pebble = ca()
    set_routes(coordinator, [service("held", "*.held.test", 9)])
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    key_entry = cache / "acme_account+key"
    os.mkfifo(key_entry, 0o600)
    node = acme_node(pebble)

    visitor = threading.Thread(target=_visit, args=("a.held.test",), daemon=True)
    visitor.start()
    # The account setup has opened the entry: it now waits in read() on a blocking pool thread.
    writer = wait_for("the account key read", lambda: _open_writer(key_entry), timeout=30)
    try:
        workers = max(2, len(os.sched_getaffinity(node.proc.pid)))  # one per CPU the node may run on
        before = _threads(node.proc.pid)
        node.proc.send_signal(signal.SIGTERM)
        node.wait_for_line("graceful_shutdown_complete", timeout=60)
        # The worker threads and the control thread end in the clean-ups; the read is still waiting.
        wait_for("the contexts' threads to end",
                 lambda: not node.alive() or _threads(node.proc.pid) <= before - workers - 1, timeout=60)
    finally:
        # The setup's read gets an entry that is no key and its end: the work fails and hands its result to a
        # context that has stopped.
        os.write(writer, b"not a key\n")
        os.close(writer)
    node.proc.wait(timeout=60)  # it ends by itself: a second signal could land after its capture is released
    result = node.stop(timeout=60)
    visitor.join(timeout=60)
    assert result.returncode == 0, result.stderr[-4000:]
    assert sanitizer_report(result.stderr) == "", sanitizer_report(result.stderr)
    assert "graceful_shutdown_complete" in result.stdout
