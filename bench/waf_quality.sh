#!/usr/bin/env bash
# Detection quality of the WAF's built-in rules: builds a labelled corpus and runs waf-eval on it (one
# engine without the BOLA memory, so no request changes another's answer; bodies captured and redacted as for
# live traffic). Prints, per class, the requests, how
# many a rule blocked or challenged, how many only a "log" rule matched, and the detection rate (attacks) or
# false-positive rate (benign); the attacks also per vector (query, form, json, header, path).
#   Attacks: wfuzz's injection word lists (SQL, XSS, Traversal, XML, All_attack) and the payloads of sqlmap's
#            SQL injection test definitions (their XML read as data; sqlmap is never run), each payload in a
#            query parameter, a form body, a JSON body, the User-Agent header and a path segment
#            (bench/waf_corpus/attacks.py).
#   Benign:  our own browser, API, JWT, gRPC, multipart, form and GraphQL traffic (bench/waf_corpus/benign.py).
# Both come from Debian's wfuzz and sqlmap packages (scripts/bootstrap); the bench fails without them.
# Release build in build-bench. Not part of CI; tests/e2e/test_waf_eval.py covers the tool.
#
#   bench/waf_quality.sh [-v]   (-v: also per rule, and every miss, false positive and log-only match)
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
NAME=waf_quality
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
WFUZZ_INJECTIONS=${WFUZZ_INJECTIONS:-/usr/share/wfuzz/wordlist/Injections}
SQLMAP_PAYLOADS=${SQLMAP_PAYLOADS:-/usr/share/sqlmap/data/xml/payloads}
VERBOSE=()
case ${1:-} in
  -v) VERBOSE=(-v) ;;
  "") ;;
  *) die "usage: bench/waf_quality.sh [-v]" ;;
esac

command -v python3 >/dev/null || die "python3 is missing (scripts/bootstrap installs it)"
[ -d "$WFUZZ_INJECTIONS" ] || die "no wfuzz word lists in $WFUZZ_INJECTIONS (Debian package wfuzz; scripts/bootstrap)"
[ -d "$SQLMAP_PAYLOADS" ] || die "no sqlmap payloads in $SQLMAP_PAYLOADS (Debian package sqlmap; scripts/bootstrap)"

bench_build_targets waf-eval
python3 "$SRC/bench/waf_corpus/attacks.py" "$WFUZZ_INJECTIONS" "$SQLMAP_PAYLOADS" >"$WORK/attacks.jsonl"
python3 "$SRC/bench/waf_corpus/benign.py" >"$WORK/benign.jsonl"
echo "corpus: $(wc -l <"$WORK/attacks.jsonl") attack and $(wc -l <"$WORK/benign.jsonl") benign requests" \
  "(wfuzz $(dpkg-query -W -f='${Version}' wfuzz 2>/dev/null || echo '?'), sqlmap" \
  "$(dpkg-query -W -f='${Version}' sqlmap 2>/dev/null || echo '?'))"
"$BUILD/waf-eval" "${VERBOSE[@]}" "$WORK/attacks.jsonl" "$WORK/benign.jsonl"
