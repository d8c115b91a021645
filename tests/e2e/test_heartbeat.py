"""The heartbeat task of the real node against the fake coordinator: the first beat one period (30 s) after
start with the golden body, a token-expired answer rotating the node token (identity rewritten 0600, the next
beat with the new bearer), renewal of a certificate with 5h59m left (6h10m left sends the ordinary form), a
renewed pair that does not belong together kept out, and an unreadable CA bundle leaving the stored one.

Several nodes run side by side so that the whole module waits about two periods, not one per case."""

import base64
import datetime
import hashlib
import json
import os
import re
import stat
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from support.fake_coordinator import HEARTBEAT_PATH, ROTATE_PATH, FakeCoordinator

PERIOD = 30.0
FIXTURES = Path(__file__).parent / "fixtures"
BAD_CA = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def make_cert(cn, valid_for, issuer=None):
    """(cert PEM, key PEM, cert) valid from an hour ago for valid_for; self-signed CA without issuer."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    issuer_cert, issuer_key = (issuer[2], issuer[3]) if issuer else (None, key)
    builder = (x509.CertificateBuilder().subject_name(name)
               .issuer_name(issuer_cert.subject if issuer_cert else name)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + valid_for)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                              critical=False))
    if not issuer:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    cert = builder.sign(issuer_key, hashes.SHA256())
    return cert.public_bytes(serialization.Encoding.PEM).decode(), pem_key(key), cert, key


def ca_id(cert):
    spki = cert.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(spki).hexdigest()


CA = make_cert("mesh-ca", datetime.timedelta(days=365))


def identity_record(node_id, token, leaf):
    return {"id": node_id, "name": node_id, "mesh_ip": "100.64.0.9", "dns_name": f"{node_id}.mesh",
            "e2e_public_key": base64.b64encode(os.urandom(32)).decode(),
            "e2e_private_key": base64.b64encode(os.urandom(32)).decode(), "token": token,
            "token_expires_at": "0001-01-01T00:00:00Z", "mesh_ca_cert": CA[0], "mesh_cert": leaf[0],
            "mesh_key": leaf[1]}


def write_identity(path, record):
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(record, f, separators=(",", ":"))


def host_env_kind():
    """What the node's desktop probe should find on this host (its three tests, in order)."""
    if any(os.environ.get(v, "").strip() for v in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
                                                    "DESKTOP_SESSION")):
        return "desktop"
    target = Path("/etc/systemd/system/default.target")
    if target.is_symlink() and "graphical.target" in os.readlink(target):
        return "desktop"
    programs = ("gnome-shell", "startplasma-x11", "startplasma-wayland", "xfce4-session", "mate-session",
                "cinnamon-session")
    return "desktop" if any(Path("/usr/bin", p).exists() for p in programs) else "server"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


TYPES = {"string": str, "number": (int, float), "bool": bool, "array": list}
TIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z$")


def match_golden(got, want, values, where="body"):
    """Compares key by key: the keys sent in the golden order, none missing (except "<optional:...>"), none
    extra; "<name>" placeholders take values[name], "<string>" and the like only fix the JSON type."""
    if isinstance(want, dict):
        assert isinstance(got, dict), f"{where}: {got!r}"
        required = [k for k, v in want.items() if not (isinstance(v, str) and v.startswith("<optional:"))]
        assert [k for k in want if k in got] == list(got), f"{where}: keys {list(got)} not in order {list(want)}"
        assert set(required) <= set(got), f"{where}: missing {set(required) - set(got)}"
        for k, v in got.items():
            match_golden(v, want[k], values, f"{where}.{k}")
        return
    if isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), f"{where}: {got!r}"
        for i, (g, w) in enumerate(zip(got, want)):
            match_golden(g, w, values, f"{where}[{i}]")
        return
    if isinstance(want, str) and want.startswith("<") and want.endswith(">"):
        kind = want[1:-1].removeprefix("optional:")
        if kind == "time":
            assert isinstance(got, str) and TIME.match(got), f"{where}: {got!r}"
        elif kind in TYPES:
            assert isinstance(got, TYPES[kind]) and not (kind == "number" and isinstance(got, bool)), \
                f"{where}: {got!r}"
        else:
            assert got == values[kind], f"{where}: {got!r} != {values[kind]!r}"
        return
    assert got == want, f"{where}: {got!r} != {want!r}"


