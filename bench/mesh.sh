#!/usr/bin/env bash
# Mesh routes against direct routes through the same node: h2load over HTTPS to the real kavren-ingress, whose
# route either proxies straight to a plain nginx backend on loopback or reaches the same nginx through
# mesh_fake (a mesh peer on QUIC, hybrid handshake, bridge header per stream, then a TCP splice to nginx).
# Whether the node speaks HTTP/2 to a mesh peer is its HTTP/2 setting, so two nodes take turns on the same
# cores:
#   h1   - KAVREN_INGRESS_HTTP2_ENABLED=false: HTTP/1.1 from h2load (--h1 -c64), HTTP/1.1 over each mesh
#          stream to nginx's HTTP/1.1 port;
#   h2c  - HTTP/2 on: HTTP/2 from h2load (-c32 -m10), cleartext HTTP/2 over each mesh stream to the same
#          nginx's `listen ... http2` port.
# The direct route of each node goes to nginx's HTTP/1.1 port (the node speaks no h2c to a direct backend).
# Prints requests/s, p99, errors, the node's CPU microseconds per request (user + system time of its threads
# from /proc/<pid>/stat over the run's completed requests), the same for mesh_fake, and the mesh figures'
# ratios to the direct ones. Release build in build-bench.
#
#   bench/mesh.sh [seconds-per-run]   (default 10)
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
NAME=mesh
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
DURATION=${1:-10}
H2_WARMUP=1
PEER_ID=bench-peer PEER_IP=100.64.0.9

bench_build_targets mesh_fake
bench_build

# One nginx backend on two ports: HTTP/1.1 (what direct routes and the h1 peer service reach) and cleartext
# HTTP/2 with prior knowledge (the h2c peer service; the node speaks no h2c to a direct backend).
H1PORT=$(free_port) BACKEND_H2C_PORT=$(free_port)
H2CPORT=$BACKEND_H2C_PORT
start_backend 127.0.0.1 "$H1PORT"

# Certificates of one mesh CA for the peer and the node, and the node identities that hold them.
mkdir -p "$WORK/mesh" "$WORK/node-h1/.config/kavren" "$WORK/node-h2c/.config/kavren"
PYTHONPATH=$SRC/tests python3 - "$WORK" "$PEER_IP" <<'PY'
import sys
from support.mesh_fake import MeshCA, write_node_identity
work, peer_ip = sys.argv[1], sys.argv[2]
ca = MeshCA(f"{work}/mesh")
ca.leaf("peer", f"IP:{peer_ip}")
node = ca.leaf("node", "IP:100.64.0.7")
for name in ("node-h1", "node-h2c"):
    write_node_identity(f"{work}/{name}/.config/kavren/ingress_identity.json", ca, node)
PY

# mesh_fake on the backend cores; its event lines (one per stream) go to a file.
taskset -c "$BACKEND_CORES" "$BUILD/mesh_fake" --cert="$WORK/mesh/peer.pem" --key="$WORK/mesh/peer.key" \
  --ca="$WORK/mesh/mesh-ca.pem" --service="mesh-h1=0x00:splice:127.0.0.1:$H1PORT" \
  --service="mesh-h2c=0x00:splice:127.0.0.1:$H2CPORT" >"$WORK/mesh/events.log" 2>"$WORK/mesh/stderr" &
MESH_PID=$!
PIDS+=("$MESH_PID")
for _ in $(seq 100); do grep -q '^READY' "$WORK/mesh/events.log" 2>/dev/null && break; sleep 0.1; done
MESH_ADDR=$(awk '/^READY/ {print $2; exit}' "$WORK/mesh/events.log")
[ -n "$MESH_ADDR" ] || die "mesh_fake did not start: $(cat "$WORK/mesh/stderr")"

NODE_ANSWERS=$(printf '{"path": "/v1/peers", "status": 200, "body": [{"id": "%s", "mesh_ip": "%s",
  "e2e_public_key": "YmVuY2gtcGVlci1rZXktYmVuY2gtcGVlci1rZXkhIQ==", "endpoints": ["%s"]}]}' \
  "$PEER_ID" "$PEER_IP" "$MESH_ADDR")
export NODE_ANSWERS

# One node per mode: bench.local goes straight to the backend, mesh.local through the peer to the same one.
declare -A KPIDS KPORTS
for mode in h1 h2c; do
  NODE_SERVICES=$(printf '[
    {"id": "direct", "name": "direct", "public_host": "%s", "target_ip": "127.0.0.1", "target_port": %s,
     "type": "http", "protocol": "http"},
    {"id": "mesh-%s", "name": "mesh", "public_host": "mesh.local", "target_ip": "%s", "target_port": 80,
     "target_peer_id": "%s", "type": "http", "protocol": "http"}]' "$HOST" "$H1PORT" "$mode" "$PEER_IP" "$PEER_ID")
  http2=true; [ $mode = h1 ] && http2=false
  NODE_DIR=$WORK/node-$mode NODE_SERVICES=$NODE_SERVICES start_node 127.0.0.1 "$H1PORT" \
    env KAVREN_INGRESS_HTTP2_ENABLED=$http2
  KPIDS[$mode]=$KPID KPORTS[$mode]=$KPORT
