"""The heartbeat task of the real node against the fake coordinator: the first beat one period (30 s) after
start with the golden body, a token-expired answer rotating the node token (identity rewritten 0600, the next
beat with the new bearer), renewal of a certificate with 5h59m left (6h10m left sends the ordinary form), a
renewed pair that does not belong together kept out, an unreadable CA bundle leaving the stored one, renewed
pairs that peers would refuse (expired, from a CA the node does not hold, ending before the current one) kept
out, and a coordinator on a private CA that every coordinator call of the node reaches through the CA pin.

The nodes of every case start together (a module fixture), so that the whole module waits about two periods,
not one per case."""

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

from support.certs import e2e_keypair
from support.edge_env import CONFIG_PATH, line_time, node_starter, service
from support.fake_coordinator import ENROLL_PATH, HEARTBEAT_PATH, ROTATE_PATH, WAF_RULES_PATH, FakeCoordinator

PERIOD = 30.0
FIXTURES = Path(__file__).parent / "fixtures"
BAD_CA = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def make_cert(cn, valid_for, issuer=None, valid_from=datetime.timedelta(hours=-1)):
    """(cert PEM, key PEM, cert, key) valid from valid_from (an hour ago) to valid_for after now; self-signed
    CA without issuer."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    issuer_cert, issuer_key = (issuer[2], issuer[3]) if issuer else (None, key)
    builder = (x509.CertificateBuilder().subject_name(name)
               .issuer_name(issuer_cert.subject if issuer_cert else name)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now + valid_from).not_valid_after(now + valid_for)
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
# A CA the nodes never hold, and the coordinator never sends.
STRANGER_CA = make_cert("stranger-ca", datetime.timedelta(days=365))
HOURS_5_59 = datetime.timedelta(hours=5, minutes=59)


def identity_record(node_id, token, leaf):
    public, private = e2e_keypair()
    return {"id": node_id, "name": node_id, "mesh_ip": "100.64.0.9", "dns_name": f"{node_id}.mesh",
            "e2e_public_key": public, "e2e_private_key": private, "token": token,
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


class Case:
    """One node of the module: its fake coordinator, identity file and start time; `before` is the identity
    file as start-up left it (start-up itself completes it with the mesh IPv6 address)."""

    def __init__(self, fake, identity, **data):
        self.fake, self.identity, self.node, self.before = fake, identity, None, b""
        self.started = 0.0  # wall time of its "enrolled" line
        self.__dict__.update(data)


# The renewed pairs that peers would refuse, each answered to a node with 5h59m left, and why it is refused.
REFUSED = {
    "expired": (make_cert("node-expired", datetime.timedelta(hours=-24), CA, datetime.timedelta(hours=-48)),
                "renewed certificate expired at "),
    "foreign": (make_cert("node-foreign", datetime.timedelta(days=30), STRANGER_CA),
                "renewed certificate does not verify against the mesh CA bundle: unable to get local issuer"),
    "shorter": (make_cert("node-shorter", datetime.timedelta(hours=5), CA), "not after the current one"),
}

PRIVATE_API_TOKEN = "api-private-s3cret"
PEERS_PATH = "/v1/peers"
SESSION_VERSIONS_PATH = "/v1/auth/session-versions"
STATUS_PATH = "/v1/ingress/status"
CERT_REPORT_PATH = "/v1/ingress/certificates/report"


@pytest.fixture(scope="module")
def cases(kavren_bin, node_cert, tmp_path_factory):
    root = tmp_path_factory.mktemp("heartbeat")
    made = {}

    def plain_case(name, leaf, token, node_id=None):
        fake = FakeCoordinator().start()
        identity = root / name / "identity.json"
        record = identity_record(node_id or f"node-{name}", token, leaf)
        write_identity(identity, record)
        made[name] = Case(fake, identity, record=record, leaf=leaf)
        return made[name]

    try:
        # Node "rotate": 5h59m left. Beat 1 is answered token-expired; beat 2 brings a renewed pair.
        rotate = plain_case("rotate", make_cert("node-rotate", HOURS_5_59, CA), "tok-before")
        rotate.renewed = make_cert("node-rotate", datetime.timedelta(days=30), CA)
        rotate.fake.expire_node_token()
        rotate.fake.answer_heartbeat({"mesh_cert": rotate.renewed[0], "mesh_key": rotate.renewed[1],
                                      "mesh_ca_cert": CA[0]})
        rotate.fake.rotate_node_token_to("tok-after", expires_at="2030-01-01T00:00:00Z")

        # Node "golden": 6h10m left, default answers: the ordinary form, compared with the golden body. The
        # margin over the 6 h renewal threshold outlasts the module's own run on a loaded machine (with a
        # minute, a run of 61 s made the golden node's last beat a renewal one).
        plain_case("golden", make_cert("node-hb-golden", datetime.timedelta(hours=6, minutes=10), CA), "tok-golden",
                   node_id="node-hb-golden")

        # Node "reject": 5h59m left; the answer's key belongs to another certificate and its CA bundle is
        # unreadable.
        reject = plain_case("reject", make_cert("node-reject", HOURS_5_59, CA), "tok-reject")
        stranger = make_cert("node-reject", datetime.timedelta(days=30), CA)
        reject.fake.answer_heartbeat({"mesh_cert": rotate.renewed[0], "mesh_key": stranger[1], "mesh_ca_cert": BAD_CA},
                                     times=None)

        # Nodes "expired", "foreign", "shorter": 5h59m left, answered with a pair that belongs together but that
        # peers would refuse.
        for name, (pair, _) in REFUSED.items():
            c = plain_case(name, make_cert(f"node-{name}", HOURS_5_59, CA), f"tok-{name}")
            c.fake.answer_heartbeat({"mesh_cert": pair[0], "mesh_key": pair[1]}, times=None)

        # Node "private": the coordinator serves HTTPS with a certificate of a private CA that the node pins with
        # KAVREN_INGRESS_MESH_CA_CERT and no system trust store holds. The node enrolls with the API token, beat
        # 1 is answered token-expired, beat 2 renews its 5h59m certificate.
        fake = FakeCoordinator.with_private_ca(str(root / "private-ca")).start()
        leaf = make_cert("node-private", HOURS_5_59, CA)
        renewed = make_cert("node-private", datetime.timedelta(days=30), CA)
        made["private"] = private = Case(fake, root / "private" / "identity.json", leaf=leaf, renewed=renewed)
        fake.set_answer(ENROLL_PATH, status=201, body={
            "id": "node-private", "name": "private", "mesh_ip": "100.64.0.11", "dns_name": "private.mesh",
            "token": "tok-private", "token_expires_at": "0001-01-01T00:00:00Z", "mesh_ca_cert": CA[0],
            "mesh_cert": leaf[0], "mesh_key": leaf[1]})
        fake.set_answer(CONFIG_PATH, body={"updated_at": "2026-01-02T03:04:05Z",
                                           "services": [service("svc-private", "private.example", 9)]})
        for path in (ENROLL_PATH, CONFIG_PATH, WAF_RULES_PATH, STATUS_PATH, SESSION_VERSIONS_PATH, CERT_REPORT_PATH):
            fake.expect_token(path, PRIVATE_API_TOKEN)
        fake.expire_node_token()
        fake.answer_heartbeat({"mesh_cert": renewed[0], "mesh_key": renewed[1], "mesh_ca_cert": CA[0]})
        fake.rotate_node_token_to("tok-private-2")

        with node_starter(kavren_bin, node_cert, root) as start_node:
            for name, c in made.items():
                if name == "private":
                    env = {"KAVREN_INGRESS_COORDINATOR_URL": fake.url, "KAVREN_INGRESS_MESH_CA_CERT": fake.ca_cert,
                           "KAVREN_INGRESS_API_TOKEN": PRIVATE_API_TOKEN, "KAVREN_INGRESS_IDENTITY": str(c.identity),
                           # No trust store of the environment: only the pin can vouch for the coordinator.
                           "SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}
                else:
                    env = {"KAVREN_INGRESS_COORDINATOR_URL": c.fake.url, "KAVREN_INGRESS_INSECURE_HTTP": "true",
                           "KAVREN_INGRESS_IDENTITY": str(c.identity)}
                c.node = start_node(env=env)
            for c in made.values():
                c.node.wait_for_line("enrolled", timeout=30)
                c.started = time.time()
                c.before = c.identity.read_bytes()
            yield made
    finally:
        for c in made.values():
            c.fake.stop()


def stop_cleanly(case):
    """Stops the node: it leaves through its own clean shutdown, the fake saw only expected tokens, and no
    token or key reached the log. Returns the node's output."""
    result = case.node.stop()
    assert result.returncode == 0
    assert case.fake.token_violations() == []
    assert "PRIVATE KEY" not in result.stdout
    for token in ("tok-after", "tok-before", "tok-private", PRIVATE_API_TOKEN):
        assert token not in result.stdout
    return result.stdout


