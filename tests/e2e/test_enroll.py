"""Enrollment at start-up against the fake coordinator: the token road (201 only), the device-code flow with
its printed instructions, an existing identity completed with a node token, and the identity file itself
(mode 0600, X25519 keys that belong together, a full disk leaving the old file whole)."""

import base64
import json
import os
import stat
import subprocess
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat

from support.deadlines import scaled
from support.fake_coordinator import DEVICE_PATH, DEVICE_POLL_PATH, ENROLL_PATH, FakeCoordinator

NODE_TOKEN_PATH = "/v1/auth/node-token"
ENROLLED = {"id": "node-e2e", "name": "edge-e2e", "mesh_ip": "100.64.0.5", "dns_name": "edge-e2e.mesh",
            "token": "node-tok-e2e", "mesh_cert": "CERT", "token_expires_at": "2026-06-01T00:00:00Z"}


@pytest.fixture
def fake():
    with FakeCoordinator() as f:
        yield f


def env_for(fake, identity, **extra):
    env = {"KAVREN_INGRESS_COORDINATOR_URL": fake.url, "KAVREN_INGRESS_INSECURE_HTTP": "true",
           "KAVREN_INGRESS_IDENTITY": str(identity)}
    env.update({f"KAVREN_INGRESS_{k}": v for k, v in extra.items()})
    return env


def assert_private_file(path):
    mode = stat.S_IMODE(os.stat(path).st_mode)
    assert mode == 0o600, oct(mode)


def assert_keys_match(record):
    """The file's private key derives its public key (checked with an independent X25519)."""
    priv = base64.b64decode(record["e2e_private_key"], validate=True)
    pub = base64.b64decode(record["e2e_public_key"], validate=True)
    assert len(priv) == 32 and len(pub) == 32
    derived = X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert derived == pub


def text_block(stdout):
    """The lines of stdout that are not JSON log lines, joined as printed."""
    out = []
    for line in stdout.splitlines(keepends=True):
        if line.startswith("{"):
            json.loads(line)  # a log line split by the printed text would not parse
        else:
            out.append(line)
    return "".join(out)


def test_token_enrollment_saves_the_identity(fake, start_node, tmp_path):
    identity = tmp_path / "state" / "kavren" / "identity.json"
    fake.set_answer(ENROLL_PATH, status=201, body=ENROLLED)
    fake.expect_token(ENROLL_PATH, "api-s3cret")
    node = start_node(env=env_for(fake, identity, API_TOKEN="api-s3cret", NAME="edge-e2e", EXIT_NODE="true"))
    enrolled = node.wait_for_line("enrolled", timeout=20)
    assert (enrolled["node_id"], enrolled["mesh_ip"]) == ("node-e2e", "100.64.0.5")
    node.wait_for_line("sni_router_started", timeout=20)
    result = node.stop()

    assert fake.token_violations() == []
    (req,) = fake.requests(ENROLL_PATH)
    body = req.json()
    assert req.headers["x-kavren-control-plane"] == "enrollment"
    assert req.headers["user-agent"].startswith("kavren-agent/")
    assert (body["name"], body["os"], body["kind"], body["exit_node"]) == ("edge-e2e", "linux", "platform", True)
    assert "auth_key" not in body

    record = json.loads(identity.read_text())
    assert_private_file(identity)
    assert stat.S_IMODE(os.stat(identity.parent).st_mode) == 0o755
    assert_keys_match(record)
    assert record["e2e_public_key"] == body["e2e_public_key"]
    assert (record["id"], record["token"], record["mesh_ipv6"]) == ("node-e2e", "node-tok-e2e", "fd6b:6176:7265::5")
    assert list(record)[:4] == ["id", "name", "mesh_ip", "mesh_ipv6"]
    assert "api-s3cret" not in result.stdout and "node-tok-e2e" not in result.stdout


def test_token_enrollment_answered_200_is_fatal(fake, run_node, tmp_path):
    identity = tmp_path / "identity.json"
    fake.set_answer(ENROLL_PATH, status=200, body=ENROLLED)
    result = run_node(env=env_for(fake, identity, TOKEN="enroll-s3cret"))
    assert result.returncode == 1
    fatal = result.lines[-1]
    assert (fatal["level"], fatal["msg"]) == ("fatal", "enroll_error")
    assert fatal["error"] == "enroll failed: " + json.dumps(ENROLLED)
    assert not identity.exists()
    assert "enroll-s3cret" not in result.stdout