@pytest.fixture
def fakes():
    made = []

    def make():
        f = FakeCoordinator().start()
        made.append(f)
        return f

    yield make
    for f in made:
        f.stop()


def start(start_node, fake, identity):
    env = {"KAVREN_INGRESS_COORDINATOR_URL": fake.url, "KAVREN_INGRESS_INSECURE_HTTP": "true",
           "KAVREN_INGRESS_IDENTITY": str(identity)}
    node = start_node(env=env)
    node.wait_for_line("enrolled", timeout=20)
    return node, time.monotonic()


def test_heartbeats_rotation_and_renewal(fakes, start_node, tmp_path):
    # Node "rotate": 5h59m left. Beat 1 is answered token-expired; beat 2 brings a renewed pair.
    rotate_fake = fakes()
    rotate_leaf = make_cert("node-rotate", datetime.timedelta(hours=5, minutes=59), CA)
    renewed = make_cert("node-rotate", datetime.timedelta(days=30), CA)
    rotate_identity = tmp_path / "rotate" / "identity.json"
    write_identity(rotate_identity, identity_record("node-rotate", "tok-before", rotate_leaf))
    rotate_fake.expire_node_token()
    rotate_fake.answer_heartbeat({"mesh_cert": renewed[0], "mesh_key": renewed[1], "mesh_ca_cert": CA[0]})
    rotate_fake.rotate_node_token_to("tok-after", expires_at="2030-01-01T00:00:00Z")

    # Node "golden": 6h10m left, default answers: the ordinary form, compared with the golden body. The margin
    # over the 6 h renewal threshold outlasts the module's own run on a loaded machine (with a minute, a run of
    # 61 s made the golden node's last beat a renewal one).
    golden_fake = fakes()
    golden_leaf = make_cert("node-hb-golden", datetime.timedelta(hours=6, minutes=10), CA)
    golden_identity = tmp_path / "golden" / "identity.json"
    golden_record = identity_record("node-hb-golden", "tok-golden", golden_leaf)
    write_identity(golden_identity, golden_record)

    # Node "reject": 5h59m left; the answer's key belongs to another certificate and its CA bundle is unreadable.
    reject_fake = fakes()
    reject_leaf = make_cert("node-reject", datetime.timedelta(hours=5, minutes=59), CA)
    stranger = make_cert("node-reject", datetime.timedelta(days=30), CA)
    reject_identity = tmp_path / "reject" / "identity.json"
    write_identity(reject_identity, identity_record("node-reject", "tok-reject", reject_leaf))
    reject_fake.answer_heartbeat({"mesh_cert": renewed[0], "mesh_key": stranger[1], "mesh_ca_cert": BAD_CA},
                                 times=None)

    rotate_node, rotate_started = start(start_node, rotate_fake, rotate_identity)
    golden_node, golden_started = start(start_node, golden_fake, golden_identity)
    reject_node, _ = start(start_node, reject_fake, reject_identity)
    # Start-up itself completes the identity (its mesh IPv6 address): compare with the file as it then stands.
    reject_before = reject_identity.read_bytes()

    # ---- golden: one ordinary beat after one period ----
    (first,) = golden_fake.wait_for_requests(HEARTBEAT_PATH, 1, timeout=PERIOD + 20)
    assert time.monotonic() - golden_started >= PERIOD - 2, "no beat before one period"
    assert first.bearer() == "tok-golden"
    assert first.headers["content-type"] == "application/json"
    golden = json.loads((FIXTURES / "heartbeat_ingress_node.json").read_text())
    match_golden(first.json(), golden, {
        "e2e_public_key": golden_record["e2e_public_key"],
        "env": host_env_kind(),
        "ca_id": ca_id(CA[2]),
        "cert_not_after_unix": int(golden_leaf[2].not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp()),
    })

    # ---- rotate: beat 1 in the renewal form with the old token, then rotation ----
    rotate_node.wait_for_line("node_token_auto_rotated", timeout=PERIOD + 20)
    beat1 = rotate_fake.requests(HEARTBEAT_PATH)[0]
    assert beat1.bearer() == "tok-before" and beat1.json()["renew_cert"] is True
    (rot,) = rotate_fake.requests(ROTATE_PATH)
    assert rot.json() == {"node_id": "node-rotate"} and rot.bearer() == "tok-before"
    after_rotation = json.loads(rotate_identity.read_text())
    assert after_rotation["token"] == "tok-after"
    assert after_rotation["token_expires_at"] == "0001-01-01T00:00:00Z"
    assert mode(rotate_identity) == 0o600
    assert not list(rotate_identity.parent.glob(".identity.json.tmp.*"))

    # ---- reject: the pair is refused, the stored bundle and certificate stay ----
    reject_node.wait_for_line("ingress_cert_renewal_rejected", timeout=10)
    reject_node.wait_for_line("ingress_cert_renewal_no_material", timeout=10)
    assert reject_identity.read_bytes() == reject_before

    # ---- rotate: beat 2 carries the new token, renews, saves the new pair ----
    rotate_node.wait_for_line("ingress_cert_renewed", timeout=PERIOD + 20)
    beats = rotate_fake.requests(HEARTBEAT_PATH)
    assert len(beats) == 2
    assert beats[1].bearer() == "tok-after" and beats[1].json()["renew_cert"] is True
    renewed_record = json.loads(rotate_identity.read_text())
    assert (renewed_record["mesh_cert"], renewed_record["mesh_key"]) == (renewed[0], renewed[1])
    assert renewed_record["token"] == "tok-after"
    assert mode(rotate_identity) == 0o600
    cert = x509.load_pem_x509_certificate(renewed_record["mesh_cert"].encode())
    key = serialization.load_pem_private_key(renewed_record["mesh_key"].encode(), None)
    assert cert.public_key().public_numbers() == key.public_key().public_numbers()

    # The golden node's second beat comes just after the rotate node's: let it end first, since a beat the
    # stop cuts short is rightly logged as a heartbeat error (the next one is a whole period away).
    golden_fake.wait_for_requests(HEARTBEAT_PATH, 2, timeout=PERIOD + 20)
    time.sleep(1)
    results = [n.stop() for n in (rotate_node, golden_node, reject_node)]
    # The task ends with the stop signal: every node leaves through its own clean shutdown.
    assert [r.returncode for r in results] == [0, 0, 0]
    for fake in (rotate_fake, golden_fake, reject_fake):
        assert fake.token_violations() == []
    rotate_out, golden_out, reject_out = (r.stdout for r in results)
    # Golden node: only ordinary beats, nothing adopted.
    assert all("renew_cert" not in b for b in golden_fake.heartbeat_bodies())
    assert '"heartbeat_error"' not in golden_out
    # The unreadable bundle is reported, never adopted; the rejected node kept its identity to the end.
    merge_errors = [json.loads(l) for l in reject_out.splitlines()
                    if l.startswith("{") and json.loads(l)["msg"] == "ingress_identity_ca_merge_error"]
    assert merge_errors and all(e["error"] for e in merge_errors)
    assert reject_identity.read_bytes() == reject_before
    for out in (rotate_out, golden_out, reject_out):
        assert "tok-after" not in out and "tok-before" not in out
        assert "PRIVATE KEY" not in out