def log_lines(stdout, msg):
    return [json.loads(l) for l in stdout.splitlines() if l.startswith("{") and json.loads(l)["msg"] == msg]


def failure_lines(stdout, msg, stop_sent):
    """log_lines, without the calls that the node's own stop cut short: a peer fetch runs every 5 s, and one
    in flight at SIGTERM ends "context canceled" (and is logged, as every failed fetch is). The stop cancels
    the fetch on another thread than the one that logs "graceful_shutdown_started", so that line may come
    after it: what counts is whether the line was written after the test sent the signal (stop_sent, the
    same wall clock)."""
    return [line for line in log_lines(stdout, msg)
            if not ("context canceled" in str(line.get("error", "")) and line_time(line) >= stop_sent)]


def assert_only_the_identity(directory):
    """What the identity's directory really holds: the file itself, no temporary file left behind."""
    assert sorted(os.listdir(directory)) == ["identity.json"]


def test_rotation_then_renewal(cases):
    c = cases["rotate"]
    # Beat 1 in the renewal form with the old token, then rotation.
    c.node.wait_for_line("node_token_auto_rotated", timeout=PERIOD + 20)
    beat1 = c.fake.requests(HEARTBEAT_PATH)[0]
    assert beat1.bearer() == "tok-before" and beat1.json()["renew_cert"] is True
    (rot,) = c.fake.requests(ROTATE_PATH)
    assert rot.json() == {"node_id": "node-rotate"} and rot.bearer() == "tok-before"
    after_rotation = json.loads(c.identity.read_text())
    assert after_rotation["token"] == "tok-after"
    assert after_rotation["token_expires_at"] == "0001-01-01T00:00:00Z"
    assert mode(c.identity) == 0o600
    assert_only_the_identity(c.identity.parent)

    # Beat 2 carries the new token, renews, saves the new pair.
    c.node.wait_for_line("ingress_cert_renewed", timeout=PERIOD + 20)
    beats = c.fake.requests(HEARTBEAT_PATH)
    assert len(beats) == 2
    assert beats[1].bearer() == "tok-after" and beats[1].json()["renew_cert"] is True
    renewed_record = json.loads(c.identity.read_text())
    assert (renewed_record["mesh_cert"], renewed_record["mesh_key"]) == (c.renewed[0], c.renewed[1])
    assert renewed_record["token"] == "tok-after"
    assert mode(c.identity) == 0o600
    assert_only_the_identity(c.identity.parent)
    cert = x509.load_pem_x509_certificate(renewed_record["mesh_cert"].encode())
    key = serialization.load_pem_private_key(renewed_record["mesh_key"].encode(), None)
    assert cert.public_key().public_numbers() == key.public_key().public_numbers()
    stop_cleanly(c)


