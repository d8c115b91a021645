"""What the node reports about its host, checked against the host itself: the fingerprint with fixture files
mounted over its sources (private mount namespace) against a hashlib oracle, the statistics in network
namespaces joined by a veth pair against the kernel's sysfs counters, and the package probes with stand-in
tools shadowing PATH."""

import hashlib
import json
import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

TOOL = Path(os.environ.get("KAVREN_BUILD_DIR", "build")) / "kavren-hostinfo"
DOMAIN = b"kavren-hostfp-v1"


def tool():
    assert TOOL.exists(), f"{TOOL} not built"
    return str(TOOL)


def need(*programs):
    for p in programs:
        assert shutil.which(p), f"{p} is required (scripts/bootstrap installs it)"


# ---- fingerprint ----

MACHINE_ID, DBUS_MACHINE_ID = "/etc/machine-id", "/var/lib/dbus/machine-id"
PRODUCT_UUID, BOARD_SERIAL = "/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/board_serial"
PACKAGE_ID = "/sys/devices/system/cpu/cpu0/topology/physical_package_id"
CPUINFO = "/proc/cpuinfo"
CPUINFO_TEXT = "processor\t: 0\nvendor_id\t: Fixture\nmodel name\t: Fixture CPU @ 3.00GHz  \ncache size\t: 1 KB\n"


def oracle(files):
    """The fingerprint computed from the fixture contents by the rules, independently of the node's code."""
    def value(path):
        return files.get(path, "").strip()
    comps = set()
    mid = value(MACHINE_ID) or value(DBUS_MACHINE_ID)
    for tag, v in (("machine-id:", mid), ("dmi-product-uuid:", value(PRODUCT_UUID)),
                   ("dmi-board-serial:", value(BOARD_SERIAL)), ("cpu-pkg-id:", value(PACKAGE_ID))):
        if v:
            comps.add((tag + v).strip())
    if not value(PACKAGE_ID):
        for line in files.get(CPUINFO, "").split("\n"):
            if line.strip().startswith("model name"):
                comps.add(("cpu-model:" + line.strip()[10:].strip()).strip())
                break
    comps = sorted(c for c in comps if c)
    if not comps:
        return "", []
    return "sha256:" + hashlib.sha256(DOMAIN + "\n".join(comps).encode()).hexdigest(), comps


FINGERPRINT_CASES = {
    "every source": {MACHINE_ID: " 0123abcd\n", DBUS_MACHINE_ID: "ffff\n", PRODUCT_UUID: "4C4C-1111\n",
                     BOARD_SERIAL: "SER 42 \n", PACKAGE_ID: "1\n", CPUINFO: CPUINFO_TEXT},
    "blank machine id, model from cpuinfo": {MACHINE_ID: " \n\t", DBUS_MACHINE_ID: "d-bus-id\n", CPUINFO: CPUINFO_TEXT},
    "machine id only": {MACHINE_ID: "only\n", CPUINFO: "processor\t: 0\n"},
    "nothing readable": {MACHINE_ID: "", CPUINFO: "processor\t: 0\n"},
}

# Runs in a private mount namespace: each source becomes the fixture's content (an empty file where the
# fixture has none). Existing files are bind-mounted over; for missing ones /etc gets an overlay and the
# nearest existing directory elsewhere a tmpfs.
MOUNT_SCRIPT = textwrap.dedent("""\
    set -eu
    fx=$1; shift
    place() {  # target fixture-file
      if [ -f "$1" ]; then mount --bind "$2" "$1"; return; fi
      case "$1" in
        /etc/*) mkdir -p "$fx/up" "$fx/work"; cp "$2" "$fx/up/$(basename "$1")"
                mount -t overlay overlay -o "lowerdir=/etc,upperdir=$fx/up,workdir=$fx/work" /etc ;;
        *) if ! inside "$1"; then
             d=$(dirname "$1"); while [ ! -d "$d" ]; do d=$(dirname "$d"); done
             mount -t tmpfs tmpfs "$d"; roots="$roots $d"
           fi
           mkdir -p "$(dirname "$1")"; cp "$2" "$1" ;;
      esac
    }
    roots=""
    inside() { for r in $roots; do case "$1" in "$r"/*) return 0 ;; esac; done; return 1; }
    while [ "$1" != "--" ]; do place "$1" "$2"; shift 2; done
    shift
    exec "$@"
""")


