"""Enrollment at start-up against the fake coordinator: the token road (201 only), the device-code flow with
its printed instructions, an existing identity completed with a node token, and the identity file itself
(mode 0600, X25519 keys that belong together, a full disk leaving the old file whole, a new identity that
cannot be saved yet kept and written later, a path that is no regular file refused, an empty path warned
about, key files that others may read warned about)."""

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
    warning = node.wait_for_line("insecure_file_mode", timeout=20)
    assert (warning["level"], warning["path"], warning["mode"]) == ("warn", str(identity), "0644")
    node.wait_for_line("identity_loaded", timeout=20)
    node.wait_for_line("enrolled", timeout=20)
    result = node.stop()
    # The pair of the file belongs together: nothing to report about it.
    assert "identity_e2e_key_mismatch" not in result.stdout

    (req,) = fake.requests(NODE_TOKEN_PATH)
    assert req.json() == {"node_id": "node-old"}
    assert fake.token_violations() == []
    assert fake.requests(ENROLL_PATH) == []
    after = json.loads(identity.read_text())
    assert after == dict(before, token="fetched-node-token")
    assert_private_file(identity)
    assert [n for n in os.listdir(tmp_path) if ".identity.json.tmp" in n] == []


def test_identity_save_on_a_full_disk_keeps_the_old_file(fake, start_node, tmp_path):
    """The save of a completed identity meets ENOSPC (strace fault injection on the fsync of its temporary
    file, where a full disk shows at the latest): the old file stays byte for byte, its temporary file is
    removed, and the node runs on.

    The save runs on whichever thread of the blocking pool takes it, so every thread is traced; fsync is the
    call to fail because nothing but the identity's save makes one at that point of start-up (the sanitizer
    runtime's own writes, which it needs to succeed, are left alone)."""
    identity = tmp_path / "id" / "identity.json"
    write_identity(identity, tokenless_identity(), 0o600)
    before = identity.read_bytes()
    fake.set_answer(NODE_TOKEN_PATH, body={"token": "fetched-node-token"}, delay=3.0)
    node = start_node(env=env_for(fake, identity, API_TOKEN="api-s3cret"))
    fake.wait_for_requests(NODE_TOKEN_PATH, timeout=20)
    trace = tmp_path / "strace.log"
    cmd = ["strace", "-qq", "-f", "-s", "64", "-o", str(trace), "-p", str(node.proc.pid),
           "-e", "trace=openat,unlink,rename,fsync", "-e", "inject=fsync:error=ENOSPC:when=1"]
    tracer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        node.wait_for_line("identity_save_error", timeout=30)
    finally:
        tracer.terminate()
        tracer.wait(timeout=10)
    lines = trace.read_text().splitlines()
    text = "\n".join(lines)
    injected = [l for l in lines if "(INJECTED)" in l]
    assert len(injected) == 1 and "fsync(" in injected[0] and "ENOSPC" in injected[0], text
    assert any("openat(" in l and ".identity.json.tmp" in l for l in lines), text
    assert any("unlink(" in l and ".identity.json.tmp" in l for l in lines), text
    assert not any("rename(" in l and ".identity.json.tmp" in l for l in lines), text
    assert identity.read_bytes() == before
    assert os.listdir(identity.parent) == ["identity.json"]
    assert stat.S_IMODE(os.stat(identity).st_mode) == 0o600
    assert node.alive(), "a failed save of a loaded identity is logged, not fatal"
    result = node.stop()
    assert "identity_save_error" in result.stdout
    assert "fetched-node-token" not in result.stdout


def lines_of(stdout, msg):
    return [json.loads(l) for l in stdout.splitlines() if l.startswith("{") and json.loads(l)["msg"] == msg]


def test_identity_path_that_is_not_a_regular_file_is_refused(fake, run_node, tmp_path):
    """A FIFO at the identity path used to block start-up for good (the open waited for a writer, and SIGTERM
    went unheard); now it is refused at once with the fatal enrollment error, before any coordinator call."""
    fifo = tmp_path / "identity.json"
    os.mkfifo(fifo)
    result = run_node(env=env_for(fake, fifo, API_TOKEN="api-s3cret"), timeout=60)
    assert result.returncode == 1
    fatal = result.lines[-1]
    assert (fatal["level"], fatal["msg"]) == ("fatal", "enroll_error")
    assert fatal["error"] == f"read {fifo}: not a regular file"
    assert fake.requests() == []
    assert stat.S_ISFIFO(os.stat(fifo).st_mode), "the path is left as it was"