@pytest.mark.parametrize("interval,period", [(1, 5.0), (3, 3.0)])
def test_device_flow_pending_twice_then_approved(fake, start_node, tmp_path, interval, period):
    identity = tmp_path / "identity.json"
    fake.set_answer(DEVICE_PATH, body={"device_code": "dev-123", "user_code": "WDJB-MJHT",
                                       "verification_uri": "/activate",
                                       "verification_uri_complete": "/activate?user_code=WDJB-MJHT",
                                       "expires_in": 120, "interval": interval})
    fake.set_answer(DEVICE_POLL_PATH, status=428, body={"error": "authorization_pending"}, times=2)
    fake.set_answer(DEVICE_POLL_PATH, status=200, body=dict(ENROLLED, id="node-dev"), replace=False)
    fake.expect_token(DEVICE_PATH, None)
    fake.expect_token(DEVICE_POLL_PATH, None)
    node = start_node(env=env_for(fake, identity))
    node.wait_for_line("enrolled", timeout=4 * period + 15)
    result = node.stop()

    assert text_block(result.stdout) == (
        "\n"
        "  To authenticate this device, open the following URL in your browser:\n"
        f"  {fake.url}/activate?user_code=WDJB-MJHT\n"
        "\n"
        f"  Or visit {fake.url}/activate and enter code: WDJB-MJHT\n"
        "\n"
        "  Waiting for approval...\n"
        "  Device approved!\n")
    polls = fake.requests(DEVICE_POLL_PATH)
    assert [r.answered_status for r in polls] == [428, 428, 200]
    assert all(r.json() == {"device_code": "dev-123"} for r in polls)
    (device,) = fake.requests(DEVICE_PATH)
    starts = [device.time] + [r.time for r in polls]
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    assert all(g >= period - 0.25 for g in gaps), gaps  # the poll period, never faster
    assert fake.token_violations() == []
    record = json.loads(identity.read_text())
    assert record["id"] == "node-dev" and "mesh_cert" in record
    assert_private_file(identity)
    assert_keys_match(record)


def test_device_flow_ends_on_400(fake, run_node, tmp_path):
    fake.set_answer(DEVICE_PATH, body={"device_code": "d", "user_code": "U", "verification_uri": "/a",
                                       "verification_uri_complete": "/a?c=U", "expires_in": 60, "interval": 3})
    fake.set_answer(DEVICE_POLL_PATH, status=400, body={"error": "authorization_pending"})
    result = run_node(env=env_for(fake, tmp_path / "identity.json"), timeout=30)
    assert result.returncode == 1
    fatal = json.loads(result.stdout.splitlines()[-1])
    assert (fatal["msg"], fatal["error"]) == ("enroll_error", "device authorization expired, please try again")
    assert "  Device approved!" not in result.stdout


def write_identity(path, record, mode):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(record, separators=(",", ":")))
    os.chmod(path, mode)


def tokenless_identity():
    key = X25519PrivateKey.generate()
    priv = key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    pub = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return {"id": "node-old", "name": "old", "mesh_ip": "100.64.0.8", "mesh_ipv6": "fd6b:6176:7265::8",
            "dns_name": "old.mesh", "e2e_public_key": base64.b64encode(pub).decode(),
            "e2e_private_key": base64.b64encode(priv).decode(), "token_expires_at": "0001-01-01T00:00:00Z"}


def test_existing_identity_with_empty_token_fetches_one(fake, start_node, tmp_path):
    identity = tmp_path / "identity.json"
    before = tokenless_identity()
    write_identity(identity, before, 0o644)  # readable by others, as an old install may have left it
    fake.set_answer(NODE_TOKEN_PATH, body={"token": "fetched-node-token"})
    fake.expect_token(NODE_TOKEN_PATH, "api-s3cret")
    node = start_node(env=env_for(fake, identity, API_TOKEN="api-s3cret"))
    node.wait_for_line("identity_loaded", timeout=20)
    node.wait_for_line("enrolled", timeout=20)
    node.stop()

    (req,) = fake.requests(NODE_TOKEN_PATH)
    assert req.json() == {"node_id": "node-old"}
    assert fake.token_violations() == []
    assert fake.requests(ENROLL_PATH) == []
    after = json.loads(identity.read_text())
    assert after == dict(before, token="fetched-node-token")
    assert_private_file(identity)
    assert [n for n in os.listdir(tmp_path) if ".identity.json.tmp" in n] == []