def run_with_sources(tmp_path, files, argv, env=None):
    need("unshare", "mount")
    fx = tmp_path / "fx"
    fx.mkdir()
    args = []
    # Sysfs directories first, so that a tmpfs placed over a parent does not hide a file placed before it.
    for i, path in enumerate((PRODUCT_UUID, BOARD_SERIAL, PACKAGE_ID, MACHINE_ID, DBUS_MACHINE_ID, CPUINFO)):
        f = fx / f"src{i}"
        f.write_text(files.get(path, ""))
        args += [path, str(f)]
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", MOUNT_SCRIPT, "sh", str(fx),
                        *args, "--", *argv], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    return r


@pytest.mark.parametrize("name", list(FINGERPRINT_CASES))
def test_fingerprint_over_fixture_sources(tmp_path, name):
    files = FINGERPRINT_CASES[name]
    got = json.loads(run_with_sources(tmp_path, files, [tool(), "fingerprint"]).stdout)
    want, comps = oracle(files)
    assert got["components"] == comps
    assert got["fingerprint"] == want
    if want:
        assert len(want) == 71
        assert got["log"] == "hostfp=" + want[:18] + "..."
    else:
        assert got["log"] == "hostfp=unavailable"


def test_fingerprint_skips_cpuinfo_when_the_package_id_is_readable(tmp_path):
    need("strace")
    files = FINGERPRINT_CASES["every source"]
    r = run_with_sources(tmp_path, files, ["strace", "-f", "-e", "trace=open,openat", "-o",
                                           str(tmp_path / "trace"), tool(), "fingerprint"],
                         # LeakSanitizer cannot run under ptrace; the other runs keep it
                         env=dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"))
    trace = (tmp_path / "trace").read_text()
    assert PACKAGE_ID in trace
    assert CPUINFO not in trace
    assert json.loads(r.stdout)["fingerprint"] == oracle(files)[0]


# ---- network statistics ----

def sh(*args, timeout=20):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout


COUNTERS = ("rx_bytes", "tx_bytes", "rx_errors", "tx_errors", "rx_dropped", "tx_dropped")


def sysfs_counters(ns, dev):
    out = sh("ip", "netns", "exec", ns, "sh", "-c",
             " ".join(f"cat /sys/class/net/{dev}/statistics/{c};" for c in COUNTERS))
    return dict(zip(COUNTERS, map(int, out.split())))


@pytest.fixture
def veth_pair():
    """Two namespaces joined by a veth pair (IPv6 off, so no neighbour discovery adds traffic later)."""
    need("ip", "ping")
    names = [f"kvhs{os.getpid()}{side}" for side in "ab"]
    try:
        for ns in names:
            sh("ip", "netns", "add", ns)
            sh("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
               "net.ipv6.conf.default.disable_ipv6=1")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", "kva", "netns", names[0], "type", "veth", "peer", "name", "kvb", "netns", names[1])
        for ns, dev, addr in ((names[0], "kva", "10.213.7.1/30"), (names[1], "kvb", "10.213.7.2/30")):
            sh("ip", "-n", ns, "addr", "add", addr, "dev", dev)
            sh("ip", "-n", ns, "link", "set", dev, "up")
        yield names
    finally:
        for ns in names:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=20)


def test_statistics_equal_the_kernels_counters(veth_pair):
    ns = veth_pair[0]
    sh("ip", "netns", "exec", ns, "ping", "-c", "5", "-i", "0.2", "-W", "2", "-s", "1000", "10.213.7.2")
    before = sysfs_counters(ns, "kva")
    stats = json.loads(sh("ip", "netns", "exec", ns, tool(), "stats"))
    after = sysfs_counters(ns, "kva")
    assert before == after, "the link was not quiet while sampling"
    assert before["rx_bytes"] >= 5 * 1000 and before["tx_bytes"] >= 5 * 1000

    [entry] = stats["network"]  # loopback is left out
    assert entry["name"] == "kva"
    assert entry["oper_state"] == "up" and entry["is_up"] is True
    assert entry["rx_bytes"] == before["rx_bytes"]
    assert entry["tx_bytes"] == before["tx_bytes"]
    for key, counter in (("rx_errors", "rx_errors"), ("tx_errors", "tx_errors"), ("drops_in", "rx_dropped"),
                         ("drops_out", "tx_dropped")):
        assert entry.get(key, 0) == before[counter]  # left out when 0
    assert stats["network_rx_bytes"] == before["rx_bytes"]
    assert stats["network_tx_bytes"] == before["tx_bytes"]
    assert stats["uptime_seconds"] > 0
    assert "restart_required" not in stats


