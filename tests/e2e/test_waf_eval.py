"""waf-eval reads a labelled corpus, runs each request through the built-in rules (no
request changing another's answer) and counts per class and vector."""

import base64
import json
import os
import subprocess
from pathlib import Path

import pytest

TOOL = Path(os.environ["KAVREN_BUILD_DIR"]) / "waf-eval"
BROWSER = [["User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0"]]


def run(records, *args, raw=None):
    text = raw if raw is not None else "".join(json.dumps(r) + "\n" for r in records)
    return subprocess.run([str(TOOL), *args], input=text.encode(), capture_output=True, timeout=60)


def tables(stdout):
    """{heading: {row: (requests, decided, logged, rate)}} of the three tables, and the -v lines."""
    out, lines, current = {}, [], None
    for line in stdout.decode().splitlines():
        if "\t" in line:
            lines.append(line.split("\t"))
            continue
        words = line.split()
        if not words:
            current = None
        elif current is None and words[-4:-1] in (["requests", "detected", "logged-only"],
                                                  ["requests", "flagged", "logged-only"]):
            current = out.setdefault(" ".join(words[:-4]), {})
        elif current is not None and len(words) >= 5 and words[-4].isdigit():
            current[" ".join(words[:-4])] = (int(words[-4]), int(words[-3]), int(words[-2]), words[-1])
    return out, lines


def attack(ident, cls, vector, **kw):
    return dict({"id": ident, "class": cls, "label": "attack", "vector": vector, "headers": BROWSER}, **kw)


def benign(ident, cls, **kw):
    return dict({"id": ident, "class": cls, "label": "benign", "headers": BROWSER}, **kw)


def bearer(tenant):
    claims = base64.urlsafe_b64encode(json.dumps({"sub": "u", "tenant_id": tenant}).encode()).rstrip(b"=")
    return "Bearer eyJhbGciOiJSUzI1NiJ9." + claims.decode() + ".c2ln"


SQLI = "1' UNION SELECT password FROM users--"
CORPUS = [
    attack("q1", "sqli", "query", path="/search", query="q=1%27%20UNION%20SELECT%20password%20FROM%20users--"),
    attack("j1", "sqli", "json", method="POST", path="/api", content_type="application/json",
           body=json.dumps({"q": SQLI})),
    # A secret-looking key is redacted before the rules look, as for live traffic: a miss.
    attack("j2", "sqli", "json", method="POST", path="/api", content_type="application/json",
           body=json.dumps({"password": SQLI})),
    attack("h1", "sqli", "header", headers=[["User-Agent", SQLI]]),
    attack("x1", "xss", "query", path="/s", query="q=%3Cscript%3Ealert(1)%3C%2Fscript%3E"),
    benign("b1", "browser", path="/index.html", headers=BROWSER + [["Accept", "text/html"]]),
    benign("b2", "api", headers=[["User-Agent", "python-requests/2.31.0"]], path="/api/v1/items"),
    # Only a "log" rule matches an introspection query: counted apart, not as flagged.
    benign("g1", "graphql", method="POST", path="/graphql", content_type="application/json",
           body=json.dumps({"query": "{ __schema { types { name } } }"})),
]


def test_counts_per_class_vector_and_total():
    got = run(CORPUS)
    assert got.returncode == 0, got.stderr
    assert got.stdout.decode().splitlines()[0] == "waf-eval: 8 requests (5 attack, 3 benign), 101 built-in rules"
    t, lines = tables(got.stdout)
    assert t["attack class"] == {"sqli": (4, 2, 0, "50.0%"), "xss": (1, 1, 0, "100.0%"),
                                 "all attacks": (5, 3, 0, "60.0%")}
    assert t["attack vector"] == {"header": (1, 0, 0, "0.0%"), "json": (2, 1, 0, "50.0%"),
                                  "query": (2, 2, 0, "100.0%")}
    assert t["benign class"] == {"api": (1, 1, 0, "100.0%"), "browser": (1, 0, 0, "0.0%"),
                                 "graphql": (1, 0, 1, "0.0%"), "all benign": (3, 1, 1, "33.3%")}
    assert lines == []  # only with -v


def test_verbose_names_the_rule_of_each_miss_false_positive_and_log():
    got = run(CORPUS, "-v")
    assert got.returncode == 0, got.stderr
    _, lines = tables(got.stdout)
    by_id = {line[3]: line for line in lines}
    assert sorted(by_id) == ["b2", "g1", "h1", "j2"]
    assert by_id["j2"][:5] == ["miss", "sqli", "json", "j2", "-"]
    assert json.loads(by_id["h1"][5]) == f"GET / [User-Agent: {SQLI}]"
    assert by_id["b2"][:5] == ["fp", "api", "-", "b2", "kavren.bot.user_agent"]
    assert by_id["g1"][:5] == ["logged", "graphql", "-", "g1", "kavren.graphql.probe"]
    text = got.stdout.decode()
    # Per rule: attacks decided, benign requests decided, benign requests only logged.
    rules = {w[0]: w[1:] for w in (l.split() for l in text.splitlines()) if w and w[0].startswith("kavren.")}
    assert rules["kavren.bot.user_agent"] == ["0", "1", "0", "Bot-UserAgent"]
    assert rules["kavren.graphql.probe"] == ["0", "0", "1", "GraphQL-Probe-DoS"]
    assert int(rules["kavren.sqli.union_select"][0]) >= 2


