"""scripts/demo, stopped by a SIGTERM to its own process: every process it started ends, and the node's log it
pointed the user to stays in place."""

import os
import queue
import re
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from conftest import free_port, node_env
from support.edge_env import sanitizer_report

SOURCE = Path(os.environ.get("KAVREN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
START_TIMEOUT = 120.0  # a sanitizer build on a loaded machine
STOP_TIMEOUT = 120.0   # the node's graceful shutdown included


def session_members(sid):
    """pid -> command line of every process in session sid."""
    out = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile
        # "pid (comm) state ppid pgrp session ...": comm may hold blanks and parentheses.
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == sid and fields[0] != "Z":
            out[int(entry.name)] = cmdline
    return out


def read_all(f):
    f.seek(0)
    return f.read()


def test_sigterm_stops_everything_it_started_and_keeps_the_log(kavren_bin, tmp_path):
    env = node_env({"KAVREN_DEMO_BIN": kavren_bin, "KAVREN_DEMO_PORT": str(free_port()), "TMPDIR": str(tmp_path)})
    stderr = tempfile.TemporaryFile(mode="w+")
    # A session of its own, so that whatever the demo leaves behind can be found.
    proc = subprocess.Popen([str(SOURCE / "scripts" / "demo")], env=env, stdout=subprocess.PIPE, stderr=stderr,
                            text=True, start_new_session=True)
    lines = queue.Queue()

    def read():
        for line in proc.stdout:
            lines.put(line)

    threading.Thread(target=read, daemon=True).start()
    try:
        deadline = time.monotonic() + START_TIMEOUT
        serving = None
        while serving is None:
            left = deadline - time.monotonic()
            assert left > 0 and proc.poll() is None, f"the demo did not come up: {read_all(stderr)}"
            try:
                line = lines.get(timeout=min(left, 1.0))
            except queue.Empty:
                continue
            serving = re.search(r"^The node is serving HTTPS on 127\.0\.0\.1:\d+ \(log: (.+)\)\. Try:$", line)
        log = Path(serving.group(1))
        started = session_members(proc.pid)
        # The script, the backend, the fake coordinator and the node at least.
        assert len(started) >= 4, started

        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=STOP_TIMEOUT) == 128 + signal.SIGTERM

        # The script waits for what it started, so nothing of its session may remain; the deadline only
        # covers the kernel's bookkeeping.
        deadline = time.monotonic() + 30.0
        while (left := session_members(proc.pid)) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert not left, f"left behind by the demo: {left}"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pid in session_members(proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    assert log.is_file(), f"{log} is gone"
    text = log.read_text()
    assert '"sni_router_started"' in text and '"graceful_shutdown_complete"' in text, text[-3000:]
    assert not (report := sanitizer_report(text)), report
    assert f"kept in {log}" in read_all(stderr)
