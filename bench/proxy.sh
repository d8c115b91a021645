#!/usr/bin/env bash
# The node's reverse proxy (the real kavren-ingress, routes from the fake coordinator, one JSON access line per
# request on stdout sent to a file) against nginx (proxy_pass, upstream keep-alive) and HAProxy (mode http, TLS
# bind), all three pinned to the same two cores, proxying HTTPS to one plain-HTTP nginx backend on loopback
# (`return 200` small body, plus a 1 GiB file). Access logging is on for the three proxies, off on the backend.
# The backend and the load generators run on other cores.
# Load: wrk over HTTPS keep-alive (-c64) and h2load over HTTP/2 (-c32 -m10), each run once per proxy; then a
# 1 GiB download through each with curl (HTTP/1.1 and HTTP/2). Prints requests/s, p99 and download times, and
# the node's ratios to nginx and HAProxy. Release build in build-bench.
#
#   bench/proxy.sh [seconds-per-run]   (default 10)
#
# Targets: requests/s >= 0.8 x nginx, p99 <= 1.5 x nginx, 1 GiB download time <= 1.3 x nginx.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build-bench
DURATION=${1:-10}
PROXY_CORES=${PROXY_CORES:-0,1}
BACKEND_CORES=${BACKEND_CORES:-2,3}
LOAD_CORES=${LOAD_CORES:-4-7}
HOST=bench.local
WORK=$(mktemp -d /tmp/kavren-bench-proxy.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] && { echo "work dir kept: $WORK" >&2; return; }
  rm -rf "$WORK"
}
trap cleanup EXIT

die() { echo "proxy.sh: $*" >&2; exit 1; }

# g++ 12 at -O2 raises false positives (asio's coroutine-frame operator delete "mismatched", -Wrestrict inside
# std::string): warnings stay warnings here. The flags match bench/http_server.sh so both share the build.
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVREN_SANITIZE=OFF -DKAVREN_TESTS=ON \
  -DKAVREN_WERROR=OFF -DCMAKE_CXX_FLAGS="-Wno-error=mismatched-new-delete" >/dev/null
ninja -C "$BUILD" -j3 kavren-ingress >"$WORK/build.log" 2>&1 || { tail -20 "$WORK/build.log"; exit 1; }
python3 "$SRC/tests/support/certs.py" "$WORK" "$HOST" localhost 127.0.0.1 >/dev/null
CERT=$WORK/cert.pem KEY=$WORK/key.pem
cat "$CERT" "$KEY" >"$WORK/haproxy.pem"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
BPORT=$(free_port) NPORT=$(free_port) HPORT=$(free_port) KPORT=$(free_port)

# Sparse: the backend's disk is not what is measured.
BIG_SIZE=$((1024 * 1024 * 1024))
mkdir -p "$WORK/www"
truncate -s "$BIG_SIZE" "$WORK/www/big"
# nginx workers run unprivileged and must reach the file through the private work directory.
chmod 711 "$WORK"
chmod 755 "$WORK/www"

nginx_common() {  # $1: directory for pid, logs and temp files
  cat <<CONF
worker_processes 2;
worker_cpu_affinity auto;
worker_rlimit_nofile 16384;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 8192; }
CONF
}
temp_paths() {
  echo "client_body_temp_path $1; proxy_temp_path $1; fastcgi_temp_path $1; uwsgi_temp_path $1; scgi_temp_path $1;"
}

# --- backend: plain HTTP nginx ---
mkdir -p "$WORK/backend"
{
  nginx_common "$WORK/backend"
  cat <<CONF
http {
  access_log off;
  $(temp_paths "$WORK/backend")
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  sendfile on;
  server {
    listen 127.0.0.1:$BPORT backlog=4096;
    location = /big { root $WORK/www; default_type application/octet-stream; }
    location = /_status { stub_status; }
    location / { return 200 "ok\n"; }
  }
}
CONF
} >"$WORK/backend/nginx.conf"
taskset -c "$BACKEND_CORES" nginx -c "$WORK/backend/nginx.conf" -p "$WORK/backend" 2>"$WORK/backend/stderr" &
PIDS+=($!)

# --- nginx as the proxy ---
mkdir -p "$WORK/nginx"
{
  nginx_common "$WORK/nginx"
  cat <<CONF
http {
  access_log $WORK/nginx/access.log;
  $(temp_paths "$WORK/nginx")
  keepalive_requests 1000000;
  http2_max_requests 1000000;
  upstream backend {
    server 127.0.0.1:$BPORT;
    keepalive 128;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$NPORT ssl http2 backlog=4096;
    ssl_certificate $CERT;
    ssl_certificate_key $KEY;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      # Stream large bodies through memory buffers instead of spilling them to a temp file on disk.
      proxy_max_temp_file_size 0;
    }
  }
}
CONF
} >"$WORK/nginx/nginx.conf"
taskset -c "$PROXY_CORES" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" 2>"$WORK/nginx/stderr" &
PIDS+=($!)

