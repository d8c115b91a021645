#!/usr/bin/env bash
# Full TLS handshakes per second for a cached ACME certificate: the node in ACME mode, the same binary with a
# static certificate, and nginx, all three pinned to the same two cores and proxying to one plain-HTTP nginx
# backend. pebble (tests/support/pebble.py) issues the certificate to a first ACME node; that node and pebble
# are then stopped, and the measured ACME node starts over the same cache with no CA to reach, so what it
# serves comes from the cache (read once, then held in memory). The static node and nginx serve that very key
# and chain from files, so the three differ only in how the certificate is found. Load: `tls_conns
# handshake` with 64 threads (connect, full handshake, no resumption, one `Connection: close` request, read to
# the close) on other cores. Prints handshakes/s and the proxy's CPU microseconds per connection, and the ACME
# node's ratios to the static node and to nginx (goal: no slower than the static node).
#
#   bench/acme_handshakes.sh [seconds-per-run]   (default 10)
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
NAME=acme-handshakes
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
DURATION=${1:-10}
THREADS=64

command -v pebble >/dev/null && command -v pebble-challtestsrv >/dev/null ||
  die "pebble is not installed (Debian package pebble; scripts/bootstrap installs it)"
ulimit -n 65536 2>/dev/null || true

bench_build
cc -O2 -Wall -o "$WORK/tls_conns" "$SRC/bench/tls_conns.c" -lssl -lcrypto -lpthread

BPORT=$(free_port) APORT=$(free_port) SPORT=$(free_port) NPORT=$(free_port)
start_backend 127.0.0.1 "$BPORT"

# The CA validates on the ACME node's own port (TLS-ALPN-01). pebble.py runs while its standard input is
# open: a fifo whose write end this script holds.
mkfifo "$WORK/pebble.in"
python3 "$SRC/tests/support/pebble.py" --tls-port "$APORT" --dir "$WORK/pebble" <"$WORK/pebble.in" \
  >"$WORK/pebble.out" 2>"$WORK/pebble.err" &
PEBBLE_PID=$!
PIDS+=("$PEBBLE_PID")
exec 7>"$WORK/pebble.in"
for _ in $(seq 200); do grep -q '^PEBBLE ' "$WORK/pebble.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^PEBBLE ' "$WORK/pebble.out" || die "pebble did not start: $(cat "$WORK/pebble.err")"
pebble_field() { sed -n 's/^PEBBLE //p' "$WORK/pebble.out" | python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }
DIRECTORY=$(pebble_field directory) CA=$(pebble_field ca)

CACHE=$WORK/acme-cache
acme_env() {  # $1: the CA's directory URL
  echo env KAVREN_INGRESS_ACME_DOMAINS="$HOST" KAVREN_INGRESS_ACME_EMAIL=bench@example.test \
    KAVREN_INGRESS_ACME_CACHE="$CACHE" KAVREN_INGRESS_ACME_DIRECTORY_URL="$1" KAVREN_INGRESS_ACME_CA_BUNDLE="$CA"
}

# 1. Issuance: the warm-up obtains the certificate at start-up.
# shellcheck disable=SC2046 # acme_env prints words on purpose
NODE_DIR=$WORK/acme-issue NODE_PORT=$APORT start_node 127.0.0.1 "$BPORT" $(acme_env "$DIRECTORY")
for _ in $(seq 300); do [ -s "$CACHE/$HOST" ] && break; sleep 0.1; done
[ -s "$CACHE/$HOST" ] || { tail -n 20 "$WORK/acme-issue/stdout.log" >&2; die "no certificate was issued"; }
kill "$KPID" "$PEBBLE_PID"  # pebble.py stops the CA and its DNS on SIGTERM
wait "$KPID" "$PEBBLE_PID" 2>/dev/null || true

