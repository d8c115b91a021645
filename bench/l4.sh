#!/usr/bin/env bash
# The node's L4 relays (the real kavren-ingress, a "tcp" and a "udp" route from the fake coordinator) against
# nginx `stream` (TCP, and UDP with `listen ... udp`) and HAProxy `mode tcp` (HAProxy has no UDP proxy), all
# three pinned to the same two cores, with one line per connection logged by each. Load and backends come
# from bench/l4_load.c on other cores. The script runs in a private network namespace (it re-executes itself
# under `unshare -n`): a UDP proxy binds "0.0.0.0:" + the target's port, so the UDP echo backend sits in a
# second namespace behind a veth pair (10.204.0.2), and the wider port range of the connection run touches
# nothing on the host. The TCP backend is on loopback.
# Per proxy:
#   1 GiB       - one connection, the backend sends 1 GiB after the client's opening bytes: seconds to the
#                 close (best of two);
#   conns/s     - 32 client threads, each: connect, a ClientHello and one byte, read the one-byte answer,
#                 read to the close (the backend closes first), close; connections completed per second,
#                 the median and 99th percentile of one connection's time, and the proxy tree's CPU
#                 microseconds per connection;
#   datagrams/s - 8 client sockets (8 relay sessions), each keeping 32 datagrams of 64 bytes in flight to a
#                 UDP echo; echoes received per second, datagrams lost, CPU microseconds per echo.
# Every TCP connection opens with a TLS ClientHello naming the route's host: the node's SNI router needs it
# to pick the relay route, the peers pass it through as any bytes. Prints a table and the node's ratios.
# Release build in build-bench. Needs root (network namespaces).
#
#   bench/l4.sh [seconds-per-run]   (default 10)
#
# Goal: at least the better of nginx and HAProxy on every figure.
set -euo pipefail

