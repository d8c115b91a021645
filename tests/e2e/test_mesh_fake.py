"""mesh_fake from Python: the helper's certificates are accepted, the bound address is reported, the fake ends
by itself when its standard input closes (so a test that dies does not leave it behind), and flag errors exit 2."""
from __future__ import annotations

import subprocess

import pytest

from support.mesh_fake import MeshCA, MeshFake, mesh_fake_binary


@pytest.mark.parametrize("flags", [["--mode=peer", "--hybrid=stall"], ["--mode=relay", "--relay-answer=never"]])
def test_starts_on_a_free_port_and_ends_with_its_stdin(tmp_path, flags):
    ca = MeshCA(str(tmp_path))
    fake = MeshFake(ca, ca.leaf("peer", "IP:127.0.0.1,DNS:KAVREN"), flags).start()
    try:
        host, _, port = fake.address.rpartition(":")
        assert host == "127.0.0.1" and int(port) > 0
        proc = fake.proc
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
    finally:
        fake.stop()


def test_refuses_a_missing_certificate_file(tmp_path):
    ca = MeshCA(str(tmp_path))
    r = subprocess.run([mesh_fake_binary(), f"--cert={tmp_path}/none.pem", f"--key={tmp_path}/none.key",
                        f"--ca={ca.cert}"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2
    assert "none.pem" in r.stderr
