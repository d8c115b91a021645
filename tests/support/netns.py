"""Private network namespaces for end-to-end tests that need fixed ports or addresses of their own."""

import contextlib
import ctypes
import os
import shutil
import subprocess
import threading

CLONE_NEWNET = 0x40000000


class Namespace:
    """A network namespace (loopback up) kept alive by a sleeping process; commands run in it through nsenter."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "ip link set lo up && echo up && exec sleep 600"],
                                       stdout=subprocess.PIPE, text=True)
        assert self.holder.stdout.readline().strip() == "up"
        self.prefix = ["nsenter", f"--net=/proc/{self.holder.pid}/ns/net"]

    def run(self, args, timeout=20, check=False):
        r = subprocess.run([*self.prefix, *args], capture_output=True, text=True, timeout=timeout)
        if check:
            assert r.returncode == 0, (args, r.stdout, r.stderr)
        return r

    def call(self, fn, *args):
        """fn(*args) on a thread that has entered the namespace; returns its result. Sockets it creates (and
        servers it binds) belong to the namespace and keep working from any thread of the test process;
        threads it starts stay inside the namespace. The test's own threads are not moved."""
        out = {}

        def body():
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open(f"/proc/{self.holder.pid}/ns/net", os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns: {os.strerror(err)}")
            finally:
                os.close(fd)
            out["value"] = fn(*args)

        def guarded():
            try:
                body()
            except BaseException as e:  # handed to the caller's thread
                out["error"] = e

        t = threading.Thread(target=guarded, daemon=True)
        t.start()
        t.join()
        if "error" in out:
            raise out["error"]
        return out["value"]

    def close(self):
        self.holder.kill()
        self.holder.wait()


@contextlib.contextmanager
def linked_namespaces(a_ips, b_ips, names=("veth-a", "veth-b")):
    """Two namespaces joined by a veth pair (interfaces named by names), the first holding a_ips and the
    second b_ips, each as a /24; yields (first, second) and removes both at the end."""
    for tool in ("unshare", "nsenter", "ip"):
        assert shutil.which(tool), f"{tool} is required"
    assert os.geteuid() == 0, "network namespaces need root"
    a, b = Namespace(), Namespace()
    try:
        a.run(check=True, args=["ip", "link", "add", names[0], "type", "veth", "peer", "name", names[1]])
        a.run(check=True, args=["ip", "link", "set", names[1], "netns", str(b.holder.pid)])
        for ns, name, ips in ((a, names[0], a_ips), (b, names[1], b_ips)):
            for ip in ips:
                # An IPv6 address is tentative until duplicate address detection ends (about two seconds):
                # binding to it fails meanwhile, so a test that starts quickly would fail on its first use.
                extra = ["nodad"] if ":" in ip else []
                ns.run(check=True, args=["ip", "addr", "add", f"{ip}/24", "dev", name, *extra])
            ns.run(check=True, args=["ip", "link", "set", name, "up"])
        yield a, b
    finally:
        b.close()
        a.close()
