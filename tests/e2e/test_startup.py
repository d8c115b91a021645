"""Start-up of the node: settings errors end it with one fatal config_error line; a valid configuration runs
until SIGTERM or SIGINT and exits 0."""

import re
import signal
import socket
import subprocess

import pytest

FLAGS = """listen stun-listen coordinator-url token api-token api-tokens auth-key session-id exit-node runtime-mode
compatibility-report name node-kind mtu quic-listen quic-public-addr stun-servers quic-peer quic-peer-id tun
iface peer-mac queue zero-copy xdp-acl-iface store db-url identity mesh-ca-cert mesh-ca-key ca-kek
require-ca-kek mesh-cert mesh-key tls-cert tls-key insecure-http metrics-public metrics-allowed-ips
bootstrap-token-ttl acme-domains acme-email acme-cache acme-http-addr management-https-listen
management-http-redirect-listen management-public-host relays mesh-dns-addr mesh-dns-domain mesh-dns-ttl
mesh-dns-refresh mesh-dns-ipv6 mesh-dns-upstreams mesh-dns-doh-addr firewall-mode auto-update trust-mesh-ca
trust-mesh-ca-users firewall-poll firewall-chain firewall-state-dir rate-limit-rpm rate-limit-burst
rate-limit-enabled rate-limit-auth-rpm rate-limit-auth-burst waf-asn-db waf-country-db remote-ssh-enabled
remote-ssh-allowed-users remote-ssh-require-supervisor-approval rate-limit rate-burst max-connections
relay-state relay-reg-token relay-region""".split()

SECRETS = {
    "KAVREN_INGRESS_API_TOKEN": "s3cret",
    "KAVREN_INGRESS_TOKEN": "s3cret-enroll",
    "KAVREN_INGRESS_API_TOKENS": "s3cret-a,s3cret-b",
    "KAVREN_INGRESS_AUTH_KEY": "s3cret-auth",
    "KAVREN_INGRESS_CA_KEK": "s3cret-kek",
    "KAVREN_INGRESS_MESH_CA_KEY": "s3cret-ca-key",
    "KAVREN_INGRESS_MESH_KEY": "s3cret-mesh-key",
    "KAVREN_INGRESS_DB_URL": "postgres://kavren:s3cret-pw@db.invalid/metrics",
    "KAVREN_INGRESS_RELAY_TOKEN": "s3cret-relay",
}

COORDINATOR = {"KAVREN_INGRESS_COORDINATOR_URL": "https://127.0.0.1:9"}

# A running node connects to its database at start; the secret-hiding checks of running nodes use the others.
RUNNING_SECRETS = {k: v for k, v in SECRETS.items() if k != "KAVREN_INGRESS_DB_URL"}


def assert_single_fatal(result, msg="config_error"):
    assert result.returncode == 1, (result.stdout, result.stderr)
    lines = result.stdout.splitlines()
    assert len(lines) == 1, result.stdout
    line = result.lines[0]
    assert line["level"] == "fatal"
    assert line["msg"] == msg
    assert '"level":"fatal","msg":"%s"' % msg in lines[0]
    for key in ("service", "node_id", "peer_id", "request_id", "error", "ts"):
        assert key in line
    assert line["service"] == "ingress"
    return line["error"]


@pytest.mark.parametrize("arg", ["-h", "-help", "--help"])
def test_help_ends_start_up_and_lists_every_flag_without_secrets(run_node, arg):
    result = run_node([arg], env={**SECRETS, **COORDINATOR})
    assert assert_single_fatal(result) == "parse flags: flag: help requested"
    listed = re.findall(r"^  -([a-z0-9-]+)", result.stderr, flags=re.M)
    assert sorted(listed) == sorted(FLAGS)
    assert result.stderr.startswith("Usage of ingress:\n")
    assert "s3cret" not in result.stdout
    assert "s3cret" not in result.stderr
    # Settings that are not secrets still show their value from the environment.
    assert '(default "https://127.0.0.1:9")' in result.stderr


