#!/usr/bin/env python3
"""An independent sealer and opener of end-to-end envelopes (python3-cryptography), for interoperability tests.

Reads a JSON list of operations on stdin and writes a JSON list of results, one per operation:
    {"op": "keygen"}                                    -> {"private": b64, "public": b64}
    {"op": "seal", "private": b64, "peer": b64, "prefix": hex8, "counter": n, "packet": hex}
                                                        -> {"envelope": hex}
    {"op": "open", "private": b64, "envelope": hex}     -> {"sender": b64, "nonce": hex, "packet": hex}
                                                        or {"error": text}
Keys are raw 32-byte X25519 keys in standard base64.
"""

import base64
import json
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

INFO = b"kavren-e2e-v1"
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def session_key(private_b64: str, peer_raw: bytes) -> bytes:
    own = X25519PrivateKey.from_private_bytes(base64.b64decode(private_b64, validate=True))
    secret = own.exchange(X25519PublicKey.from_public_bytes(peer_raw))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=INFO).derive(secret)


def run(op: dict) -> dict:
    if op["op"] == "keygen":
        key = X25519PrivateKey.generate()
        priv = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
        return {"private": base64.b64encode(priv).decode(),
                "public": base64.b64encode(key.public_key().public_bytes(**RAW)).decode()}
    if op["op"] == "seal":
        own = X25519PrivateKey.from_private_bytes(base64.b64decode(op["private"], validate=True))
        own_pub = own.public_key().public_bytes(**RAW)
        key = session_key(op["private"], base64.b64decode(op["peer"], validate=True))
        nonce = bytes.fromhex(op["prefix"]) + struct.pack(">Q", op["counter"])
        sealed = AESGCM(key).encrypt(nonce, bytes.fromhex(op["packet"]), None)
        return {"envelope": (bytes([1]) + struct.pack(">H", len(own_pub)) + own_pub + nonce + sealed).hex()}
    if op["op"] == "open":
        env = bytes.fromhex(op["envelope"])
        if len(env) < 63 or env[0] != 1 or env[1:3] != b"\x00\x20":
            return {"error": "bad envelope"}
        sender, nonce = env[3:35], env[35:47]
        try:
            packet = AESGCM(session_key(op["private"], sender)).decrypt(nonce, env[47:], None)
        except InvalidTag:
            return {"error": "authentication failed"}
        return {"sender": base64.b64encode(sender).decode(), "nonce": nonce.hex(), "packet": packet.hex()}
    raise ValueError(f"unknown op {op['op']!r}")


def main() -> None:
    json.dump([run(op) for op in json.load(sys.stdin)], sys.stdout)


if __name__ == "__main__":
    main()