def test_unusable_pair_and_bundle_are_kept_out(cases):
    c = cases["reject"]
    c.node.wait_for_line("ingress_cert_renewal_rejected", timeout=PERIOD + 20)
    c.node.wait_for_line("ingress_cert_renewal_no_material", timeout=10)
    assert c.identity.read_bytes() == c.before
    out = stop_cleanly(c)
    # The unreadable bundle is reported, never adopted; the node kept its identity to the end.
    merge_errors = log_lines(out, "ingress_identity_ca_merge_error")
    assert merge_errors and all(e["error"] for e in merge_errors)
    assert c.identity.read_bytes() == c.before


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_renewed_pairs_peers_would_refuse_are_kept_out(cases, name):
    """A node with 5h59m left used to take any pair that parsed and matched its key: one that expired the day
    before, one from a CA it does not hold. Each is refused, the identity file stays as it was, and an error
    line says why."""
    c = cases[name]
    line = c.node.wait_for_line("ingress_cert_renewal_rejected", timeout=PERIOD + 20)
    assert line["level"] == "error" and line["node_id"] == f"node-{name}"
    assert REFUSED[name][1] in line["error"], line
    c.node.wait_for_line("ingress_cert_renewal_no_material", timeout=10)
    assert c.identity.read_bytes() == c.before
    out = stop_cleanly(c)
    assert not log_lines(out, "ingress_cert_renewed")
    assert c.identity.read_bytes() == c.before
    assert_only_the_identity(c.identity.parent)


