#!/usr/bin/env bash
# What a new TLS connection and an idle one cost the node (the real kavren-ingress, routes from the fake
# coordinator), beside nginx (listen ssl http2, proxy_pass with upstream keep-alive) and HAProxy (mode http,
# TLS bind with ALPN h2,http/1.1), all three pinned to the same two cores, proxying to one plain-HTTP nginx
# backend on loopback. Access logging is on for the three proxies. Load comes from bench/tls_conns.c on other
# cores. Per proxy:
#   idle memory - `tls_conns idle` opens 3000 HTTP/1.1 keep-alive connections, one request each, and holds
#                 them; then, with those still held, 3000 more over h2. The proxy's memory (Pss summed over its
#                 process tree from /proc/<pid>/smaps_rollup, RSS where that is missing) is taken before and
#                 once each set is open; the growth over the connections opened is KiB per idle connection.
#                 Stacking the second set on the first keeps it from reusing memory the first one freed. This
#                 runs first, on proxies that have served only the readiness probes.
#   handshakes  - `tls_conns handshake` with 64 threads: connect, full handshake (no resumption), one
#                 `Connection: close` request, read to the close; handshakes/s and the proxy tree's user +
#                 system microseconds per completed connection.
# Prints a table and the node's ratios to nginx and HAProxy. Release build in build-bench.
#
#   bench/conns.sh [seconds-of-handshakes]   (default 10; IDLE_CONNS=3000 connections per idle set)
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
NAME=conns
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
DURATION=${1:-10}
IDLE_CONNS=${IDLE_CONNS:-3000}
THREADS=64

# Both idle sets stay open at once, in the client and in each proxy (plus its upstream connections).
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -ge $((2 * IDLE_CONNS + 1000)) ] || die "open-file limit $(ulimit -n) is too low for $IDLE_CONNS x 2"

bench_build
cc -O2 -Wall -o "$WORK/tls_conns" "$SRC/bench/tls_conns.c" -lssl -lcrypto -lpthread

BPORT=$(free_port) NPORT=$(free_port) HPORT=$(free_port)
start_backend 127.0.0.1 "$BPORT"

# Idle connections are held for the whole idle run: keep-alive timeouts well past it.
start_nginx_proxy "$WORK/nginx" "$NPORT" 128 listen:http2 "http:keepalive_timeout 300s;" \
  "server:ssl_protocols TLSv1.2 TLSv1.3;"
NGINX_PID=$PROXY_PID
start_haproxy_proxy "$WORK/haproxy" "$HPORT" h2,http/1.1 "global:ssl-default-bind-options ssl-min-ver TLSv1.2" \
  "defaults:timeout http-keep-alive 300s"
HAPROXY_PID=$PROXY_PID

start_node 127.0.0.1 "$BPORT"
declare -A PID=([kavren]=$KPID [nginx]=$NGINX_PID [haproxy]=$HAPROXY_PID)
declare -A PORT=([kavren]=$KPORT [nginx]=$NPORT [haproxy]=$HPORT)
for name in kavren nginx haproxy; do wait_ready "$name" "${PORT[$name]}"; done

