#!/usr/bin/env bash
# Upstream connection churn of the node against a backend outside 127/8. On loopback the kernel reuses
# TIME_WAIT ports for new connections (net.ipv4.tcp_tw_reuse = 2 means loopback only), which hides a proxy
# that closes and redials upstream connections; through a veth pair it does not. This makes a network namespace
# with a veth pair (10.200.0.1 on this side, 10.200.0.2 inside; both exist only on that pair and go away on
# exit), runs the nginx backend inside it, the node on this side with its route to 10.200.0.2, and loads the
# node with wrk -c64 over HTTPS at full speed. Every few seconds and at the end it prints the node's
# TIME_WAIT sockets towards the backend beside the local port range's size, then wrk's socket errors and
# non-2xx responses and the connections the backend accepted.
#
#   bench/timewait.sh [seconds]   (default 60; INTERVAL=5 seconds between samples)
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
NAME=timewait
[ "$(id -u)" = 0 ] || { echo "timewait: needs root for the network namespace" >&2; exit 1; }
NS=kavren-tw-$$
HOST_IF=kvtw$$h NS_IF=kvtw$$n
HOST_ADDR=10.200.0.1 NS_ADDR=10.200.0.2 BPORT=8080
bench_extra_cleanup() {
  local p
  # Anything still running inside the namespace was started here.
  for p in $(ip netns pids "$NS" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  ip link del "$HOST_IF" 2>/dev/null || true
}
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
DURATION=${1:-60}
INTERVAL=${INTERVAL:-5}

# The addresses must be this run's alone: a host already using 10.200.0.0/24 would route the load elsewhere.
if ip -4 -o addr show | grep -q ' 10\.200\.0\.' || [ -n "$(ip -4 route show 10.200.0.0/24)" ]; then
  die "10.200.0.0/24 is already in use on this host"
fi
bench_build

ip netns add "$NS"
ip link add "$HOST_IF" type veth peer name "$NS_IF"
ip link set "$NS_IF" netns "$NS"
ip addr add "$HOST_ADDR/24" dev "$HOST_IF"
ip link set "$HOST_IF" up
ip -n "$NS" addr add "$NS_ADDR/24" dev "$NS_IF"
ip -n "$NS" link set "$NS_IF" up
ip -n "$NS" link set lo up

start_backend "$NS_ADDR" "$BPORT" ip netns exec "$NS"
for _ in $(seq 50); do [ -n "$(backend_counters)" ] && break; sleep 0.1; done
[ -n "$(backend_counters)" ] || die "the backend in $NS does not answer: $(cat "$WORK/backend/stderr")"
start_node "$NS_ADDR" "$BPORT"
wait_ready kavren "$KPORT"

read -r PORT_LO PORT_HI </proc/sys/net/ipv4/ip_local_port_range
PORTS=$((PORT_HI - PORT_LO + 1))
node_tw() { ss -Htan state time-wait dst "$NS_ADDR" | wc -l; }
backend_tw() { ip netns exec "$NS" ss -Htan state time-wait | wc -l; }
node_upstream() { ss -Htan state established dst "$NS_ADDR" | wc -l; }

read -r accepts0 _ <<<"$(backend_counters)"
taskset -c "$LOAD_CORES" wrk -t2 -c64 -d"${DURATION}s" --latency -H "Host: $HOST" "https://127.0.0.1:$KPORT/" \
  >"$WORK/wrk.out" &
WRK_PID=$!
PIDS+=("$WRK_PID")

echo "backend $NS_ADDR:$BPORT in namespace $NS; node on 127.0.0.1:$KPORT; wrk -c64 for ${DURATION}s"
echo "local port range $PORT_LO-$PORT_HI: $PORTS ports; tcp_tw_reuse=$(cat /proc/sys/net/ipv4/tcp_tw_reuse)" \
  "tcp_fin_timeout=$(cat /proc/sys/net/ipv4/tcp_fin_timeout)"
printf "%6s %16s %14s %16s %16s %18s\n" "t" "node TIME_WAIT" "% of ports" "node upstream" "backend accepts" \
  "backend TIME_WAIT"
# The status request needs a local port too: with every port in TIME_WAIT it fails, shown as "no port".
accepted() {
  local accepts
  read -r accepts _ <<<"$(backend_counters)"
  if [ -n "$accepts" ]; then echo $((accepts - accepts0)); else echo "no port"; fi
}
sample() {  # $1 label
  local tw
  tw=$(node_tw)
  printf "%6s %16s %13s%% %16s %16s %18s\n" "$1" "$tw" "$(awk -v a="$tw" -v b="$PORTS" 'BEGIN {printf "%.1f", 100*a/b}')" \
    "$(node_upstream)" "$(accepted)" "$(backend_tw)"
  MAX_TW=$((tw > MAX_TW ? tw : MAX_TW)) LAST_TW=$tw
}
MAX_TW=0 LAST_TW=0 start=$SECONDS
# Bounded: wrk ends after DURATION; the loop gives up a few intervals later regardless.
for _ in $(seq $((DURATION / INTERVAL + 3))); do
  sleep "$INTERVAL"
  kill -0 "$WRK_PID" 2>/dev/null || break
  sample "$((SECONDS - start))s"
done
wait "$WRK_PID" || true
sample end
# Ports free up as TIME_WAIT expires; the final count waits for one, within bounds.
for _ in $(seq 20); do total=$(accepted); [ "$total" != "no port" ] && break; sleep 0.5; done

echo
awk '
  / requests in / {n=$1}
  /Requests\/sec:/ {rps=$2}
  $1=="99%" {p99=$2}
  /Non-2xx/ {bad=$NF}
  /Socket errors/ {gsub(",",""); c=$4; r=$6; w=$8; t=$10}
  END {
    printf "wrk: %s requests, %s req/s, p99 %s\n", n, rps, p99
    printf "wrk socket errors: connect %d, read %d, write %d, timeout %d; non-2xx responses: %d\n", c, r, w, t, bad
  }' "$WORK/wrk.out"
echo "backend accepted connections during the run: $total (its status queries included)"
echo "node TIME_WAIT towards the backend: max $MAX_TW, at the end $LAST_TW (of $PORTS local ports)"