def traced_save(start_node, fake, tmp_path, run, inject, thread=None):
    """One start with a tokenless identity: strace attaches while the node-token answer is held back and traces
    the writes of every thread, or of the thread at index `thread` of the sorted thread ids (inject: a strace
    inject expression, or None). Returns (identity path, bytes before, trace lines, node, thread ids)."""
    root = tmp_path / f"run{run}"
    identity = root / "id" / "identity.json"
    write_identity(identity, tokenless_identity(), 0o600)
    before = identity.read_bytes()
    fake.reset()
    fake.set_answer(NODE_TOKEN_PATH, body={"token": "fetched-node-token"}, delay=3.0)
    node = start_node(env=env_for(fake, identity, API_TOKEN="api-s3cret"))
    fake.wait_for_requests(NODE_TOKEN_PATH, timeout=20)
    trace = root / "strace.log"
    tids = sorted(int(t) for t in os.listdir(f"/proc/{node.proc.pid}/task"))
    target = ["-f", "-p", str(node.proc.pid)] if thread is None else ["-p", str(tids[thread])]
    cmd = ["strace", "-qq", "-s", "64", "-o", str(trace), *target,
           "-e", "trace=write,openat,unlink,rename"] + (["-e", inject] if inject else [])
    tracer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + scaled(20)
        while time.monotonic() < deadline:
            time.sleep(0.2)
            text = trace.read_text() if trace.exists() else ""
            if "CHECK failed" in text or "identity_loaded" in text or "identity_save_error" in text:
                break
    finally:
        tracer.terminate()
        tracer.wait(timeout=10)
    return identity, before, trace.read_text().splitlines(), node, tids


def writes_before_save(lines):
    """The saving thread's id and how many write(2) calls it made after strace attached, before the
    identity's."""
    opened = next(l for l in lines if "openat(" in l and ".identity.json.tmp" in l)
    tid = opened.split()[0]
    mine = [l for l in lines if l.split()[0] == tid]
    return int(tid), sum(1 for l in mine[:mine.index(opened)] if l.split(None, 1)[1].startswith("write("))


def test_identity_save_on_a_full_disk_keeps_the_old_file(fake, start_node, tmp_path):
    """The save of a completed identity meets ENOSPC (strace fault injection on write): the old file stays
    byte for byte, its temporary file is removed, and the node runs on.

    Only the identity's write is failed. The sanitizer runtime of the CI build probes memory with writes to a
    pipe of its own and aborts when one fails, so a first traced start finds the saving thread and counts its
    writes that come before the identity's; the second start traces that thread alone and fails exactly the
    next one."""
    _, _, calm, node, tids = traced_save(start_node, fake, tmp_path, 0, None)
    node.stop()
    tid, k = writes_before_save(calm)
    identity, before, lines, node, _ = traced_save(start_node, fake, tmp_path, 1,
                                                   f"inject=write:error=ENOSPC:when={k + 1}", tids.index(tid))
    text = "\n".join(lines)
    assert "CHECK failed" not in text, text
    injected = [l for l in lines if "(INJECTED)" in l]
    assert len(injected) == 1 and "ENOSPC" in injected[0], injected
    assert '{\\"id\\":\\"node-old\\"' in injected[0], injected
    assert any("unlink(" in l and ".identity.json.tmp" in l for l in lines), text
    assert not any("rename(" in l and ".identity.json.tmp" in l for l in lines), text
    assert identity.read_bytes() == before
    assert os.listdir(identity.parent) == ["identity.json"]
    assert stat.S_IMODE(os.stat(identity).st_mode) == 0o600
    assert node.alive(), "a failed save of a loaded identity is logged, not fatal"
    result = node.stop()
    assert "identity_save_error" in result.stdout
    assert "fetched-node-token" not in result.stdout