# KiB of a process tree: proportional set size (shared pages split between the processes that map them, so an
# nginx master and its workers are not counted twice), or resident set size where smaps_rollup is missing.
MEM_KIND=Pss
tree_mem_kib() {
  local p v total=0
  for p in $(tree_pids "$1"); do
    v=$(awk '/^Pss:/ {print $2; exit}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    if [ -z "$v" ]; then
      v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)
      [ -n "$v" ] && MEM_KIND="Pss/RSS"
    fi
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# An idle set held by a tls_conns in the background; its stdin is a fifo whose write end stays open here on
# file descriptor $4 until idle_close. $1 tag, $2 port, $3 "" or h2, $4 fd. Sets HOLDER[$1], OPENED and FAILED.
# Not to be called in a subshell: the holder and the fifo's write end must outlive the call.
declare -A HOLDER
idle_open() {
  local tag=$1 port=$2 proto=$3 fd=$4 out=$WORK/idle-$1.out
  mkfifo "$WORK/idle-$tag.in"
  # shellcheck disable=SC2086 # $proto is empty or one word
  taskset -c "$LOAD_CORES" "$WORK/tls_conns" idle 127.0.0.1 "$port" "$HOST" "$IDLE_CONNS" $proto \
    <"$WORK/idle-$tag.in" >"$out" 2>"$WORK/idle-$tag.err" &
  HOLDER[$tag]=$!
  PIDS+=("${HOLDER[$tag]}")
  eval "exec $fd>\"\$WORK/idle-\$tag.in\""
  # 8 setup threads with a 5 s bound per connection: this only trips when the proxy stops answering.
  for _ in $(seq 1200); do
    grep -q '^READY' "$out" 2>/dev/null && break
    kill -0 "${HOLDER[$tag]}" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^READY' "$out" || die "idle $tag: no READY: $(cat "$WORK/idle-$tag.err")"
  # Let the proxy finish what the last responses left (log writes, upstream connections going idle).
  sleep 1
  read -r OPENED FAILED <<<"$(awk '/^READY/ {sub("opened=","",$2); sub("failed=","",$3); print $2, $3}' "$out")"
}
idle_close() {  # $1 tag, $2 fd; sets CLOSED, the holder's count of connections the server closed. No subshell.
  eval "exec $2>&-"
  wait "${HOLDER[$1]}" 2>/dev/null || true
  CLOSED=$(sed -n 's/^closed_by_server=//p' "$WORK/idle-$1.err")
}

per_conn_kib() {  # $1 KiB growth, $2 connections
  awk -v a="$1" -v n="$2" 'BEGIN { if (n+0 > 0) printf "%.1f", a/n; else print "n/a" }'
}

for name in kavren nginx haproxy; do
  pid=${PID[$name]} port=${PORT[$name]}
  m0=$(tree_mem_kib "$pid")
  idle_open "$name-h1" "$port" "" 8
  o1=$OPENED f1=$FAILED m1=$(tree_mem_kib "$pid")
  idle_open "$name-h2" "$port" h2 9
  o2=$OPENED f2=$FAILED m2=$(tree_mem_kib "$pid")
  idle_close "$name-h2" 9
  c2=$CLOSED
  idle_close "$name-h1" 8
  c1=$CLOSED
  R[$name.h1]=$(per_conn_kib $((m1 - m0)) "$o1") R[$name.h2]=$(per_conn_kib $((m2 - m1)) "$o2")
  R[$name.idle]="base ${m0} KiB, h1 +$((m1 - m0)) KiB over $o1 (failed $f1, closed while held ${c1:-?}), h2 +$((m2 - m1)) KiB over $o2 (failed $f2, closed while held ${c2:-?})"
  # The held connections' teardown must not land in the handshake run's CPU time.
  sleep 2

  run_handshakes "$name" "$pid" "$port"
done

echo "cores: proxies $PROXY_CORES, load $LOAD_CORES, backend $BACKEND_CORES; handshakes: $THREADS threads for" \
  "${DURATION}s; idle: $IDLE_CONNS connections per set; memory: $MEM_KIND"
echo
printf "%-8s %12s %8s %12s %12s %12s\n" proxy "handshakes/s" failed "cpu-us/hs" "KiB/idle h1" "KiB/idle h2"
for name in kavren nginx haproxy; do
  printf "%-8s %12s %8s %12s %12s %12s\n" $name "${R[$name.rate]}" "${R[$name.failed]}" "${R[$name.cpu]}" \
    "${R[$name.h1]}" "${R[$name.h2]}"
done
echo
printf "%-14s %12s %12s %12s %12s\n" "kavren ratio" "handshakes/s" "cpu-us/hs" "KiB/idle h1" "KiB/idle h2"
for peer in nginx haproxy; do
  printf "%-14s %12s %12s %12s %12s\n" "to $peer" "$(ratio "${R[kavren.rate]}" "${R[$peer.rate]}")" \
    "$(ratio "${R[kavren.cpu]}" "${R[$peer.cpu]}")" "$(ratio "${R[kavren.h1]}" "${R[$peer.h1]}")" \
    "$(ratio "${R[kavren.h2]}" "${R[$peer.h2]}")"
done
echo
for name in kavren nginx haproxy; do
  echo "$name: TLS ${R[$name.tls]}; idle: ${R[$name.idle]}"
  if [ -n "${R[$name.why]}" ]; then echo "$name: first failures: ${R[$name.why]}"; fi
done
echo "cpu-us/hs: user + system microseconds of the proxy's process tree per completed connection (handshake and"
echo "one proxied request); KiB/idle: memory growth over the connections held open after one request each"