if [ -z "${L4_BENCH_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "l4: needs root (network namespaces)" >&2; exit 1; }
  exec env L4_BENCH_IN_NAMESPACE=1 unshare -n "$0" "$@"
fi

SRC=$(cd "$(dirname "$0")/.." && pwd)
NAME=l4
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
DURATION=${1:-10}
BIG_SIZE=$((1024 * 1024 * 1024))
CONN_THREADS=32
UDP_SOCKETS=${UDP_SOCKETS:-8} UDP_WINDOW=${UDP_WINDOW:-32} UDP_SIZE=64
UDP_HOST=udp.$HOST
BACK_IP=10.204.0.2 HOST_SIDE_IP=10.204.0.1

ip link set lo up
# Ephemeral ports: a connection run opens a few hundred thousand connections through each proxy.
sysctl -q -w net.ipv4.ip_local_port_range="1024 65000"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

bench_build
cc -O2 -Wall -Wextra -o "$WORK/l4_load" "$SRC/bench/l4_load.c" -lpthread
LOAD=$WORK/l4_load
python3 -c "import sys; sys.path.insert(0, '$SRC/tests')
from support.client_hello import client_hello
open('$WORK/hello', 'wb').write(client_hello('$HOST'))"

# The UDP backend's namespace, joined by a veth pair.
unshare -n sleep 100000 &
BACK_NS=$!
PIDS+=("$BACK_NS")
sleep 0.2
IN_BACK=(nsenter "--net=/proc/$BACK_NS/ns/net")
ip link add l4b-host type veth peer name l4b-back
ip link set l4b-back netns "$BACK_NS"
ip addr add "$HOST_SIDE_IP/24" dev l4b-host
ip link set l4b-host up
"${IN_BACK[@]}" ip link set lo up
"${IN_BACK[@]}" ip addr add "$BACK_IP/24" dev l4b-back
"${IN_BACK[@]}" ip link set l4b-back up

BPORT=$(free_port) UPORT=$(free_port)
taskset -c "$BACKEND_CORES" "$LOAD" serve-tcp 127.0.0.1 "$BPORT" 4 >"$WORK/backend-tcp.out" &
PIDS+=($!)
"${IN_BACK[@]}" taskset -c "$BACKEND_CORES" "$LOAD" serve-udp "$BACK_IP" "$UPORT" 2 >"$WORK/backend-udp.out" &
PIDS+=($!)

declare -A PID TPORT UDPPORT
# nginx stream: TCP to the backend on loopback, UDP to the echo behind the veth pair. Its TCP proxy passes a
# half-close on (`proxy_half_close on`) as the node's relay and HAProxy do: by default nginx closes both
# connections at the first end of stream, which spares it a shutdown and the wait for the other side's end
# that the other two pay on every connection.
start_nginx_stream() {
  local dir=$WORK/nginx
  TPORT[nginx]=$(free_port) UDPPORT[nginx]=$(free_port)
  mkdir -p "$dir"
  {
    echo "load_module /usr/lib/nginx/modules/ngx_stream_module.so;"
    nginx_common "$dir" "$PROXY_CORES"
    cat <<CONF
stream {
  log_format conn '\$remote_addr [\$time_local] \$protocol \$status \$bytes_sent \$bytes_received \$session_time';
  access_log $dir/access.log conn;
  server { listen 127.0.0.1:${TPORT[nginx]} backlog=4096; proxy_pass 127.0.0.1:$BPORT; proxy_half_close on; }
  server { listen 127.0.0.1:${UDPPORT[nginx]} udp reuseport; proxy_pass $BACK_IP:$UPORT; proxy_timeout 30s; }
}
CONF
  } >"$dir/nginx.conf"
  taskset -c "$PROXY_CORES" nginx -c "$dir/nginx.conf" -p "$dir" 2>"$dir/stderr" &
  PID[nginx]=$!
  PIDS+=($!)
}

start_haproxy_tcp() {
  local dir=$WORK/haproxy
  TPORT[haproxy]=$(free_port) UDPPORT[haproxy]=""
  mkdir -p "$dir"
  cat >"$dir/haproxy.cfg" <<CONF
global
  nbthread 2
  maxconn 8000
  log stdout format raw local0
defaults
  mode tcp
  log global
  option tcplog
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend fe
  bind 127.0.0.1:${TPORT[haproxy]}
  default_backend be
backend be
  server b1 127.0.0.1:$BPORT
CONF
  taskset -c "$PROXY_CORES" haproxy -db -f "$dir/haproxy.cfg" >"$dir/access.log" 2>"$dir/stderr" &
  PID[haproxy]=$!
  PIDS+=($!)
}

start_nginx_stream
start_haproxy_tcp
# The node: the admission limits of its L4 protector (50 new connections a second per source address) are
# lifted, the load comes from one address.
NODE_SERVICES=$(printf '[
  {"id": "t", "name": "t", "public_host": "%s", "target_ip": "127.0.0.1", "target_port": %s,
   "type": "tcp", "protocol": "tcp"},
  {"id": "u", "name": "u", "public_host": "%s", "target_ip": "%s", "target_port": %s,
   "type": "udp", "protocol": "udp"}]' "$HOST" "$BPORT" "$UDP_HOST" "$BACK_IP" "$UPORT")
start_node 127.0.0.1 "$BPORT" env KAVREN_L4_RATE_PER_SECOND=1000000 KAVREN_L4_MAX_CONCURRENT=1000000
PID[kavren]=$KPID TPORT[kavren]=$KPORT UDPPORT[kavren]=$UPORT

# Ready: a 1-byte transfer goes through (the node only once its first sync installed the relay route), and
# the node's UDP proxy is bound.
for name in kavren nginx haproxy; do
  for _ in $(seq 300); do
    "$LOAD" download 127.0.0.1 "${TPORT[$name]}" "$WORK/hello" 1 >/dev/null 2>&1 && break
    sleep 0.1
  done
  "$LOAD" download 127.0.0.1 "${TPORT[$name]}" "$WORK/hello" 1 >/dev/null ||
    { tail -n 20 "$WORK/node/stdout.log" "$WORK/$name/stderr" 2>/dev/null >&2; die "$name does not relay"; }
done
for _ in $(seq 100); do grep -q '"msg":"udp_proxy_started"' "$WORK/node/stdout.log" && break; sleep 0.1; done
grep -q '"msg":"udp_proxy_started"' "$WORK/node/stdout.log" || die "the node's UDP proxy did not start"

declare -A R
run_download() {  # $1 proxy: best of two, or fail
  local best="" out t
  for _ in 1 2; do
    out=$(taskset -c "$LOAD_CORES" "$LOAD" download 127.0.0.1 "${TPORT[$1]}" "$WORK/hello" "$BIG_SIZE") ||
      { echo fail; return; }
    t=$(field seconds "$out")
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }')
  done
  echo "$best"
}
run_conns() {  # $1 proxy
  local c0 c1 out n
  c0=$(tree_cpu_us "${PID[$1]}")
  out=$(taskset -c "$LOAD_CORES" "$LOAD" conns 127.0.0.1 "${TPORT[$1]}" "$WORK/hello" "$CONN_THREADS" "$DURATION")
  c1=$(tree_cpu_us "${PID[$1]}")
  echo "$1 conns: $out" >>"$WORK/load.out"
  n=$(field completed "$out")
  R[$1.cps]=$(field per_second "$out") R[$1.cfail]=$(field failed "$out")
  R[$1.cp50]=$(field p50_ms "$out") R[$1.cp99]=$(field p99_ms "$out")
  R[$1.ccpu]=$(per_request $((c1 - c0)) "$n")
}
run_udp() {  # $1 proxy
  local c0 c1 out n
  if [ -z "${UDPPORT[$1]}" ]; then R[$1.dps]=n/a R[$1.dlost]=n/a R[$1.dcpu]=n/a; return; fi
  c0=$(tree_cpu_us "${PID[$1]}")
  out=$(taskset -c "$LOAD_CORES" "$LOAD" udp 127.0.0.1 "${UDPPORT[$1]}" "$UDP_SOCKETS" "$DURATION" "$UDP_WINDOW" \
    "$UDP_SIZE")
  c1=$(tree_cpu_us "${PID[$1]}")
  echo "$1 udp: $out" >>"$WORK/load.out"
  n=$(field completed "$out")
  R[$1.dps]=$(field per_second "$out") R[$1.dlost]=$(field lost "$out")
  R[$1.dcpu]=$(per_request $((c1 - c0)) "$n")
}