def test_new_identity_that_cannot_be_saved_is_kept_and_written_later(fake, start_node, tmp_path):
    """The coordinator's one-time credential is spent on a fresh enrollment: a save that fails no longer ends
    the process. The node runs with the identity, tries again with back-off (an error line each time) and
    writes the file once it can."""
    # The identity's directory is a link to a directory that does not exist yet: the node finds no identity,
    # and every save fails until the directory is made.
    target = tmp_path / "volume" / "state"
    (tmp_path / "state").symlink_to(target)
    identity = tmp_path / "state" / "identity.json"
    fake.set_answer(ENROLL_PATH, status=201, body=ENROLLED)
    node = start_node(env=env_for(fake, identity, API_TOKEN="api-s3cret"))
    first = node.wait_for_line("identity_save_error", timeout=20)
    assert (first["level"], first["node_id"], first["identity"]) == ("error", "node-e2e", str(identity))
    node.wait_for_line("enrolled", timeout=20)
    node.wait_for_line("sni_router_started", timeout=20)
    node.wait_for_line("identity_save_error", timeout=20)  # a retry, about a second later
    assert node.alive()
    target.mkdir(parents=True)
    saved = node.wait_for_line("identity_saved", timeout=30)
    assert saved["identity"] == str(identity)
    record = json.loads(identity.read_text())
    assert (record["id"], record["token"]) == ("node-e2e", "node-tok-e2e")
    assert_private_file(identity)
    assert_keys_match(record)
    result = node.stop()
    assert result.returncode == 0
    assert len(fake.requests(ENROLL_PATH)) == 1, "enrolled once"
    assert "node-tok-e2e" not in result.stdout and "api-s3cret" not in result.stdout


def test_empty_identity_path_is_warned_about(fake, start_node):
    """--identity= with enrollment credentials enrolls at every start and keeps nothing: the node says so."""
    fake.set_answer(ENROLL_PATH, status=201, body=ENROLLED)
    env = {"KAVREN_INGRESS_COORDINATOR_URL": fake.url, "KAVREN_INGRESS_INSECURE_HTTP": "true",
           "KAVREN_INGRESS_API_TOKEN": "api-s3cret"}
    node = start_node(args=["--identity="], env=env)
    warning = node.wait_for_line("identity_not_persisted", timeout=20)
    assert warning["level"] == "warn"
    node.wait_for_line("enrolled", timeout=20)
    result = node.stop()
    assert len(fake.requests(ENROLL_PATH)) == 1
    assert "identity_save_error" not in result.stdout


def test_acme_cache_open_to_all_is_warned_about(fake, start_node, tmp_path):
    """The ACME cache holds the account key and every certificate's key; a directory others may enter loads,
    with a warning naming it and its mode."""
    cache = tmp_path / "acme-cache"
    cache.mkdir()
    os.chmod(cache, 0o777)
    env = env_for(fake, tmp_path / "identity.json", API_TOKEN="api-s3cret", ACME_DOMAINS="modes.test",
                  ACME_EMAIL="ops@example.test", ACME_CACHE=str(cache),
                  ACME_DIRECTORY_URL="https://127.0.0.1:9/directory")
    node = start_node(env=env)
    warning = node.wait_for_line("insecure_file_mode", timeout=30)
    assert (warning["level"], warning["path"], warning["mode"], warning["expected"]) == \
        ("warn", str(cache), "0777", "0700")
    node.wait_for_line("sni_router_started", timeout=30)
    # Stopped once the first issuance has failed (no CA listens): a stop while the ACME account is still being
    # set up meets a shutdown race of the ACME manager that has nothing to do with this test.
    node.wait_for_line("acme_cert_issue_error", timeout=30)
    node.stop()