# --- HAProxy ---
mkdir -p "$WORK/haproxy"
cat >"$WORK/haproxy/haproxy.cfg" <<CONF
global
  nbthread 2
  maxconn 8000
  log stdout format raw local0
  ssl-default-bind-options ssl-min-ver TLSv1.2
defaults
  mode http
  log global
  option httplog
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout http-keep-alive 300s
  http-reuse always
frontend fe
  bind 127.0.0.1:$HPORT ssl crt $WORK/haproxy.pem alpn h2,http/1.1
  default_backend be
backend be
  server b1 127.0.0.1:$BPORT
CONF
taskset -c "$PROXY_CORES" haproxy -db -f "$WORK/haproxy/haproxy.cfg" >"$WORK/haproxy/access.log" \
  2>"$WORK/haproxy/stderr" &
PIDS+=($!)

# --- the node: a fake coordinator hands it one route bench.local -> backend ---
mkdir -p "$WORK/node"
cat >"$WORK/routes.json" <<JSON
{"answers": [{"path": "/v1/ingress/config", "status": 200, "body": {
  "updated_at": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
  "services": [{"id": "b", "name": "b", "public_host": "$HOST", "target_ip": "127.0.0.1",
                "target_port": $BPORT, "type": "http", "protocol": "http"}]}}]}
JSON
taskset -c "$BACKEND_CORES" python3 "$SRC/tests/support/fake_coordinator.py" --port 0 \
  --routes "$WORK/routes.json" >"$WORK/coord.out" 2>"$WORK/coord.err" &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^READY' "$WORK/coord.out" 2>/dev/null && break; sleep 0.1; done
CPORT=$(awk '/^READY/ {print $2}' "$WORK/coord.out")
[ -n "$CPORT" ] || die "the fake coordinator did not start: $(cat "$WORK/coord.err")"

(cd "$WORK/node" && exec env -u XDG_CONFIG_HOME HOME="$WORK/node" \
  KAVREN_INGRESS_COORDINATOR_URL="http://127.0.0.1:$CPORT" KAVREN_INGRESS_INSECURE_HTTP=true \
  KAVREN_INGRESS_API_TOKEN=x KAVREN_INGRESS_LISTEN="127.0.0.1:$KPORT" \
  KAVREN_INGRESS_TLS_CERT="$CERT" KAVREN_INGRESS_TLS_KEY="$KEY" \
  taskset -c "$PROXY_CORES" "$BUILD/kavren-ingress") >"$WORK/node/stdout.log" 2>"$WORK/node/stderr.log" &
KPID=$!
PIDS+=($KPID)

# Each proxy must answer 200 "ok" for bench.local before it is loaded (the node only once its first sync is in).
ready() {  # $1 port
  [ "$(curl -sk --max-time 2 --resolve "$HOST:$1:127.0.0.1" "https://$HOST:$1/" 2>/dev/null)" = "ok" ]
}
for name_port in "kavren:$KPORT" "nginx:$NPORT" "haproxy:$HPORT"; do
  name=${name_port%%:*} port=${name_port##*:}
  for _ in $(seq 150); do ready "$port" && break; sleep 0.1; done
  ready "$port" || {
    [ "$name" = kavren ] && tail -n 20 "$WORK/node/stdout.log" "$WORK/node/stderr.log" >&2
    die "$name does not proxy to the backend on port $port"
  }
done
# Access lines per proxy ("http_request" is the node's one line per request); the probes above are not counted.
access_lines() {
  case $1 in
    kavren) grep -c '"msg":"http_request"' "$WORK/node/stdout.log" || true ;;
    nginx) wc -l <"$WORK/nginx/access.log" ;;
    haproxy) wc -l <"$WORK/haproxy/access.log" ;;
  esac
}
declare -A LINES0
for name in kavren nginx haproxy; do LINES0[$name]=$(access_lines $name); done

# Threads the node runs: its worker pool, the control thread and the blocking pool.
NODE_THREADS=$(ls "/proc/$KPID/task" | wc -l)

# wrk: "Requests/sec:", the 99% line of --latency (converted to ms), non-2xx responses and socket errors.
run_wrk() {
  local out rps p99 bad
  out=$(taskset -c "$LOAD_CORES" wrk -t2 -c64 -d"${DURATION}s" --latency -H "Host: $HOST" "https://127.0.0.1:$1/")
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  bad=$(awk '/Non-2xx/ {n+=$NF} /Socket errors/ {gsub(",",""); n+=$4+$6+$8+$10} END {print n+0}' <<<"$out")
  echo "$rps $p99 $bad"
}