# The cache entry is the key, then the chain: the static node and nginx get the same two as files.
python3 - "$CACHE/$HOST" "$WORK/acme-chain.pem" "$WORK/acme-key.pem" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
full = re.findall(r"(-----BEGIN ([A-Z ]+)-----.*?-----END \2-----\n)", text, re.S)
open(sys.argv[2], "w").write("".join(b for b, kind in full if kind == "CERTIFICATE"))
open(sys.argv[3], "w").write("".join(b for b, kind in full if kind.endswith("PRIVATE KEY")))
PY
CERT=$WORK/acme-chain.pem KEY=$WORK/acme-key.pem

# 2. The three measured proxies. The ACME node's CA address is dead: it can only serve from its cache.
# shellcheck disable=SC2046
NODE_DIR=$WORK/acme NODE_PORT=$APORT start_node 127.0.0.1 "$BPORT" $(acme_env "https://127.0.0.1:9/dir")
ACME_PID=$KPID
NODE_DIR=$WORK/static NODE_PORT=$SPORT start_node 127.0.0.1 "$BPORT"
STATIC_PID=$KPID
start_nginx_proxy "$WORK/nginx" "$NPORT" 128 listen:http2 "server:ssl_protocols TLSv1.2 TLSv1.3;"
NGINX_PID=$PROXY_PID

declare -A PID=([kavren-acme]=$ACME_PID [kavren-static]=$STATIC_PID [nginx]=$NGINX_PID)
declare -A PORT=([kavren-acme]=$APORT [kavren-static]=$SPORT [nginx]=$NPORT)
NAMES=(kavren-acme kavren-static nginx)
for name in "${NAMES[@]}"; do NODE_DIR=$WORK/${name#kavren-} wait_ready "$name" "${PORT[$name]}"; done
grep '"msg":"sni_router_started"' "$WORK/acme/stdout.log" | grep -q '"acme":true' || die "the ACME node is not in ACME mode"
grep -q '"msg":"acme_cert_issue_error"' "$WORK/acme/stdout.log" && die "the ACME node did not serve from its cache"

# Every proxy hands out the same leaf.
leaf() {  # $1 port
  openssl s_client -connect "127.0.0.1:$1" -servername "$HOST" </dev/null 2>/dev/null | openssl x509 -noout -fingerprint
}
want=$(openssl x509 -noout -fingerprint -in "$CERT")
for name in "${NAMES[@]}"; do
  [ "$(leaf "${PORT[$name]}")" = "$want" ] || die "$name does not serve the issued certificate"
done


for name in "${NAMES[@]}"; do
  run_handshakes "$name" "${PID[$name]}" "${PORT[$name]}"
  sleep 1
done

echo "cores: proxies $PROXY_CORES, load $LOAD_CORES, backend $BACKEND_CORES; $THREADS threads for ${DURATION}s each;" \
  "certificate: $(openssl x509 -noout -issuer -in "$CERT" | sed 's/^issuer=//'), $(openssl pkey -in "$KEY" -noout -text 2>/dev/null | head -1)"
echo
printf "%-14s %12s %8s %12s\n" proxy "handshakes/s" failed "cpu-us/hs"
for name in "${NAMES[@]}"; do
  printf "%-14s %12s %8s %12s\n" "$name" "${R[$name.rate]}" "${R[$name.failed]}" "${R[$name.cpu]}"
done
echo
printf "%-24s %12s %12s\n" "kavren-acme ratio" "handshakes/s" "cpu-us/hs"
for peer in kavren-static nginx; do
  printf "%-24s %12s %12s\n" "to $peer" "$(ratio "${R[kavren-acme.rate]}" "${R[$peer.rate]}")" \
    "$(ratio "${R[kavren-acme.cpu]}" "${R[$peer.cpu]}")"
done
echo
for name in "${NAMES[@]}"; do
  echo "$name: TLS ${R[$name.tls]}"
  if [ -n "${R[$name.why]}" ]; then echo "$name: first failures: ${R[$name.why]}"; fi
done
echo "cpu-us/hs: user + system microseconds of the proxy's process tree per completed connection (handshake and"
echo "one proxied request)"
