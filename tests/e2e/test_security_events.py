"""Security-event lines carrying hostile request text, written by the real logger, checked with fail2ban-regex:
no client text can make a filter ban an address other than the client's own."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

REAL = "203.0.113.9"

# The filters the node generates anchor on the JSON key, so that text in other lines' fields cannot match.
ANCHORED = '"msg":"security_event event=waf_block ip=<HOST>[ ]'
UNANCHORED = "security_event event=waf_block ip=<HOST>[ ]"


@pytest.fixture(scope="module")
def event_lines(tmp_path_factory):
    """The lines written by the logger's hostile-value test, one security event per line."""
    build = Path(os.environ.get("KAVREN_BUILD_DIR", "build"))
    binary = build / "tests" / "test_server"
    assert binary.is_file(), f"{binary} not built"
    out = tmp_path_factory.mktemp("events") / "lines.log"
    run = subprocess.run([str(binary), "--gtest_filter=SecurityEventLines.*"],
                         env={**os.environ, "KAVREN_SECURITY_EVENT_LINES": str(out)},
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    text = out.read_text()
    assert text.count("\n") == 6, text
    return out


def fail2ban_ips(log, failregex, tmp_path):
    assert shutil.which("fail2ban-regex"), "fail2ban-regex is not installed"
    conf = tmp_path / "kavren-test.conf"
    conf.write_text("[Definition]\nfailregex = %s\n" % failregex)
    run = subprocess.run(["fail2ban-regex", "-o", "ip", str(log), str(conf)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout.split()


def test_only_the_real_client_is_matched(event_lines, tmp_path):
    ips = fail2ban_ips(event_lines, ANCHORED, tmp_path)
    # Four events name the real client (one of them as an IPv4-mapped address, written as IPv4).
    assert ips == [REAL] * 4


def test_escaping_alone_protects_the_event_lines(event_lines, tmp_path):
    # Even without the anchor, the hostile values inside security events forge nothing: they are escaped.
    events = tmp_path / "events.log"
    events.write_text("".join(l for l in event_lines.read_text().splitlines(True) if '"level":"warn"' in l))
    assert fail2ban_ips(events, UNANCHORED, tmp_path) == [REAL] * 4


def test_escaped_field_cannot_fake_a_host_ban(event_lines, tmp_path):
    # Only the event whose own field says host_ban=true matches, not the one whose path carries the words.
    ips = fail2ban_ips(event_lines, '"msg":"security_event event=waf_block ip=<HOST> .*host_ban=true', tmp_path)
    assert ips == [REAL]
