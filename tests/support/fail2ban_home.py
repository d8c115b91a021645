"""A scratch fail2ban home for tests of the node's firewall mode "nftables", which writes the jails, filters
and actions into /etc/fail2ban and reloads or restarts the daemon: the node runs in a mount namespace where
/etc/fail2ban is this scratch copy, so the files it writes and the daemon it starts are the test's alone.

    home = Fail2banHome(tmp_path)
    argv = home.private_etc([kavren_bin])   # the node's command line inside that mount namespace
    env["PATH"] = f"{home.bin}:{os.environ['PATH']}"   # its systemctl starts the scratch daemon
    ...
    home.stop()
"""
import shutil
import subprocess

# The jails that read the node's own lines; the others are switched off here.
NODE_JAILS = ("kavren-ingress-waf", "kavren-ingress-ratelimit", "kavren-ingress-auth")
OTHER_JAILS = ("kavren-relay-flood", "kavren-relay-unauth", "kavren-agent-quic", "kavren-agent-peer",
               "kavren-dashboard-login", "kavren-coordinator-enroll", "kavren-coordinator-api",
               "kavren-coordinator-waf", "kavren-dashboard-waf", "kavren-recidive")


class Fail2banHome:
    """A scratch fail2ban configuration: the distribution's files with their own jails left out, the daemon's
    socket, pid file, database and log in the scratch directory, and the node's jails reading node.log."""

    def __init__(self, root):
        self.root = root
        self.conf = root / "fail2ban"
        shutil.copytree("/etc/fail2ban", self.conf, symlinks=True)
        for f in (self.conf / "jail.d").iterdir():
            f.unlink()
        self.log = root / "node.log"
        self.log.touch()
        self.daemon_log = root / "fail2ban.log"
        (self.conf / "fail2ban.local").write_text(
            "[Definition]\n"
            f"logtarget = {self.daemon_log}\nloglevel = INFO\n"
            f"socket = {root}/f2b.sock\npidfile = {root}/f2b.pid\ndbfile = {root}/f2b.sqlite3\n")
        overrides = []
        for jail in NODE_JAILS:
            overrides.append(f"[{jail}]\nbackend = polling\nlogpath = {self.log}\njournalmatch =\n")
        for jail in OTHER_JAILS:
            overrides.append(f"[{jail}]\nenabled = false\n")
        (self.conf / "jail.d" / "zz-e2e.local").write_text("\n".join(overrides))
        # The node restarts a daemon that is not running through systemctl: here that starts this one.
        self.bin = root / "bin"
        self.bin.mkdir()
        self.calls = root / "systemctl.calls"
        systemctl = self.bin / "systemctl"
        systemctl.write_text(
            "#!/bin/sh\n"
            f"echo \"$*\" >> {self.calls}\n"
            "[ \"$*\" = \"restart fail2ban\" ] || exit 1\n"
            # Its own output, not the node's pipes: the daemon it forks outlives this script.
            "exec fail2ban-client -b start </dev/null >/dev/null 2>&1\n")
        systemctl.chmod(0o755)

    def client(self, *args, timeout=60):
        return subprocess.run(["fail2ban-client", "-c", str(self.conf), *args], capture_output=True, text=True,
                              timeout=timeout)

    def stop(self):
        if (self.root / "f2b.sock").exists():
            self.client("stop")

    def private_etc(self, argv):
        """argv run in a private mount namespace whose /etc/fail2ban is this home's configuration: the node
        and everything it starts see the bind, the host never does. The command execs in place, so the
        process id stays the one of argv's program."""
        script = 'mount --bind "$1" /etc/fail2ban && shift && exec "$@"'
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(self.conf), *argv]
