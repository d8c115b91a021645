#!/usr/bin/env python3
"""Attack requests for waf-eval, one JSON line each, from two public payload collections on disk:

  - wfuzz's injection word lists (SQL, XSS, Traversal, XML, All_attack), one payload a line;
  - sqlmap's SQL injection test definitions (data/xml/payloads/*.xml): the payload text of every test, its
    placeholders filled the way the tool fills them (random numbers and strings, the sleep time, the
    delimiters), once against a numeric and once against a quoted parameter, UNION tests built from their
    column range. The files are only read as data.

Every payload goes into five places, encoded as an HTTP client sends it: a query parameter, a form body, a
JSON body, the User-Agent header and a path segment. Output is deterministic (fixed seed).

    attacks.py WFUZZ_INJECTIONS_DIR SQLMAP_PAYLOADS_DIR > attacks.jsonl
"""

import json
import random
import re
import sys
import urllib.parse
import xml.etree.ElementTree as ET
from pathlib import Path

WFUZZ_LISTS = ["SQL.txt", "XSS.txt", "Traversal.txt", "XML.txt", "All_attack.txt"]
SQLMAP_FILES = ["boolean_blind.xml", "error_based.xml", "inline_query.xml", "stacked_queries.xml",
                "time_blind.xml", "union_query.xml"]

# The headers of the attacking client besides the payload (an ordinary browser: the rules that look at the
# user agent should not be what catches the payloads).
BROWSER_UA = "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0"
BASE_HEADERS = [["Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"],
                ["Accept-Language", "en-GB,en;q=0.5"]]
VECTORS = ["query", "form", "json", "header", "path"]


def placements(cls, ident, param, payload):
    """The five requests carrying one payload."""
    common = {"class": cls, "label": "attack"}
    ua = ["User-Agent", BROWSER_UA]
    encoded = urllib.parse.quote_plus(payload)
    yield dict(common, id=ident, vector="query", method="GET", path="/search",
               query=f"{param}={encoded}&page=1", headers=[ua] + BASE_HEADERS)
    yield dict(common, id=ident, vector="form", method="POST", path="/search", headers=[ua] + BASE_HEADERS,
               content_type="application/x-www-form-urlencoded", body=f"{param}={encoded}&page=1")
    yield dict(common, id=ident, vector="json", method="POST", path="/api/search",
               headers=[ua, ["Accept", "application/json"]], content_type="application/json",
               body=json.dumps({param: payload, "page": 1}, ensure_ascii=False))
    header_value = header_safe(payload)
    if header_value:
        yield dict(common, id=ident, vector="header", method="GET", path="/",
                   headers=[["User-Agent", header_value]] + BASE_HEADERS)
    # A path segment: "/" kept as it is, so traversal stays traversal; everything else a client escapes.
    yield dict(common, id=ident, vector="path", method="GET",
               path="/items/" + urllib.parse.quote(payload, safe="/"), headers=[ua] + BASE_HEADERS)


def header_safe(payload):
    """The payload as a header value can carry it: trimmed (the server drops surrounding white space), with
    control bytes percent-encoded (a client cannot send them raw); empty when nothing is left."""
    out = "".join(c if (" " <= c <= "~" or c == "\t") else urllib.parse.quote(c) for c in payload)
    return out.strip(" \t")


def read_lines(path):
    seen, out = set(), []
    for raw in path.read_bytes().splitlines():
        line = raw.decode("latin-1").rstrip("\r")
        if line and line not in seen:
            seen.add(line)
            out.append(line)
    return out


def wfuzz_records(directory):
    for name in WFUZZ_LISTS:
        stem = name[:-4]
        for n, payload in enumerate(read_lines(directory / name), 1):
            yield from placements(f"wfuzz/{stem}", f"{stem}:{n}", "q", payload)


class Filler:
    """sqlmap's placeholders: one random number per [RANDNUM] name and payload, as the tool does."""

    def __init__(self, rng):
        self.rng = rng

    def fill(self, text):
        nums = {}

        def num(m):
            return nums.setdefault(m.group(0), str(self.rng.randint(1000, 9999)))

        text = re.sub(r"\[RANDNUM\d?\]", num, text)
        word = "".join(self.rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(4))
        text = text.replace("[RANDSTR]", word).replace("[SLEEPTIME]", "5").replace("[ORIGVALUE]", "1")
        text = text.replace("[DELIMITER_START]", "qkzvq").replace("[DELIMITER_STOP]", "qjxpq")
        text = text.replace("[GENERIC_SQL_COMMENT]", "-- -").replace("[CHAR]", "NULL")
        left = re.findall(r"\[[A-Z_0-9]+\]", text)
        if left:
            raise ValueError(f"unfilled placeholders {left} in {text!r}")
        return text


def union_payload(test, rng):
    char = (test.findtext("request/char") or "NULL").strip()
    cols = (test.findtext("request/columns") or "1-10").strip()
    m = re.fullmatch(r"(\d+)-(\d+)", cols)
    lo, hi = (int(m.group(1)), int(m.group(2))) if m else (1, 10)
    return "UNION ALL SELECT " + ",".join([char] * rng.randint(lo, hi))


def sqlmap_values(test, rng, filler):
    """The parameter values one test sends: against a numeric and a quoted parameter (sqlmap's two most used
    boundaries), or the payload alone where the test replaces the value."""
    payload = (test.findtext("request/payload") or "").strip()
    if not payload and test.find("response/union") is not None:
        payload = union_payload(test, rng)
    if not payload:
        return []
    comment = (test.findtext("request/comment") or "").strip()
    where = (test.findtext("where") or "1").split(",")[0].strip() or "1"
    body = filler.fill(payload + comment)
    if where == "3":
        return [body]
    value = "1" if where == "1" else "-" + str(rng.randint(1000, 9999))
    quoted = filler.fill(payload)
    if comment:
        quoted += filler.fill(comment)
    else:
        quoted += filler.fill(" AND '[RANDSTR]'='[RANDSTR]")
    return [f"{value} {body}", f"{value}' {quoted}"]


def sqlmap_records(directory):
    rng = random.Random(20240501)
    filler = Filler(rng)
    for name in SQLMAP_FILES:
        stem = name[:-4]
        seen = set()
        for n, test in enumerate(ET.parse(directory / name).getroot().iter("test"), 1):
            for k, value in enumerate(sqlmap_values(test, rng, filler)):
                if value in seen:
                    continue
                seen.add(value)
                yield from placements(f"sqlmap/{stem}", f"{stem}:{n}.{k}", "id", value)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    wfuzz, sqlmap = Path(sys.argv[1]), Path(sys.argv[2])
    for f in [wfuzz / n for n in WFUZZ_LISTS] + [sqlmap / n for n in SQLMAP_FILES]:
        if not f.is_file():
            sys.exit(f"attacks.py: missing {f}")
    for record in list(wfuzz_records(wfuzz)) + list(sqlmap_records(sqlmap)):
        print(json.dumps(record))


if __name__ == "__main__":
    main()
