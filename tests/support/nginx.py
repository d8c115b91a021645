"""nginx on loopback as a test backend, started from a generated config in a scratch directory.

    with Nginx(tmpdir) as ng:                      # one server on a free 127.0.0.1 port, default locations
        port = ng.port
    with Nginx(tmpdir, listen=["[::1]:0"]) as ng:  # or any listen addresses (port 0 picks a free one)
    with Nginx(tmpdir, locations="location / { return 200 'hi'; }") as ng:
    with Nginx(tmpdir, tls=(cert, key)) as ng:     # HTTPS on every listen address
    with Nginx(tmpdir, http2=True) as ng:          # HTTP/2 on every listen address: h2 by ALPN with tls,
                                                   # else cleartext h2 with prior knowledge only

The default locations:
  /           200 "ok\n"
  /inspect    200 JSON of what the backend saw: method, uri, host, x_forwarded_for, x_real_ip,
              x_forwarded_host, x_forwarded_proto, x_forwarded_prefix, x_forwarded_port, forwarded,
              remote_addr, content_length
  /redirect   302 to http://<the backend's own host:port>/app/landing
  /big?n=...  served from a file "big" of the scratch directory when a test writes one
Access and error logs go to the scratch directory.
"""
from __future__ import annotations

import os
import shutil
import socket
import subprocess
import time

from support.deadlines import scaled

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

DEFAULT_LOCATIONS = r"""
location = / { default_type text/plain; return 200 "ok\n"; }
location = /inspect {
  default_type application/json;
  return 200 '{"method":"$request_method","uri":"$request_uri","host":"$http_host","x_forwarded_for":"$http_x_forwarded_for","x_real_ip":"$http_x_real_ip","x_forwarded_host":"$http_x_forwarded_host","x_forwarded_proto":"$http_x_forwarded_proto","x_forwarded_prefix":"$http_x_forwarded_prefix","x_forwarded_port":"$http_x_forwarded_port","forwarded":"$http_forwarded","remote_addr":"$remote_addr","content_length":"$content_length"}';
}
location = /redirect { return 302 http://$http_host/app/landing; }
location / { root @ROOT@; }
"""


def _free_port(host: str) -> int:
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, directory: str, listen: list[str] | None = None, locations: str | None = None,
                 extra_http: str = "", tls: tuple[str, str] | None = None, http2: bool = False):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.root, exist_ok=True)
        self.listen = []
        for addr in listen or ["127.0.0.1:0"]:
            host, _, port = addr.rpartition(":")
            bare = host.strip("[]")
            if port == "0":
                port = str(_free_port(bare))
            self.listen.append((bare, int(port)))
        locs = (locations if locations is not None else DEFAULT_LOCATIONS).replace("@ROOT@", self.root)
        ssl = (" ssl" if tls else "") + (" http2" if http2 else "")
        listens = "\n".join(f"    listen {'[' + h + ']' if ':' in h else h}:{p}{ssl};" for h, p in self.listen)
        if tls:
            listens += f"\n    ssl_certificate {tls[0]};\n    ssl_certificate_key {tls[1]};"
        d = self.dir
        self.conf = os.path.join(d, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log {d}/access.log;
  client_body_temp_path {d}; proxy_temp_path {d}; fastcgi_temp_path {d}; uwsgi_temp_path {d}; scgi_temp_path {d};
  client_max_body_size 0;
  {extra_http}
  server {{
{listens}
{locs}
  }}
}}
""")
        self.proc = None

    @property
    def port(self) -> int:
        return self.listen[0][1]

    def start(self) -> "Nginx":
        check = subprocess.run([NGINX, "-t", "-q", "-c", self.conf, "-p", self.dir], capture_output=True,
                               text=True, timeout=30)
        assert check.returncode == 0, check.stdout + check.stderr
        self._log = open(os.path.join(self.dir, "stdout.log"), "w")
        self.proc = subprocess.Popen([NGINX, "-c", self.conf, "-p", self.dir], stdout=self._log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + scaled(10)
        for host, port in self.listen:
            while True:
                assert self.proc.poll() is None, f"nginx exited: {self.error_log()}"
                try:
                    socket.create_connection((host, port), timeout=1).close()
                    break
                except OSError:
                    assert time.monotonic() < deadline, f"nginx not listening on {host}:{port}"
                    time.sleep(0.05)
        return self

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def error_log(self) -> str:
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def __enter__(self) -> "Nginx":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