@pytest.mark.parametrize(
    "env,args,error",
    [
        ({"KAVREN_INGRESS_MTU": "abc"}, [], re.compile(r'^parse mtu: .*"abc"')),
        ({"KAVREN_INGRESS_MTU": "abc", **COORDINATOR}, ["-mtu", "1500"], re.compile(r"^parse mtu: ")),
        ({"KAVREN_INGRESS_TRUST_MESH_CA": "maybe", **COORDINATOR}, [],
         'parse trust mesh ca: invalid value "maybe" (want on/off/true/false/1/0/yes/no)'),
        (COORDINATOR, ["-nope"], "parse flags: flag provided but not defined: -nope"),
        (COORDINATOR, ["-listen="], "listen address is empty"),
        ({}, [], "configuration validation failed:\n"
                 "  - ingress requires coordinator URL (set via --coordinator-url or KAVREN_INGRESS_COORDINATOR_URL)"),
        ({}, ["-listen", ":8443", "-mtu", "100"], "configuration validation failed:\n"
                 "  - invalid listen address: :8443\n"
                 "  - ingress requires coordinator URL (set via --coordinator-url or KAVREN_INGRESS_COORDINATOR_URL)\n"
                 "  - MTU must be between 576 and 9000, got 100"),
        ({"KAVREN_INGRESS_COORDINATOR_URL": "http://127.0.0.1:9"}, [], "coordinator url must use https"),
        ({}, ["--coordinator-url", "http://127.0.0.1:9"], "coordinator url must use https"),
    ],
    ids=["mtu-variable", "mtu-flag-does-not-rescue", "trust-word", "unknown-flag", "empty-listen",
         "no-coordinator", "several-rules", "http-coordinator", "http-coordinator-flag"],
)
def test_settings_errors_are_fatal_config_error(run_node, env, args, error):
    result = run_node(args, env=env)
    text = assert_single_fatal(result)
    if isinstance(error, str):
        assert text == error
    else:
        assert error.search(text), text


def test_unknown_flag_is_reported_on_stderr_with_usage(run_node):
    result = run_node(["-nope"], env=COORDINATOR)
    assert result.stderr.startswith("flag provided but not defined: -nope\nUsage of ingress:\n")


def assert_every_line_is_json(stdout):
    for line in stdout.splitlines():
        check = subprocess.run(["jq", "-e", "."], input=line, capture_output=True, text=True)
        assert check.returncode == 0, line


# A warning logged after the stop signal is captured tells the test the node is up.
READY = {"KAVREN_INGRESS_MGMT_VHOST_ALLOWLIST": "10.0.0.0/8"}


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize(
    "env,args",
    [
        (COORDINATOR, []),
        ({}, ["-coordinator-url", "https://127.0.0.1:9/base"]),
        ({"KAVREN_INGRESS_COORDINATOR_URL": "http://127.0.0.1:9"}, ["-insecure-http"]),
        ({"KAVREN_INGRESS_COORDINATOR_URL": "http://127.0.0.1:9", "KAVREN_INGRESS_INSECURE_HTTP": "true"}, []),
    ],
    ids=["https-variable", "https-flag", "http-with-flag", "http-with-variable"],
)
def test_valid_settings_run_until_stop_signal(start_node, env, args, sig):
    node = start_node(args, env={**env, **READY, **RUNNING_SECRETS})
    node.wait_for_line("mgmt_vhost_unset")
    assert node.alive()
    result = node.stop(sig)
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert result.stdout
    assert_every_line_is_json(result.stdout)
    for line in result.lines:
        assert line["service"] == "ingress"
        assert line["level"] in ("info", "warn", "error")
    assert "s3cret" not in result.stdout + result.stderr


def test_sighup_is_ignored_with_one_line_and_the_node_serves_on(start_node):
    node = start_node([], env={**COORDINATOR, **READY})
    node.wait_for_line("sni_router_started")
    for _ in range(2):
        node.proc.send_signal(signal.SIGHUP)
        line = node.wait_for_line("sighup_ignored")
        assert line["level"] == "info", line
    out = subprocess.run(["curl", "-sk", "--max-time", "10", f"https://{node.listen}/healthz"],
                         capture_output=True, text=True, timeout=30)
    assert out.stdout == "ok"
    result = node.stop()
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert len([l for l in result.lines if l["msg"] == "sighup_ignored"]) == 2
    assert [l["msg"] for l in result.lines if l["msg"].startswith("graceful_shutdown")][-1] == \
        "graceful_shutdown_complete"


@pytest.mark.parametrize(
    "env,msg,fields",
    [
        ({"KAVREN_INGRESS_MGMT_VHOST_ALLOWLIST": " 10.0.0.0/8 "}, "mgmt_vhost_unset",
         {"hint": "set KAVREN_INGRESS_MGMT_VHOST to the platform domain (the installer writes it to ingress.env); "
                  "allowlist seeding skipped until the routing-config sync provides the vhost"}),
        ({"KAVREN_INGRESS_MGMT_VHOST_ALLOWLIST": " , ,", "KAVREN_INGRESS_MGMT_VHOST": "mgmt.example"},
         "mgmt_vhost_allowlist_parse_empty", {"raw": ", ,"}),
    ],
    ids=["no-vhost", "only-commas"],
)
def test_management_allowlist_warnings(start_node, env, msg, fields):
    node = start_node([], env={**COORDINATOR, **env})
    line = node.wait_for_line(msg)
    assert line["level"] == "warn"
    for k, v in fields.items():
        assert line[k] == v
    assert node.stop().returncode == 0