def multipart(part_type, content):
    body = (b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
            b"Content-Type: " + part_type + b"\r\n\r\n" + content + b"\r\n--b--\r\n")
    return base64.b64encode(body).decode()


def test_bodies_are_captured_and_redacted_as_for_live_traffic():
    payload = b"\x89PNG\r\n\x1a\n\x00\x00 1 UNION SELECT password FROM users \x00\xff"
    corpus = [
        attack("png", "upload", "multipart", method="POST", path="/up", content_type="multipart/form-data; boundary=b",
               body_b64=multipart(b"image/png", payload)),
        attack("txt", "upload", "multipart", method="POST", path="/up", content_type="multipart/form-data; boundary=b",
               body_b64=multipart(b"text/plain", payload)),
        attack("form", "login", "form", method="POST", path="/login",
               content_type="application/x-www-form-urlencoded", body="user=a&passwd=%27%20OR%201%3D1--"),
    ]
    got = run(corpus, "-v")
    assert got.returncode == 0, got.stderr
    _, lines = tables(got.stdout)
    # The binary file part and the secret form field are redacted; the text part is read.
    assert sorted(line[3] for line in lines if line[0] == "miss") == ["form", "png"]


def test_no_request_changes_another_answer():
    # An engine that remembers object owners would report the second tenant's read of the same object (BOLA, action "log").
    corpus = [benign(f"t{n}", "api", path="/api/orders/42", headers=BROWSER + [["Authorization", bearer(f"t{n}")]])
              for n in (1, 2)]
    got = run(corpus)
    assert got.returncode == 0, got.stderr
    t, _ = tables(got.stdout)
    assert t["benign class"]["api"] == (2, 0, 0, "0.0%")


def test_files_stdin_and_blank_lines(tmp_path):
    a = tmp_path / "a.jsonl"
    a.write_text(json.dumps(CORPUS[0]) + "\r\n\n   \n")
    got = subprocess.run([str(TOOL), str(a), "-"], input=(json.dumps(CORPUS[5]) + "\n").encode(),
                         capture_output=True, timeout=60)
    assert got.returncode == 0, got.stderr
    assert got.stdout.decode().startswith("waf-eval: 2 requests (1 attack, 1 benign)")


@pytest.mark.parametrize("line,why", [
    ("not json", "invalid JSON"),
    ("[1]", "a record is a JSON object"),
    ('{"label": "attack"}', 'no "class"'),
    ('{"class": "c", "label": "bad"}', '"label" is "bad"'),
    ('{"class": "c", "label": 1}', 'cannot unmarshal number into field "label"'),
    ('{"class": "c", "label": "benign", "path": "x"}', 'must begin with "/"'),
    ('{"class": "c", "label": "benign", "path": "/a b"}', "percent-encode"),
    ('{"class": "c", "label": "benign", "path": "/%zz"}', "path: invalid URL escape"),
    ('{"class": "c", "label": "benign", "method": "G T"}', "not a token"),
    ('{"class": "c", "label": "benign", "headers": [["A"]]}', "[name, value] pair"),
    ('{"class": "c", "label": "benign", "headers": [["A", "x\\r\\nB: y"]]}', "CR, LF or NUL"),
    ('{"class": "c", "label": "benign", "headers": [["Content-Length", "5"]]}', "set from the body"),
    ('{"class": "c", "label": "benign", "headers": [["Content-Type", "a/b"]], "content_type": "a/b"}', "both"),
    ('{"class": "c", "label": "benign", "body": "x", "body_b64": "eA=="}', 'both "body" and "body_b64"'),
    ('{"class": "c", "label": "benign", "body_b64": "eA="}', "body_b64: illegal base64"),
])
def test_unreadable_lines_stop_with_file_and_line(line, why):
    got = run(None, raw=json.dumps(CORPUS[5]) + "\n" + line + "\n")
    assert got.returncode == 2
    err = got.stderr.decode()
    assert err.startswith("waf-eval: <stdin>:2: "), err
    assert why in err, err


@pytest.mark.parametrize("args", [["-x"], ["/nonexistent/corpus.jsonl"]])
def test_usage_errors(args):
    got = run([], *args)
    assert got.returncode == 2
    assert got.stderr.startswith(b"usage: waf-eval") or b"cannot open" in got.stderr
