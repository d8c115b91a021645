"""mesh_fake (tests/support/mesh_fake.cpp, flags in `mesh_fake --help`) from Python tests, with a mesh CA and
leaf certificates minted per run by the openssl command.

    ca = MeshCA(tmpdir)
    peer = ca.leaf("peer", "IP:127.0.0.1,DNS:KAVREN")
    with MeshFake(ca, peer, ["--mode=relay", "--relay-answer=target-not-found"]) as fake:
        fake.address                         # "127.0.0.1:port" (UDP)
        fake.wait_event("forward", timeout=10)  # the first event of that name, or None
"""
from __future__ import annotations

import json
import os
import subprocess
import threading
import time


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

    def leaf(self, name: str, san: str) -> tuple[str, str]:
        """(cert path, key path) of a leaf whose subjectAltName is `san`."""
        base = os.path.join(self.dir, name)
        with open(base + ".ext", "w") as f:
            f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth,clientAuth\n")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", base + ".key", "-out", base + ".csr", "-subj", f"/CN={name}")
        _openssl("x509", "-req", "-in", base + ".csr", "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
                 "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext")
        return base + ".pem", base + ".key"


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

    def wait_event(self, name: str, timeout: float = 10.0) -> dict | None:
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.events:
                    if e.get("event") == name:
                        return e
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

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
