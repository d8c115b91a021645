#!/usr/bin/env bash
# The node's reverse proxy (the real kavren-ingress, routes from the fake coordinator, one JSON access line per
# request on stdout sent to a file) against nginx (proxy_pass, upstream keep-alive) and HAProxy (mode http, TLS
# bind), all three pinned to the same two cores, proxying HTTPS to one plain-HTTP nginx backend on loopback
# (`return 200` small body, plus a 1 GiB file). Access logging is on for the three proxies, off on the backend.
# The backend and the load generators run on other cores.
# Two passes in one run, each loading the node, nginx and HAProxy:
#   usual   - the peers as usually deployed: nginx upstream `keepalive 128`, HAProxy `http-reuse always`;
#   idle10  - the peers held to the node's idle cap of 10 connections per backend (nginx `keepalive 10`,
#             HAProxy `pool-max-conn 10`). The node is the same in both.
# Load per pass: wrk over HTTPS keep-alive (-c64) and h2load over HTTP/2 (-c32 -m10), once per proxy; in the
# first pass also a 1 GiB download through each with curl (HTTP/1.1 and HTTP/2). Prints requests/s, p99,
# connections the backend accepted, proxy CPU microseconds per request (user + system time of the proxy's
# whole process tree during the run over the requests the load generator completed), and the node's ratios
# to nginx and HAProxy. Release build in build-bench.
#
#   bench/proxy.sh [seconds-per-run]   (default 10)
#
# Targets: requests/s >= 0.8 x nginx, p99 <= 1.5 x nginx, 1 GiB download time <= 1.3 x nginx.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
NAME=proxy
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
DURATION=${1:-10}
H2_WARMUP=1

bench_build

BPORT=$(free_port)
# Sparse: the backend's disk is not what is measured.
BIG_SIZE=$((1024 * 1024 * 1024))
mkdir -p "$WORK/www"
truncate -s "$BIG_SIZE" "$WORK/www/big"
chmod 755 "$WORK/www"
start_backend 127.0.0.1 "$BPORT"

# nginx as the proxy; $1 instance name, $2 port, $3 upstream idle keep-alive connections (per worker).
start_nginx() {
  # Large bodies stream through memory buffers instead of spilling to a temp file on disk.
  start_nginx_proxy "$WORK/$1" "$2" "$3" listen:http2 "http:http2_max_requests 1000000;" \
    "server:ssl_protocols TLSv1.2 TLSv1.3;" "location:proxy_max_temp_file_size 0;"
  PID[$1]=$PROXY_PID PORT[$1]=$2
}

# HAProxy; $1 instance name, $2 port, further words: options for its server line.
start_haproxy() {
  local name=$1 port=$2 opt opts=()
  shift 2
  for opt in "$@"; do opts+=("server:$opt"); done
  start_haproxy_proxy "$WORK/$name" "$port" h2,http/1.1 "global:ssl-default-bind-options ssl-min-ver TLSv1.2" \
    "defaults:timeout http-keep-alive 300s" "${opts[@]}"
  PID[$name]=$PROXY_PID PORT[$name]=$port
}

declare -A PID PORT
start_nginx nginx "$(free_port)" 128
start_nginx nginx10 "$(free_port)" 10
start_haproxy haproxy "$(free_port)"
start_haproxy haproxy10 "$(free_port)" pool-max-conn 10
start_node 127.0.0.1 "$BPORT"
PID[kavren]=$KPID PORT[kavren]=$KPORT
INSTANCES="kavren nginx haproxy nginx10 haproxy10"
for name in $INSTANCES; do wait_ready "$name" "${PORT[$name]}"; done

# Access lines per proxy ("http_request" is the node's one line per request); the probes above are not counted.
access_lines() {
  case $1 in
    kavren) grep -c '"msg":"http_request"' "$WORK/node/stdout.log" || true ;;
    *) wc -l <"$WORK/$1/access.log" ;;
  esac
}
declare -A LINES0
for name in $INSTANCES; do LINES0[$name]=$(access_lines "$name"); done

# Threads the node runs: its worker pool, the control thread and the blocking pool.
NODE_THREADS=$(ls "/proc/$KPID/task" | wc -l)