# h2load: req/s from its summary, p99 from the per-request log, failed + errored + non-2xx requests.
run_h2load() {
  local log=$WORK/h2load-$1.log out rps bad p99
  out=$(taskset -c "$LOAD_CORES" h2load -t2 -c32 -m10 -D "$DURATION" --warm-up-time=1 --log-file="$log" \
    -H ":authority: $HOST" "https://127.0.0.1:$1/")
  rps=$(awk '/^finished in/ {gsub(",","",$4); print $4}' <<<"$out")
  bad=$(awk '/^requests:/ {f=$10} /^status codes:/ {gsub(",",""); s=$5+$7+$9} END {print f+s}' <<<"$out")
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", a[i]/1000}')
  echo "$rps $p99 $bad"
}

# curl: seconds for the whole 1 GiB body; a short or failed transfer prints "fail".
run_download() {  # $1 port, $2 curl protocol flag
  local out code size t
  out=$(taskset -c "$LOAD_CORES" curl -sk "$2" --max-time 300 -o /dev/null \
    -w '%{http_code} %{size_download} %{time_total}' --resolve "$HOST:$1:127.0.0.1" "https://$HOST:$1/big" || true)
  read -r code size t <<<"$out"
  if [ "$code" = 200 ] && [ "$size" = "$BIG_SIZE" ]; then echo "$t"; else echo fail; fi
}

secs() { [ "$1" = fail ] && echo fail || echo "${1}s"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b+0 > 0 && a ~ /^[0-9.]+$/) printf "%.2f", a/b; else print "n/a" }'; }

# Connections the backend accepted so far: how well each proxy reuses its upstream connections.
backend_accepts() { curl -s "http://127.0.0.1:$BPORT/_status" | awk 'NR==3 {print $1}'; }

declare -A R
for name_port in "kavren:$KPORT" "nginx:$NPORT" "haproxy:$HPORT"; do
  name=${name_port%%:*} port=${name_port##*:}
  a0=$(backend_accepts)
  read -r R[$name.h1.rps] R[$name.h1.p99] R[$name.h1.bad] <<<"$(run_wrk "$port")"
  a1=$(backend_accepts)
  read -r R[$name.h2.rps] R[$name.h2.p99] R[$name.h2.bad] <<<"$(run_h2load "$port")"
  a2=$(backend_accepts)
  R[$name.h1.conns]=$((a1 - a0)) R[$name.h2.conns]=$((a2 - a1))
  R[$name.dl1]=$(run_download "$port" --http1.1)
  R[$name.dl2]=$(run_download "$port" --http2)
done

echo "cores: proxies $PROXY_CORES, backend $BACKEND_CORES, load $LOAD_CORES; node threads: $NODE_THREADS" \
  "(workers follow the affinity mask; the rest are control, blocking-pool and client threads)"
printf "%-24s %-8s %11s %10s %8s %9s   %9s %9s   %9s %9s\n" scenario proxy "req/s" "p99" "errors" \
  "upstream" "rps/nginx" "p99/nginx" "rps/hapx" "p99/hapx"
for s in h1 h2; do
  label="h1 wrk -c64 keep-alive"; [ $s = h2 ] && label="h2 h2load -c32 -m10"
  for name in kavren nginx haproxy; do
    rn="" pn="" rh="" ph=""
    if [ $name = kavren ]; then
      rn=$(ratio "${R[kavren.$s.rps]}" "${R[nginx.$s.rps]}") pn=$(ratio "${R[kavren.$s.p99]}" "${R[nginx.$s.p99]}")
      rh=$(ratio "${R[kavren.$s.rps]}" "${R[haproxy.$s.rps]}") ph=$(ratio "${R[kavren.$s.p99]}" "${R[haproxy.$s.p99]}")
    fi
    printf "%-24s %-8s %11s %8sms %8s %9s   %9s %9s   %9s %9s\n" "$label" $name "${R[$name.$s.rps]}" \
      "${R[$name.$s.p99]}" "${R[$name.$s.bad]}" "${R[$name.$s.conns]}" "$rn" "$pn" "$rh" "$ph"
  done
done
printf "\n%-24s %10s %10s %10s   %11s %11s\n" "1 GiB download (curl)" kavren nginx haproxy "time/nginx" "time/hapx"
for d in dl1 dl2; do
  label="HTTP/1.1"; [ $d = dl2 ] && label="HTTP/2"
  printf "%-24s %10s %10s %10s   %11s %11s\n" "$label" "$(secs "${R[kavren.$d]}")" "$(secs "${R[nginx.$d]}")" \
    "$(secs "${R[haproxy.$d]}")" \
    "$(ratio "${R[kavren.$d]}" "${R[nginx.$d]}")" "$(ratio "${R[kavren.$d]}" "${R[haproxy.$d]}")"
done
echo
echo "access lines during the load: kavren $(($(access_lines kavren) - LINES0[kavren])), nginx $(($(access_lines nginx) - LINES0[nginx])), haproxy $(($(access_lines haproxy) - LINES0[haproxy]))"
echo "upstream: connections the backend accepted during that run (fewer is better reuse)"
echo "targets: req/s >= 0.80 x nginx, p99 <= 1.50 x nginx, download time <= 1.30 x nginx"
