"""Throw-away TLS certificates for tests, made with the openssl command.

    python3 tests/support/certs.py DIR [HOST ...]   # writes DIR/cert.pem and DIR/key.pem, prints both paths
"""
import ipaddress
import os
import subprocess
import sys


def _san(hosts):
    parts = []
    for h in hosts:
        try:
            ipaddress.ip_address(h)
            parts.append(f"IP:{h}")
        except ValueError:
            parts.append(f"DNS:{h}")
    return ",".join(parts)


def make_cert(directory, hosts=("localhost", "127.0.0.1", "::1"), name="cert"):
    """Self-signed P-256 certificate valid for `hosts` (first one is the CN). Returns (cert_path, key_path)."""
    os.makedirs(directory, exist_ok=True)
    cert = os.path.join(directory, f"{name}.pem")
    key = os.path.join(directory, f"{name.replace('cert', 'key') if 'cert' in name else name + '-key'}.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-days", "2", "-subj", f"/CN={hosts[0]}", "-addext", f"subjectAltName={_san(hosts)}",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


def e2e_keypair():
    """A matched X25519 pair as the identity file holds it: (public, private), standard base64 of the raw keys
    (start-up checks that the public key is the private key's)."""
    import base64
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat
    key = X25519PrivateKey.generate()
    priv = key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    pub = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return base64.b64encode(pub).decode(), base64.b64encode(priv).decode()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    hosts = sys.argv[2:] or ["localhost", "127.0.0.1", "::1"]
    c, k = make_cert(sys.argv[1], hosts)
    print(c)
    print(k)
