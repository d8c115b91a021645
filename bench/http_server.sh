#!/usr/bin/env bash
# The node's HTTP server (test server serving /healthz with one JSON access line per request on stdout, sent
# to a file) against nginx answering `return 200` (access_log to a file), both pinned to the same two cores.
# Load: wrk over HTTPS keep-alive (-c64) and h2load over HTTP/2 (-c32 -m10), each run once.
# Prints requests/s and p99 of both and their ratios. Release build in build-bench.
#
#   bench/http_server.sh [seconds-per-run]   (default 10)
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build-bench
DURATION=${1:-10}
SERVER_CORES=${SERVER_CORES:-0,1}
LOAD_CORES=${LOAD_CORES:-2-5}
WORK=$(mktemp -d /tmp/kavren-bench-http.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The default warning flags, as bench/common.sh builds (the two share the build directory).
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVREN_SANITIZE=OFF -DKAVREN_TESTS=ON \
  -UKAVREN_WERROR -UCMAKE_CXX_FLAGS >/dev/null
ninja -C "$BUILD" -j3 kavren-http-test-server >"$WORK/build.log" 2>&1 || { tail -20 "$WORK/build.log"; exit 1; }
python3 "$SRC/tests/support/certs.py" "$WORK" >/dev/null
CERT=$WORK/cert.pem KEY=$WORK/key.pem

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- the node's server ---
taskset -c "$SERVER_CORES" "$BUILD/kavren-http-test-server" --cert "$CERT" --key "$KEY" --workers 2 \
  --access-log --port-file "$WORK/kport" >"$WORK/kavren-access.log" 2>"$WORK/kavren.err" &
PIDS+=($!)

# --- nginx ---
NPORT=$(free_port)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
worker_cpu_affinity auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $WORK/nginx/access.log;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  keepalive_requests 1000000;
  http2_max_requests 1000000;
  server {
    listen 127.0.0.1:$NPORT ssl http2;
    ssl_certificate $CERT;
    ssl_certificate_key $KEY;
    ssl_protocols TLSv1.2 TLSv1.3;
    location /healthz { return 200 "ok\n"; }
  }
}
CONF
taskset -c "$SERVER_CORES" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" 2>"$WORK/nginx/stderr" &
PIDS+=($!)

for _ in $(seq 100); do [ -s "$WORK/kport" ] && break; sleep 0.1; done
KPORT=$(cat "$WORK/kport")
for _ in $(seq 100); do curl -sk "https://127.0.0.1:$NPORT/healthz" >/dev/null 2>&1 && break; sleep 0.1; done

# wrk: "Requests/sec:" and the 99% line of --latency (converted to ms).
run_wrk() {
  local out
  out=$(taskset -c "$LOAD_CORES" wrk -t2 -c64 -d"${DURATION}s" --latency "https://127.0.0.1:$1/healthz")
  local rps p99
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

# h2load: req/s from its summary, p99 from the per-request log.
run_h2load() {
  local log=$WORK/h2load-$1.log out
  out=$(taskset -c "$LOAD_CORES" h2load -t2 -c32 -m10 -D "$DURATION" --warm-up-time=1 --log-file="$log" \
    "https://127.0.0.1:$1/healthz")
  local rps failed p99
  rps=$(awk '/^finished in/ {gsub(",","",$4); print $4}' <<<"$out")
  failed=$(awk '/^requests:/ {print $10}' <<<"$out")
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", a[i]/1000}')
  echo "$rps $p99 $failed"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a/b; else print "n/a" }'; }

read -r k1 k1p <<<"$(run_wrk "$KPORT")"
read -r n1 n1p <<<"$(run_wrk "$NPORT")"
read -r k2 k2p k2f <<<"$(run_h2load "$KPORT")"
read -r n2 n2p n2f <<<"$(run_h2load "$NPORT")"

printf "%-28s %12s %10s   %12s %10s   %9s %9s\n" scenario kavren_rps kavren_p99 nginx_rps nginx_p99 rps_ratio p99_ratio
printf "%-28s %12s %8sms   %12s %8sms   %9s %9s\n" "h1 wrk -c64 keep-alive" "$k1" "$k1p" "$n1" "$n1p" \
  "$(ratio "$k1" "$n1")" "$(ratio "$k1p" "$n1p")"
printf "%-28s %12s %8sms   %12s %8sms   %9s %9s\n" "h2 h2load -c32 -m10" "$k2" "$k2p" "$n2" "$n2p" \
  "$(ratio "$k2" "$n2")" "$(ratio "$k2p" "$n2p")"
echo "failed requests: kavren h2load=$k2f nginx h2load=$n2f; access lines: kavren $(wc -l <"$WORK/kavren-access.log"), nginx $(wc -l <"$WORK/nginx/access.log")"