# h2load: req/s from its summary, p99 from the per-request log, failed + errored + non-2xx requests, requests
# done, and the proxy tree's CPU microseconds from the end of the warm-up (h2load counts nothing before it).
# $1 port, $2 pid of the proxy.
run_h2load() {
  local log=$WORK/h2load-$1.log out sampler cpu0 cpu1 p99
  (sleep "$H2_WARMUP"; tree_cpu_us "$2" >"$WORK/h2cpu0") &
  sampler=$!
  out=$(taskset -c "$LOAD_CORES" h2load -t2 -c32 -m10 -D "$DURATION" --warm-up-time="$H2_WARMUP" \
    --log-file="$log" -H ":authority: $HOST" "https://127.0.0.1:$1/")
  cpu1=$(tree_cpu_us "$2")
  wait "$sampler"
  cpu0=$(cat "$WORK/h2cpu0")
  echo "$out" >>"$WORK/h2load.out"
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", a[i]/1000}')
  awk -v cpu=$((cpu1 - cpu0)) -v p99="$p99" '
    /^finished in/ {gsub(",","",$4); rps=$4}
    /^requests:/ {done=$6; f=$10}
    /^status codes:/ {gsub(",",""); s=$5+$7+$9}
    END {printf "%s %s %d %s\n", rps, p99, f+s, (done > 0 ? sprintf("%.1f", cpu/done) : "n/a")}' <<<"$out"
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
backend_accepts() { backend_counters | awk '{print $1}'; }

# R[<pass>.<proxy>.<scenario>.<figure>]; in each pass the peers are the instances of that setting.
declare -A R
for pass in usual idle10; do
  sfx=""; [ $pass = idle10 ] && sfx=10
  for name in kavren nginx haproxy; do
    inst=$name; [ $name != kavren ] && inst=$name$sfx
    port=${PORT[$inst]} pid=${PID[$inst]} k=$pass.$name
    a0=$(backend_accepts) c0=$(tree_cpu_us "$pid")
    read -r R[$k.h1.rps] R[$k.h1.p99] R[$k.h1.bad] n <<<"$(run_wrk "$port" 64 "$DURATION")"
    c1=$(tree_cpu_us "$pid") a1=$(backend_accepts)
    R[$k.h1.cpu]=$(per_request $((c1 - c0)) "$n")
    read -r R[$k.h2.rps] R[$k.h2.p99] R[$k.h2.bad] R[$k.h2.cpu] <<<"$(run_h2load "$port" "$pid")"
    a2=$(backend_accepts)
    R[$k.h1.conns]=$((a1 - a0)) R[$k.h2.conns]=$((a2 - a1))
    if [ $pass = usual ]; then
      R[$name.dl1]=$(run_download "$port" --http1.1)
      R[$name.dl2]=$(run_download "$port" --http2)
    fi
  done
done

echo "cores: proxies $PROXY_CORES, backend $BACKEND_CORES, load $LOAD_CORES; node threads: $NODE_THREADS" \
  "(workers follow the affinity mask; the rest are control, blocking-pool and client threads)"
for pass in usual idle10; do
  echo
  if [ $pass = usual ]; then
    echo "peers at their usual settings: nginx upstream keepalive 128, HAProxy http-reuse always"
  else
    echo "peers held to 10 idle upstream connections: nginx keepalive 10, HAProxy pool-max-conn 10"
  fi
  printf "%-24s %-8s %10s %10s %7s %9s %8s   %9s %9s %9s   %9s %9s %9s\n" scenario proxy "req/s" "p99" \
    "errors" "upstream" "cpu-us/r" "rps/nginx" "p99/nginx" "cpu/nginx" "rps/hapx" "p99/hapx" "cpu/hapx"
  for s in h1 h2; do
    label="h1 wrk -c64 keep-alive"; [ $s = h2 ] && label="h2 h2load -c32 -m10"
    for name in kavren nginx haproxy; do
      k=$pass.$name.$s n=$pass.nginx.$s h=$pass.haproxy.$s
      rat=("" "" "" "" "" "")
      if [ $name = kavren ]; then
        rat=("$(ratio "${R[$k.rps]}" "${R[$n.rps]}")" "$(ratio "${R[$k.p99]}" "${R[$n.p99]}")"
             "$(ratio "${R[$k.cpu]}" "${R[$n.cpu]}")" "$(ratio "${R[$k.rps]}" "${R[$h.rps]}")"
             "$(ratio "${R[$k.p99]}" "${R[$h.p99]}")" "$(ratio "${R[$k.cpu]}" "${R[$h.cpu]}")")
      fi
      printf "%-24s %-8s %10s %8sms %7s %9s %8s   %9s %9s %9s   %9s %9s %9s\n" "$label" $name "${R[$k.rps]}" \
        "${R[$k.p99]}" "${R[$k.bad]}" "${R[$k.conns]}" "${R[$k.cpu]}" "${rat[@]}"
    done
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
lines=""
for name in $INSTANCES; do lines+=" $name $(($(access_lines "$name") - LINES0[$name]))"; done
echo "access lines during the load:$lines"
echo "upstream: connections the backend accepted during that run (fewer is better reuse)"
echo "cpu-us/r: user + system microseconds of the proxy's process tree per completed request (h2: after warm-up)"
echo "targets: req/s >= 0.80 x nginx, p99 <= 1.50 x nginx, download time <= 1.30 x nginx"