for name in kavren nginx haproxy; do
  R[$name.dl]=$(run_download "$name")
  run_conns "$name"
  run_udp "$name"
done

echo "cores: proxies $PROXY_CORES, backends $BACKEND_CORES, load $LOAD_CORES; $DURATION s per run"
printf "%-8s %9s %10s %6s %9s %9s %9s %12s %10s %9s\n" proxy "1GiB-s" "conns/s" fail "p50-ms/c" "p99-ms/c" \
  "cpu-us/c" "datagrams/s" "lost" "cpu-us/d"
for name in kavren nginx haproxy; do
  printf "%-8s %9s %10s %6s %9s %9s %9s %12s %10s %9s\n" "$name" "${R[$name.dl]}" "${R[$name.cps]}" \
    "${R[$name.cfail]}" "${R[$name.cp50]}" "${R[$name.cp99]}" "${R[$name.ccpu]}" "${R[$name.dps]}" \
    "${R[$name.dlost]}" "${R[$name.dcpu]}"
done
echo
echo "node / peer (time: below 1 is faster; rates: above 1 is more; cpu: below 1 is cheaper)"
printf "%-10s %9s %10s %9s %12s %9s\n" peer "1GiB-time" "conns/s" "cpu/c" "datagrams/s" "cpu/d"
for peer in nginx haproxy; do
  printf "%-10s %9s %10s %9s %12s %9s\n" "$peer" "$(ratio "${R[kavren.dl]}" "${R[$peer.dl]}")" \
    "$(ratio "${R[kavren.cps]}" "${R[$peer.cps]}")" "$(ratio "${R[kavren.ccpu]}" "${R[$peer.ccpu]}")" \
    "$(ratio "${R[kavren.dps]}" "${R[$peer.dps]}")" "$(ratio "${R[kavren.dcpu]}" "${R[$peer.dcpu]}")"
done
echo "HAProxy has no UDP proxy: its datagram figures are n/a."
echo "log lines: kavren $(grep -c '"msg":"tcp_relay_closed"' "$WORK/node/stdout.log" || true)," \
  "nginx $(wc -l <"$WORK/nginx/access.log"), haproxy $(wc -l <"$WORK/haproxy/access.log")"
