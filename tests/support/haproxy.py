"""HAProxy on loopback for tests: a TCP-mode proxy in front of the node, started from a generated config.

    with HAProxy(tmpdir, frontends={"v2": "server n 127.0.0.1:8443 send-proxy-v2 source 127.0.0.2"}) as hap:
        port = hap.ports["v2"]                 # where clients connect
        hap.server_state("v2")                 # {"status": "UP", "check_status": "L7OK", ...}

Each named frontend listens on a free port (or the one ports names for it) of 127.0.0.1 (or of the address binds names for it) and forwards to a backend of the same name whose body
is the given text (one or more "server" lines plus options). A stats socket answers "show stat".
"""
import csv
import io
import os
import socket
import subprocess
import time

from support.deadlines import scaled


def _free_port(host):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _join(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class HAProxy:
    def __init__(self, directory, frontends, binds=None, binary="haproxy", ports=None):
        self.dir = directory
        self.binary = binary
        self.hosts = {name: (binds or {}).get(name, "127.0.0.1") for name in frontends}
        self.ports = {name: (ports or {}).get(name) or _free_port(self.hosts[name]) for name in frontends}
        self.sock_path = os.path.join(directory, "haproxy.sock")
        self.cfg_path = os.path.join(directory, "haproxy.cfg")
        self.log_path = os.path.join(directory, "haproxy.log")
        parts = [
            "global",
            f"  stats socket {self.sock_path} mode 600 level admin",
            "  maxconn 256",
            "defaults",
            "  mode tcp",
            "  timeout connect 5s",
            "  timeout client 30s",
            "  timeout server 30s",
            "  timeout check 5s",
        ]
        for name, body in frontends.items():
            parts += [f"frontend fe_{name}", f"  bind {_join(self.hosts[name], self.ports[name])}", f"  default_backend {name}",
                      f"backend {name}"]
            parts += [f"  {line.strip()}" for line in body.strip().splitlines()]
        with open(self.cfg_path, "w") as f:
            f.write("\n".join(parts) + "\n")
        self.proc = None

    def start(self):
        check = subprocess.run([self.binary, "-c", "-f", self.cfg_path], capture_output=True, text=True,
                               timeout=30)
        assert check.returncode == 0, check.stdout + check.stderr
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen([self.binary, "-db", "-f", self.cfg_path], stdout=self._log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + scaled(10)
        for name, port in self.ports.items():
            while True:
                assert self.proc.poll() is None, f"haproxy exited: {self.log()}"
                try:
                    socket.create_connection((self.hosts[name], port), timeout=1).close()
                    break
                except OSError:
                    assert time.monotonic() < deadline, f"haproxy frontend {name} not listening"
                    time.sleep(0.05)
        return self

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def command(self, text):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.sock_path)
            s.sendall(text.encode() + b"\n")
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out.decode()
                out += chunk

    def server_state(self, backend):
        """The "show stat" row of the first server of backend, as a dict (status, check_status, ...)."""
        text = self.command("show stat").lstrip("# ")
        for row in csv.DictReader(io.StringIO(text)):
            if row["pxname"] == backend and row["svname"] not in ("FRONTEND", "BACKEND"):
                return row
        raise AssertionError(f"no server in backend {backend}: {text}")

    def wait_server_checked(self, backend, timeout=15):
        """Waits until the server's health check has a final result and returns its row."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            row = self.server_state(backend)
            # "* " marks a check in progress; the status after it is the last result, "INI" while there is none.
            last = row["check_status"].removeprefix("* ")
            if last and not last.startswith("INI"):
                return row
            assert time.monotonic() < deadline, f"no check result for {backend}: {row}"
            time.sleep(0.1)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            self._log.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