def test_loopback_only_reports_the_all_interface_totals():
    need("unshare", "ping")
    script = ("set -e; mount -t sysfs sysfs /sys; ip link set lo up; ping -c 3 -i 0.2 -W 2 127.0.0.1 >/dev/null; "
              f"{tool()} stats; cat /sys/class/net/lo/statistics/rx_bytes /sys/class/net/lo/statistics/tx_bytes")
    out = sh("unshare", "-n", "-m", "--propagation", "private", "sh", "-c", script).splitlines()
    stats = json.loads(out[0])
    rx, tx = int(out[1]), int(out[2])
    assert "network" not in stats
    assert rx > 0
    assert (stats["network_rx_bytes"], stats["network_tx_bytes"]) == (rx, tx)


# ---- package probes ----

def probe_with(tmp_path, tools):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for name, body in tools.items():
        p = bindir / name
        p.write_text(f"#!/bin/sh\necho \"$0 $*\" >> {tmp_path}/calls\n{body}\n")
        p.chmod(0o755)
    env = dict(os.environ, PATH=str(bindir))  # only the stand-ins: the host's own tools are out of reach
    r = subprocess.run([tool(), "packages"], capture_output=True, text=True, timeout=30, env=env)
    assert r.returncode == 0, r.stderr
    calls = (tmp_path / "calls").read_text() if (tmp_path / "calls").exists() else ""
    return json.loads(r.stdout), calls


@pytest.mark.parametrize("tools,version,manager,ran_rpm", [
    ({"dpkg-query": "exit 0", "rpm": "exit 0"}, "", "", True),
    ({"dpkg-query": "printf '1.2-3\\n'", "rpm": "echo 9"}, "1.2-3", "deb", False),
    ({"rpm": "echo 4.5-6"}, "4.5-6", "rpm", True),
    ({"dpkg-query": "echo 1.0; exit 1", "rpm": "echo package kavren-agent is not installed; exit 1"}, "", "", True),
    ({}, "", "", False),
], ids=["empty", "deb", "rpm only", "non-zero exits", "no tools"])
def test_package_probes(tmp_path, tools, version, manager, ran_rpm):
    got, calls = probe_with(tmp_path, tools)
    assert (got["version"], got["manager"]) == (version, manager)
    assert got["children"] == []
    if "dpkg-query" in tools:
        assert f"{tmp_path}/bin/dpkg-query -W -f=${{Version}} kavren-agent\n" in calls
    assert (f"{tmp_path}/bin/rpm -q --qf %{{VERSION}}-%{{RELEASE}} kavren-agent\n" in calls) == ran_rpm


def process_state(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def test_slow_probe_is_cut_and_leaves_no_process(tmp_path):
    slow = f"echo $$ > {tmp_path}/shell.pid; /bin/sleep 2 & echo $! > {tmp_path}/sleep.pid; wait; echo 9.9"
    got, _ = probe_with(tmp_path, {"dpkg-query": slow, "rpm": "exit 1"})
    assert (got["version"], got["manager"]) == ("", "")
    assert got["elapsed_ms"] < 2000, "the probe waited for the sleep instead of its deadline"
    assert got["children"] == []  # the killed child was reaped before the probe returned
    for name in ("shell.pid", "sleep.pid"):
        pid = int((tmp_path / name).read_text())
        assert process_state(pid) in (None, "Z"), (name, process_state(pid))  # killed with its group
    assert process_state(int((tmp_path / "shell.pid").read_text())) is None