def test_private_ca_coordinator_is_reached_by_every_call(cases):
    """With the coordinator on a private CA and the pin set, every coordinator call of the node trusts the
    pin: enrollment, the configuration and WAF rule syncs, status and certificate reports, the session-version
    poll, the peer fetch, heartbeats, the token rotation and the certificate renewal."""
    c = cases["private"]
    fake = c.fake
    (enroll,) = fake.requests(ENROLL_PATH)
    assert enroll.bearer() == PRIVATE_API_TOKEN
    try:
        for path in (CONFIG_PATH, WAF_RULES_PATH, STATUS_PATH, CERT_REPORT_PATH):
            fake.wait_for_requests(path, 1, timeout=20)
    except TimeoutError as e:
        # What the node said of its failing calls tells a trust fault from a slow machine.
        failures = [l for l in c.node.stop().stdout.splitlines() if '_failed"' in l or '_error"' in l]
        raise AssertionError(f"{e}; seen at the fake: {sorted({r.path for r in fake.requests()})}; "
                             f"the node's failure lines: {failures}") from e
    assert fake.wait_for_requests(PEERS_PATH, 1, timeout=20)[0].bearer() == "tok-private"

    c.node.wait_for_line("node_token_auto_rotated", timeout=PERIOD + 20)
    c.node.wait_for_line("ingress_cert_renewed", timeout=PERIOD + 20)
    beats = fake.requests(HEARTBEAT_PATH)
    assert [b.bearer() for b in beats] == ["tok-private", "tok-private-2"]
    (rot,) = fake.requests(ROTATE_PATH)
    assert rot.bearer() == "tok-private"
    record = json.loads(c.identity.read_text())
    assert (record["id"], record["token"]) == ("node-private", "tok-private-2")
    assert (record["mesh_cert"], record["mesh_key"]) == (c.renewed[0], c.renewed[1])
    # The session-version poll runs every 30 s; the peer fetch goes on with the rotated token.
    fake.wait_for_requests(SESSION_VERSIONS_PATH, 1, timeout=PERIOD + 20)
    n = len(fake.requests(PEERS_PATH))
    assert fake.wait_for_requests(PEERS_PATH, n + 1, timeout=20)[-1].bearer() == "tok-private-2"

    stop_sent = time.time()
    out = stop_cleanly(c)
    for failure in ("heartbeat_error", "node_token_request_failed", "peer_sync_error", "waf_remote_sync_failed",
                    "static_tls_cert_report_error", "enroll_error"):
        assert not failure_lines(out, failure, stop_sent), failure
    assert "certificate verify failed" not in out and "self-signed" not in out


def test_golden_beats_after_one_period(cases):
    c = cases["golden"]
    (first,) = c.fake.wait_for_requests(HEARTBEAT_PATH, 1, timeout=PERIOD + 20)[:1]
    assert first.time - c.started >= PERIOD - 2, "no beat before one period"
    assert first.bearer() == "tok-golden"
    assert first.headers["content-type"] == "application/json"
    golden = json.loads((FIXTURES / "heartbeat_ingress_node.json").read_text())
    match_golden(first.json(), golden, {
        "e2e_public_key": c.record["e2e_public_key"],
        "env": host_env_kind(),
        "ca_id": ca_id(CA[2]),
        "cert_not_after_unix": int(c.leaf[2].not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp()),
    })
    # The second beat comes a period later; let it end first, since a beat the stop cuts short is rightly
    # logged as a heartbeat error (the next one is a whole period away).
    c.fake.wait_for_requests(HEARTBEAT_PATH, 2, timeout=PERIOD + 20)
    time.sleep(1)
    out = stop_cleanly(c)
    # Only ordinary beats, nothing adopted.
    assert all("renew_cert" not in b for b in c.fake.heartbeat_bodies())
    assert not log_lines(out, "heartbeat_error")