def test_no_certificate_source_is_fatal_tls_required(run_node):
    result = run_node([], env=COORDINATOR, tls=False)
    assert result.returncode == 1, (result.stdout, result.stderr)
    last = result.lines[-1]
    assert (last["level"], last["msg"], last["error"]) == ("fatal", "tls_required", "tls is required")


@pytest.mark.parametrize("share", [False, True], ids=["plain", "reuseport"])
def test_listen_address_in_use_is_fatal_listen_error(run_node, share):
    """A port that another socket listens on stops start-up, also when that socket lets others share the port:
    a second node never takes part of the first one's connections."""
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if share:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        result = run_node([], env={**COORDINATOR, "KAVREN_INGRESS_LISTEN": f"127.0.0.1:{port}"})
    assert result.returncode == 1, (result.stdout, result.stderr)
    last = result.lines[-1]
    assert (last["level"], last["msg"]) == ("fatal", "listen_error"), last
    assert last["error"] == f"listen tcp 127.0.0.1:{port}: Address already in use", last


def test_listen_address_may_name_a_host(start_node):
    """A host name in the listen address is resolved (validation lets names pass): "localhost" listens on
    127.0.0.1."""
    from conftest import free_port
    port = free_port()
    node = start_node([], env={**COORDINATOR, "KAVREN_INGRESS_LISTEN": f"localhost:{port}"})
    started = node.wait_for_line("sni_router_started")
    assert started["listen_addr"] == f"localhost:{port}"
    out = subprocess.run(["curl", "-sk", "--max-time", "10", f"https://127.0.0.1:{port}/healthz"],
                         capture_output=True, text=True, timeout=30)
    assert out.stdout == "ok", out.stderr
    result = node.stop()
    assert result.returncode == 0, result.stderr


def test_static_certificate_serves_health_over_tls(start_node):
    node = start_node([], env=COORDINATOR)
    started = node.wait_for_line("sni_router_started")
    assert started["acme"] is False
    out = subprocess.run(["curl", "-sk", "--max-time", "10", f"https://{node.listen}/healthz"],
                         capture_output=True, text=True, timeout=30)
    assert out.stdout == "ok"
    result = node.stop()
    assert result.returncode == 0, result.stderr
    phases = [l["msg"] for l in result.lines if l["msg"].startswith("graceful_shutdown")]
    assert phases == ["graceful_shutdown_started"] + [f"graceful_shutdown_phase{i}" for i in range(1, 7)] + [
        "graceful_shutdown_complete"]


@pytest.mark.parametrize("setting", ["KAVREN_INGRESS_WAF_ASN_DB", "KAVREN_INGRESS_WAF_COUNTRY_DB"])
def test_missing_reputation_database_is_fatal_waf_resolver_init_failed(run_node, tmp_path, setting):
    missing = tmp_path / "no-such.mmdb"
    result = run_node([], env={**COORDINATOR, setting: str(missing)})
    assert assert_single_fatal(result, "waf_resolver_init_failed") == f"open {missing}: No such file or directory"


def test_file_that_is_no_reputation_database_is_fatal(run_node, tmp_path):
    bogus = tmp_path / "asn.mmdb"
    bogus.write_text("not a MaxMind DB file\n")
    result = run_node([], env={**COORDINATOR, "KAVREN_INGRESS_WAF_ASN_DB": str(bogus)})
    assert assert_single_fatal(result, "waf_resolver_init_failed").startswith(f"open {bogus}: ")


def test_unreachable_database_is_fatal_observability_error(run_node):
    from conftest import free_port
    dsn = f"postgres://kavren:pgs3cret@127.0.0.1:{free_port()}/metrics?connect_timeout=2"
    result = run_node(["-db-url", dsn], env=COORDINATOR)
    assert result.returncode == 1, (result.stdout, result.stderr)
    last = result.lines[-1]
    assert (last["level"], last["msg"]) == ("fatal", "observability_error")
    assert "failed to initialize PostgreSQL storage" in last["error"]
    assert "pgs3cret" not in result.stdout + result.stderr
