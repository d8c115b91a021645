"""The help output (-h) lists every environment variable the code reads, each with its default and meaning.

The names come from the sources under src/, so a variable that someone adds later fails this test until it is
documented: every string literal that is a whole KAVREN_ name, and the settings of the record, whose loader
builds its names from the service prefix and the suffixes of its table (src/config/config.cpp). Any other
literal that only begins a KAVREN_ name (a prefix with a key appended at run time) fails the test, because the
names it makes cannot be read from the source: write such names out whole.
"""

import os
import re
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KAVREN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SETTINGS_TABLE = Path("src/config/config.cpp")
SERVICE_PREFIX = "KAVREN_INGRESS"

# A string literal that begins with KAVREN_ (not an escaped quote inside another literal), and the character
# after the name.
LITERAL = re.compile(r'(?<![\\\w])"(KAVREN_[A-Z0-9_]*)(.)')
SETTING_ROW = re.compile(r'\{"([a-z0-9-]+)",\s*"(_[A-Z0-9_]+)"')
GETENV = re.compile(r'getenv\("([A-Za-z_][A-Za-z0-9_]*)"\)')
ENTRY = re.compile(r"^  (KAVREN_[A-Z0-9_]+) \((.*)\)$", re.M)


def source_files():
    for path in sorted((SOURCE / "src").rglob("*")):
        if path.suffix in (".cpp", ".cc", ".c", ".h", ".hpp") and path.is_file():
            yield path


def names_read_by_the_code():
    """(names, other getenv names, problems): every KAVREN_ name the code under src/ reads."""
    names, others, problems = set(), set(), []
    for path in source_files():
        rel = path.relative_to(SOURCE)
        text = path.read_text(errors="replace")
        for m in LITERAL.finditer(text):
            name, after = m.group(1), m.group(2)
            line = text.count("\n", 0, m.start()) + 1
            if after == '"' and not name.endswith("_"):
                names.add(name)
            elif (after == '"' and name.endswith("_")) or after in "{%":
                if rel == SETTINGS_TABLE and name == "KAVREN_" and after == '"':
                    continue  # the settings' names, taken from the table below
                problems.append(f"{rel}:{line}: a KAVREN_ name built at run time from {name!r}")
        if rel == SETTINGS_TABLE:
            rows = SETTING_ROW.findall(text)
            if len(rows) < 78:
                problems.append(f"{rel}: only {len(rows)} setting rows found; the table's layout changed")
            names.update(SERVICE_PREFIX + suffix for _, suffix in rows)
        others.update(n for n in GETENV.findall(text) if not n.startswith("KAVREN_"))
    return names, others, problems


def environment_section(stderr):
    assert "\nEnvironment variables." in stderr, stderr[-2000:]
    return stderr[stderr.index("\nEnvironment variables."):]


def entries(section):
    """name -> (the parenthesised part, the meaning line below it or "")."""
    out = {}
    lines = section.splitlines()
    for i, line in enumerate(lines):
        m = ENTRY.match(line)
        if not m:
            continue
        assert m.group(1) not in out, f"{m.group(1)} is listed twice"
        meaning = lines[i + 1] if i + 1 < len(lines) and lines[i + 1].startswith("    \t") else ""
        out[m.group(1)] = (m.group(2), meaning.strip())
    return out


def help_output(run_node, env=None):
    result = run_node(["-h"], env=env)
    assert result.returncode == 1, (result.stdout, result.stderr)
    return result.stderr


def test_help_lists_every_variable_the_code_reads(run_node):
    code, others, problems = names_read_by_the_code()
    assert not problems, "\n".join(problems)
    assert len(code) > 100, sorted(code)

    stderr = help_output(run_node)
    section = environment_section(stderr)
    listed = entries(section)

    missing = sorted(code - listed.keys())
    assert not missing, f"read by the code but not listed by -h: {missing}"
    stale = sorted(listed.keys() - code)
    assert not stale, f"listed by -h but read nowhere in src/: {stale}"
    for name, (head, meaning) in listed.items():
        assert "default" in head, (name, head)
        assert meaning, f"{name} has no meaning line"
        if "_TEST_" in name:
            assert meaning.startswith("test only"), (name, meaning)
        else:
            assert "test only" not in meaning, (name, meaning)
    # The variables of other kinds that the code reads by name.
    tail = section[section.index("\nAlso read:"):]
    for name in sorted(others):
        assert name in tail, f"getenv({name!r}) is not named under 'Also read'"


def test_settings_show_their_flag_and_built_in_default(run_node):
    # The flag listing shows the environment's value as the default; the variables show the built-in one.
    stderr = help_output(run_node, env={"KAVREN_INGRESS_FIREWALL_CHAIN": "OPERATOR", "KAVREN_L4_MAX_CONCURRENT": "7"})
    listed = entries(environment_section(stderr))
    cases = {
        "KAVREN_INGRESS_LISTEN": '-listen, default "0.0.0.0:8443"',
        "KAVREN_INGRESS_FIREWALL_CHAIN": '-firewall-chain, default "KAVREN"',
        "KAVREN_INGRESS_FIREWALL_POLL": "-firewall-poll, default 10s",
        "KAVREN_INGRESS_RATE_LIMIT_ENABLED": "-rate-limit-enabled, default true",
        "KAVREN_INGRESS_MTU": "-mtu, default 1433",
        "KAVREN_L4_MAX_CONCURRENT": "default 200",
        "KAVREN_INGRESS_HTTP2_ENABLED": "default true",
        "KAVREN_WAF_BODY_LIMIT": "default 1048576",
    }
    for name, head in cases.items():
        assert listed[name][0] == head, (name, listed[name])
    assert '-firewall-chain string\n    \t (default "OPERATOR")' in stderr


SECRETS = {
    "KAVREN_INGRESS_TOKEN": "s3cret-enroll",
    "KAVREN_INGRESS_API_TOKEN": "s3cret-api",
    "KAVREN_INGRESS_AUTH_KEY": "s3cret-auth",
    "KAVREN_INGRESS_DB_URL": "postgres://kavren:s3cret-pw@db.invalid/metrics",
    "KAVREN_INGRESS_ACME_EAB_HMAC_KEY": "s3cret-eab",
    "KAVREN_INGRESS_ACME_FORCE_RENEW_TOKEN": "s3cret-renew",
    "KAVREN_WAF_CHALLENGE_SECRET": "s3cret-challenge-0123456789abcdef0123",
    "KAVREN_INGRESS_RELAY_TOKEN": "s3cret-relay",
}


def test_help_shows_no_secret(run_node):
    stderr = help_output(run_node, env=SECRETS)
    assert "s3cret" not in stderr
    environment_section(stderr)


def test_readme_names_only_variables_the_code_reads():
    code, _, _ = names_read_by_the_code()
    # The scripts' own variables (scripts/demo's KAVREN_DEMO_*) count too.
    for script in (SOURCE / "scripts").iterdir():
        code.update(re.findall(r"\$\{?(KAVREN_[A-Z0-9_]+)", script.read_text(errors="replace")))
    readme = (SOURCE / "README.md").read_text()
    # Whole names only; "KAVREN_L4_*" and the like name a family.
    named = set(re.findall(r"\bKAVREN_[A-Z0-9_]*[A-Z0-9]\b(?!_?\*)", readme))
    unknown = sorted(named - code)
    assert not unknown, f"the README names variables the code does not read: {unknown}"
