"""Private network namespaces for end-to-end tests that need fixed ports or addresses of their own."""

import subprocess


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

    def close(self):
        self.holder.kill()
        self.holder.wait()
