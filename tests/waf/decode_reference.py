#!/usr/bin/env python3
"""Reference of the WAF's text decoding, built on Python's own decoders.

Usage: decode_reference.py INPUTS

INPUTS holds one input a line, hex-encoded. For each one a line is printed with four hex fields separated by
spaces: the backslash-u decoding, the HTML unescaping, the full recursive decoding and the searched form (the
soft-hyphen normalisation of the full decoding, invalid UTF-8 replaced by U+FFFD).

Texts are bytes. html.unescape works on str, so bytes go through UTF-8 with surrogateescape: every byte that
is not part of valid UTF-8 becomes a lone surrogate of its own and comes back unchanged.
"""
import html
import re
import sys
import urllib.parse

UNICODE_ESCAPE = re.compile(rb"\\u([0-9a-fA-F]{4})")


def unicode_escapes(b: bytes) -> bytes:
    def one(m: re.Match) -> bytes:
        cp = int(m.group(1), 16)
        if 0xD800 <= cp <= 0xDFFF:
            cp = 0xFFFD
        return chr(cp).encode("utf-8")

    return UNICODE_ESCAPE.sub(one, b)


def to_text(b: bytes) -> str:
    return b.decode("utf-8", "surrogateescape")


def to_bytes(s: str) -> bytes:
    return s.encode("utf-8", "surrogateescape")


def html_unescape(b: bytes) -> bytes:
    return to_bytes(html.unescape(to_text(b)))


def query_unescape(b: bytes) -> bytes:
    # unquote_to_bytes keeps an invalid escape as it is and decodes the rest, "+" is a space in every pass.
    return urllib.parse.unquote_to_bytes(b.replace(b"+", b" "))


def decode_recursive(b: bytes) -> bytes:
    t = html_unescape(unicode_escapes(b))
    for _ in range(3):
        u = query_unescape(t)
        if u == t:
            break
        t = html_unescape(unicode_escapes(u))
    return t


def searched_form(b: bytes) -> bytes:
    s = to_text(decode_recursive(b))
    # U+00AD and a stray 0xAD byte are soft hyphens; a 0xAD inside another character is not.
    s = s.replace("\u00ad", "-").replace("\udcad", "-")
    s = "".join("\ufffd" if "\udc80" <= c <= "\udcff" else c for c in s)
    return s.encode("utf-8")


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit("usage: decode_reference.py INPUTS")
    out = []
    with open(sys.argv[1], encoding="ascii") as f:
        for line in f:
            b = bytes.fromhex(line.strip())
            fields = (unicode_escapes(b), html_unescape(b), decode_recursive(b), searched_form(b))
            out.append(" ".join(x.hex() or "-" for x in fields))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
