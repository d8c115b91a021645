#!/usr/bin/env python3
"""A throw-away ACME CA for tests: pebble plus pebble-challtestsrv as its DNS (every name is 127.0.0.1).

    python3 tests/support/pebble.py --tls-port N [--dir D] [--eab KID=B64KEY ...] [--validity SECONDS]
                                    [--nonce-reject PCT] [--authz-reuse PCT] [--acme-port P]

Validations connect to 127.0.0.1:N (TLS-ALPN-01). Prints one line "PEBBLE {json}" with "directory", "ca" (the
file that trusts pebble's own HTTPS), "root" (the issuing root, for verifying issued chains), "management" and
"acme_port" once the directory answers; runs until its standard input closes or it gets SIGTERM. Fails with a
message when pebble or pebble-challtestsrv is not installed.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import certs  # noqa: E402
import deadlines  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url, ca, timeout=2.0):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = False
    with urllib.request.urlopen(url, context=ctx, timeout=timeout) as r:
        return r.read()


def start(args):
    for tool in ("pebble", "pebble-challtestsrv"):
        if shutil.which(tool) is None:
            sys.exit(f"pebble.py: {tool} is not installed (Debian package pebble)")
    work = args.dir or tempfile.mkdtemp(prefix="pebble-")
    os.makedirs(work, exist_ok=True)
    # Kept across restarts in the same directory, so clients keep trusting the CA's HTTPS.
    ca, key = os.path.join(work, "pebble-cert.pem"), os.path.join(work, "pebble-key.pem")
    if not (os.path.exists(ca) and os.path.exists(key)):
        ca, key = certs.make_cert(work, ("localhost", "127.0.0.1"), name="pebble-cert")
    # A port picked free can be taken by another process before pebble binds it: a start whose servers exit
    # at once is tried again on other ports.
    for _ in range(3):
        started = start_once(args, work, ca, key)
        if started is not None:
            return started
    sys.exit("pebble.py: pebble did not start; see " + os.path.join(work, "pebble.log"))


def start_once(args, work, ca, key):
    """(procs, info) once the directory answers; None when pebble or its DNS server exited first."""
    acme_port = args.acme_port or free_port()
    mgmt_port = args.management_port or free_port()
    dns_port = free_port()
    chall_mgmt = free_port()
    cfg = {
        "listenAddress": f"127.0.0.1:{acme_port}",
        "managementListenAddress": f"127.0.0.1:{mgmt_port}",
        "certificate": ca,
        "privateKey": key,
        "httpPort": free_port(),
        "tlsPort": args.tls_port,
        "ocspResponderURL": "",
        "externalAccountBindingRequired": bool(args.eab),
    }
    if args.eab:
        cfg["externalAccountMACKeys"] = dict(e.split("=", 1) for e in args.eab)
    if args.validity:
        cfg["certificateValidityPeriod"] = args.validity
    path = os.path.join(work, "pebble-config.json")
    with open(path, "w") as f:
        json.dump({"pebble": cfg}, f)
    devnull = subprocess.DEVNULL
    log = open(os.path.join(work, "pebble.log"), "ab")
    chall = subprocess.Popen(
        ["pebble-challtestsrv", "-dns01", f"127.0.0.1:{dns_port}", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
         "-http01", "", "-https01", "", "-tlsalpn01", "", "-management", f"127.0.0.1:{chall_mgmt}"],
        stdin=devnull, stdout=log, stderr=log)
    env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT=str(args.nonce_reject),
               PEBBLE_AUTHZREUSE=str(args.authz_reuse))
    peb = subprocess.Popen(["pebble", "-config", path, "-dnsserver", f"127.0.0.1:{dns_port}"],
                           stdin=devnull, stdout=log, stderr=log, env=env)
    procs = [peb, chall]
    directory = f"https://127.0.0.1:{acme_port}/dir"
    deadline = time.monotonic() + deadlines.scaled(20)
    root = os.path.join(work, "pebble-root.pem")
    while True:
        try:
            fetch(directory, ca)
            with open(root, "wb") as f:
                f.write(fetch(f"https://127.0.0.1:{mgmt_port}/roots/0", ca))
            break
        except Exception:
            exited = peb.poll() is not None or chall.poll() is not None
            if exited or time.monotonic() > deadline:
                for p in procs:
                    p.kill()
                    p.wait()
                if exited:
                    return None
                sys.exit("pebble.py: pebble did not start; see " + os.path.join(work, "pebble.log"))
            time.sleep(0.1)
    info = {"directory": directory, "ca": ca, "root": root, "management": f"https://127.0.0.1:{mgmt_port}",
            "acme_port": acme_port, "dir": work}
    return procs, info


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-port", type=int, required=True)
    ap.add_argument("--dir")
    ap.add_argument("--eab", action="append", default=[])
    ap.add_argument("--validity", type=int, default=0)
    ap.add_argument("--nonce-reject", type=int, default=0)
    ap.add_argument("--authz-reuse", type=int, default=0)
    ap.add_argument("--acme-port", type=int, default=0)
    ap.add_argument("--management-port", type=int, default=0)
    args = ap.parse_args()
    procs, info = start(args)
    signal.signal(signal.SIGTERM, lambda *_: (stop(procs), sys.exit(0)))
    print("PEBBLE " + json.dumps(info), flush=True)
    try:
        sys.stdin.read()
    finally:
        stop(procs)


if __name__ == "__main__":
    main()
