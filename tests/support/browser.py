"""The system's headless Chromium, driven by the playwright-core scripts in tests/browser.

    node = require_browser()                      # fails (never skips) when a piece is missing
    out = run_browser(node, "challenge.js", {"url": ...}, tmp_path)
    out = run_browser(node, "challenge.js", {"url": ..., "resolveTo": ip}, tmp_path, prefix=ns.prefix)

Each script prints one JSON line; run_browser returns it and fails the test when the script reported an
error.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

CHROMIUM = "/usr/bin/chromium"
BROWSER_DIR = Path(__file__).resolve().parents[1] / "browser"


def require_browser() -> str:
    """The node.js binary, with Chromium and playwright-core beside the browser scripts."""
    assert os.access(CHROMIUM, os.X_OK), f"{CHROMIUM} is not installed: run scripts/bootstrap"
    binary = shutil.which("node") or shutil.which("nodejs")
    assert binary is not None, "node.js is not installed: run scripts/bootstrap"
    assert (BROWSER_DIR / "node_modules" / "playwright-core" / "package.json").is_file(), \
        "playwright-core is missing: run scripts/bootstrap (npm ci --prefix tests/browser)"
    return binary


def run_browser(node: str, script: str, opts: dict, tmp_path: Path, timeout: float = 120.0,
                prefix: tuple[str, ...] | list[str] = ()) -> dict:
    """prefix: a command that runs the script elsewhere (a network namespace's nsenter prefix)."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["HOME"] = str(tmp_path)  # Chromium writes its own state under HOME; keep it in the test's scratch
    # Chromium puts a Unix socket under TMPDIR, and a socket path may hold at most 107 bytes: the test's own
    # scratch (/tmp/pytest-of-<user>/pytest-<n>/<test name>N/) grows past that once pytest's count is long.
    short_tmp = tempfile.mkdtemp(prefix="kvb-")
    env["TMPDIR"] = short_tmp
    try:
        run = subprocess.run([*prefix, node, str(BROWSER_DIR / script), json.dumps(opts)], cwd=BROWSER_DIR,
                             env=env, capture_output=True, text=True, timeout=timeout)
    finally:
        shutil.rmtree(short_tmp, ignore_errors=True)
    lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
    assert lines, f"no result from {script} (exit {run.returncode}): {run.stdout}{run.stderr}"
    out = json.loads(lines[-1])
    assert out["ok"], out.get("error", "") + run.stderr[-3000:]
    return out
