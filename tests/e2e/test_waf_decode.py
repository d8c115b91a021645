"""waf-decode prints what the WAF's rules are tested on for one raw request."""

import json
import os
import subprocess
from pathlib import Path

import pytest

TOOL = Path(os.environ["KAVREN_BUILD_DIR"]) / "waf-decode"


def decode(raw: bytes):
    out = subprocess.run([str(TOOL)], input=raw, capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    lines = {}
    for line in out.stdout.decode().splitlines():
        name, text = line.split("\t", 1)
        lines.setdefault(name, []).append(json.loads(text))
    return lines


def test_query_path_headers_and_body_are_decoded_and_redacted():
    body = b'{"password":"\' OR 1=1--","note":"\\u003cscript\\u003e"}'
    raw = (b"POST /a%2520b/%252e%252e%252f?q=%27%20OR%201%3D1--%zz&n=%3Cscript%3E HTTP/1.1\r\n"
           b"Host: h\r\nContent-Type: application/json\r\nUser-Agent: &lt;x&gt;\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
    got = decode(raw)
    assert got["path"] == ["/a b/../"]
    # One malformed escape leaves the others decoded.
    assert got["query"] == ["q=' OR 1=1--%zz&n=<script>"]
    # A pair with a malformed escape is not a parameter.
    assert got["param"] == ["n=<script>"]
    assert "User-Agent: <x>" in got["header"]
    assert got["body"] == ['{"note":"\\u003cscript\\u003e","password":"[redacted]"}']
    assert got["searched-body"] == ['{"note":"<script>","password":"[redacted]"}']


def test_multipart_body_is_summarised():
    body = (b"--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nhunter2\r\n"
            b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\n"
            b"Content-Type: image/png\r\n\r\n\x89PNG\r\n--b--\r\n")
    raw = (b"POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body) + body)
    got = decode(raw)
    summary = got["body"][0]
    assert "part name=password" in summary and "content=[redacted]" in summary
    assert "filename=a.png" in summary and "[binary-file-redacted]" in summary
    assert "hunter2" not in summary


CHUNKED = b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"


@pytest.mark.parametrize("raw", [b"GET / HTTP/1.1\r\nHost: h\r\n", b"GARBAGE\r\n\r\n",
                                 CHUNKED + b"zz\r\n",
                                 # Regression: the two bytes after a chunk's data were skipped unread.
                                 CHUNKED + b"3\r\nabcXY0\r\n\r\n",
                                 # size + 2 wrapped for these, the data check passed and the cursor moved
                                 # backwards (undefined; it happened to land on the size line's CRLF).
                                 CHUNKED + b"fffffffffffffffe\r\nab",
                                 CHUNKED + b"ffffffffffffffff\r\nab"])
def test_unreadable_requests_exit_2(raw):
    out = subprocess.run([str(TOOL)], input=raw, capture_output=True, timeout=30)
    assert out.returncode == 2
    assert out.stderr.startswith(b"waf-decode: ")
