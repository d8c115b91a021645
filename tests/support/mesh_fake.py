"""mesh_fake (tests/support/mesh_fake.cpp, flags in `mesh_fake --help`) from Python tests, with a mesh CA and
leaf certificates minted per run by the openssl command.

    ca = MeshCA(tmpdir)
    peer = ca.leaf("peer", "IP:127.0.0.1,DNS:KAVREN")
    with MeshFake(ca, peer, ["--mode=relay", "--relay-answer=target-not-found"]) as fake:
        fake.address                         # "127.0.0.1:port" (UDP)
        fake.wait_event("forward", timeout=10)  # the first event of that name, or None

A node that dials such fakes needs an identity with a mesh certificate from the same CA and a usable
end-to-end key (write_node_identity), and peers in its peer list (peer_status) whose endpoints name the fakes.
"""
from __future__ import annotations

import base64
import datetime
import ipaddress
import json
import os
import subprocess
import threading
import time

from support.certs import e2e_keypair


def mesh_fake_binary() -> str:
    return os.environ.get("KAVREN_MESH_FAKE") or os.path.join(os.environ.get("KAVREN_BUILD_DIR", "build"), "mesh_fake")


def _openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


class MeshCA:
    """A CA and the leaves it signs (ECDSA P-256, server and client use), files under `directory`."""

    def __init__(self, directory: str, name: str = "mesh-ca"):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.name = name
        self.cert = os.path.join(self.dir, f"{name}.pem")
        self.key = os.path.join(self.dir, f"{name}.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", f"/CN={name}",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def leaf(self, name: str, san: str, valid_for: datetime.timedelta | None = None) -> tuple[str, str]:
        """(cert path, key path) of a leaf whose subjectAltName is `san` ("IP:...,DNS:..."), valid for two
        days, or from an hour ago until valid_for from now when given (hours, which the openssl command
        cannot write)."""
        base = os.path.join(self.dir, name)
        if valid_for is not None:
            return self._leaf_until(base, name, san, valid_for)
        with open(base + ".ext", "w") as f:
            f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth,clientAuth\n")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", base + ".key", "-out", base + ".csr", "-subj", f"/CN={name}")
        _openssl("x509", "-req", "-in", base + ".csr", "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
                 "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext")
        return base + ".pem", base + ".key"

    def _leaf_until(self, base: str, name: str, san: str, valid_for: datetime.timedelta) -> tuple[str, str]:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

        with open(self.cert, "rb") as f:
            ca_cert = x509.load_pem_x509_certificate(f.read())
        with open(self.key, "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), None)
        names = []
        for item in san.split(","):
            kind, _, value = item.strip().partition(":")
            names.append(x509.IPAddress(ipaddress.ip_address(value)) if kind == "IP" else x509.DNSName(value))
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
                .issuer_name(ca_cert.subject).public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + valid_for)
                .add_extension(x509.SubjectAlternativeName(names), critical=False)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH,
                                                      ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        with open(base + ".pem", "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        fd = os.open(base + ".key", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        return base + ".pem", base + ".key"


def write_node_identity(path: str, ca: MeshCA, leaf: tuple[str, str], node_id: str = "node-mesh",
                        mesh_ip: str = "100.64.0.7", token: str = "mesh-node-token") -> str:
    """Writes the node's identity file at path (mode 0600): enrolled, with the mesh certificate and key of
    leaf, the CA as its mesh bundle and a fresh X25519 pair, so that the node builds its mesh transport at
    start (start-up checks that the public key is the private key's)."""
    with open(leaf[0]) as f:
        cert = f.read()
    with open(leaf[1]) as f:
        key = f.read()
    with open(ca.cert) as f:
        ca_pem = f.read()
    public, private = e2e_keypair()
    record = {"id": node_id, "name": node_id, "mesh_ip": mesh_ip, "dns_name": f"{node_id}.mesh",
              "e2e_public_key": public, "e2e_private_key": private, "token": token,
              "token_expires_at": "0001-01-01T00:00:00Z", "mesh_ca_cert": ca_pem, "mesh_cert": cert,
              "mesh_key": key}
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(record, f, separators=(",", ":"))
    return path


def peer_status(peer_id: str, mesh_ip: str, endpoints: list[str]) -> dict:
    """One entry of the coordinator's peer list (GET /v1/peers); the registry keeps only peers with a key."""
    return {"id": peer_id, "mesh_ip": mesh_ip, "e2e_public_key": base64.b64encode(os.urandom(32)).decode(),
            "endpoints": endpoints}


class MeshFake:
    """The fake as a child process; its event lines are collected by a reader thread."""

    def __init__(self, ca: MeshCA, leaf: tuple[str, str], flags: list[str]):
        self.argv = [mesh_fake_binary(), f"--cert={leaf[0]}", f"--key={leaf[1]}", f"--ca={ca.cert}",
                     "--exit-on-stdin-eof", *flags]
        self.proc: subprocess.Popen | None = None
        self.address = ""
        self.events: list[dict] = []
        self._cond = threading.Condition()
        self._reader: threading.Thread | None = None

    def start(self) -> "MeshFake":
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError(f"mesh_fake did not start: {line!r}")
        self.address = line[len("READY "):].strip()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self) -> None:
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "unparsed", "text": line}
            with self._cond:
                self.events.append(event)
                self._cond.notify_all()

    def wait_event(self, name: str, timeout: float = 10.0, since: int = 0, **fields) -> dict | None:
        """The first event of that name (and with these field values) from index since on, or None."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.events[since:]:
                    if e.get("event") == name and all(e.get(k) == v for k, v in fields.items()):
                        return e
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def mark(self) -> int:
        """An index for wait_event(since=...): the events printed from now on."""
        with self._cond:
            return len(self.events)

    def stop(self) -> None:
        if self.proc is None:
            return
        if self.proc.stdin:
            self.proc.stdin.close()  # --exit-on-stdin-eof: the fake ends by itself
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self._reader:
            self._reader.join(timeout=10)
        self.proc = None

    def __enter__(self) -> "MeshFake":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