done

# A route must answer 200 "ok" before it is loaded (the mesh one only once the peer list is in).
route_ready() {  # $1 port, $2 host
  [ "$(curl -sk --max-time 3 --resolve "$2:$1:127.0.0.1" "https://$2:$1/" 2>/dev/null)" = "ok" ]
}
for mode in h1 h2c; do
  for host in "$HOST" mesh.local; do
    for _ in $(seq 200); do route_ready "${KPORTS[$mode]}" "$host" && break; sleep 0.1; done
    route_ready "${KPORTS[$mode]}" "$host" || {
      tail -n 20 "$WORK/node-$mode/stdout.log" "$WORK/node-$mode/stderr.log" >&2
      die "node $mode does not serve $host"
    }
  done
done

# h2load against one node: req/s, p99 in ms (from the per-request log), failed + errored + non-2xx requests,
# and CPU microseconds per request of the node and of mesh_fake from the end of the warm-up (h2load counts
# nothing before it). $1 port, $2 node pid, $3 :authority, further words go to h2load.
run_load() {
  local port=$1 pid=$2 host=$3 log=$WORK/h2load-$3-$1.log out sampler n0 n1 m0 m1 p99
  shift 3
  (sleep "$H2_WARMUP"; echo "$(tree_cpu_us "$pid") $(tree_cpu_us "$MESH_PID")" >"$WORK/cpu0") &
  sampler=$!
  out=$(taskset -c "$LOAD_CORES" h2load -t2 -D "$DURATION" --warm-up-time="$H2_WARMUP" --log-file="$log" \
    -H ":authority: $host" "$@" "https://127.0.0.1:$port/")
  n1=$(tree_cpu_us "$pid") m1=$(tree_cpu_us "$MESH_PID")
  wait "$sampler"
  read -r n0 m0 <"$WORK/cpu0"
  echo "$out" >>"$WORK/h2load.out"
  p99=$(awk '{print $3}' "$log" | sort -n |
    awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", a[i]/1000}')
  awk -v node=$((n1 - n0)) -v mesh=$((m1 - m0)) -v p99="$p99" '
    /^finished in/ {gsub(",","",$4); rps=$4}
    /^requests:/ {done=$6; f=$10}
    /^status codes:/ {gsub(",",""); s=$5+$7+$9}
    END {printf "%s %s %d %s %s\n", rps, p99, f+s, (done > 0 ? sprintf("%.1f", node/done) : "n/a"),
         (done > 0 ? sprintf("%.1f", mesh/done) : "n/a")}' <<<"$out"
}

declare -A R
for mode in h1 h2c; do
  flags=(-c32 -m10); [ $mode = h1 ] && flags=(--h1 -c64)
  for route in direct mesh; do
    host=$HOST; [ $route = mesh ] && host=mesh.local
    k=$mode.$route
    read -r R[$k.rps] R[$k.p99] R[$k.bad] R[$k.cpu] R[$k.mcpu] \
      <<<"$(run_load "${KPORTS[$mode]}" "${KPIDS[$mode]}" "$host" "${flags[@]}")"
  done
done

echo "cores: node $PROXY_CORES, backends and mesh_fake $BACKEND_CORES, load $LOAD_CORES"
printf "%-34s %-7s %10s %10s %7s %9s %10s   %11s %11s %11s\n" scenario route "req/s" p99 errors "cpu-us/r" \
  "peer-us/r" "rps/direct" "p99/direct" "cpu/direct"
for mode in h1 h2c; do
  label="h1: h2load --h1 -c64, HTTP/1.1"; [ $mode = h2c ] && label="h2c: h2load -c32 -m10, h2c"
  for route in direct mesh; do
    k=$mode.$route d=$mode.direct
    rat=("" "" "")
    [ $route = mesh ] && rat=("$(ratio "${R[$k.rps]}" "${R[$d.rps]}")" "$(ratio "${R[$k.p99]}" "${R[$d.p99]}")"
                              "$(ratio "${R[$k.cpu]}" "${R[$d.cpu]}")")
    peer=${R[$k.mcpu]}; [ $route = direct ] && peer=-
    printf "%-34s %-7s %10s %8sms %7s %9s %10s   %11s %11s %11s\n" "$label" $route "${R[$k.rps]}" \
      "${R[$k.p99]}" "${R[$k.bad]}" "${R[$k.cpu]}" "$peer" "${rat[@]}"
  done
done
echo
echo "cpu-us/r: user + system microseconds of the node's threads per completed request (after warm-up)"
echo "peer-us/r: the same for mesh_fake (single-threaded, the peer's side of every mesh stream)"
