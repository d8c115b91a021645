#!/usr/bin/env bash
# What one proxied HTTP/1.1 request costs the node in system calls and heap allocations, beside nginx and
# HAProxy's system calls. Same setup as bench/proxy.sh (HTTPS keep-alive from wrk -c64 at full speed, one
# plain-HTTP nginx backend on loopback, proxies pinned to the same two cores). While the load runs, the
# syscalls are counted over a window with perf's syscall tracepoints (strace -c if perf cannot count them) and
# the node's allocation calls over a second window with bench/alloc_count.c preloaded; each count is divided
# by the requests the backend served in that window. The shim is loaded in the node for the whole run.
#
#   bench/percall.sh [seconds-per-window]   (default 4)
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
NAME=percall
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
WINDOW=${1:-4}
TOP=${TOP:-8}

bench_build
cc -O2 -Wall -shared -fPIC -o "$WORK/alloc_count.so" "$SRC/bench/alloc_count.c"

# perf counts each thread's syscalls in the kernel without stopping it; strace stops the thread on every call,
# which distorts the batching being measured, so it is only the fallback.
if perf stat -x, -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then COUNTER=perf; else COUNTER=strace; fi
# perf opens one counter per tracepoint and thread.
ulimit -n 65536 2>/dev/null || true

BPORT=$(free_port) NPORT=$(free_port) HPORT=$(free_port)
start_backend 127.0.0.1 "$BPORT"

# HTTP/1.1 only, as the load is.
start_nginx_proxy "$WORK/nginx" "$NPORT" 128
NGINX_PID=$PROXY_PID
start_haproxy_proxy "$WORK/haproxy" "$HPORT" http/1.1
HAPROXY_PID=$PROXY_PID

ALLOC_OUT=$WORK/allocs.out
start_node 127.0.0.1 "$BPORT" env LD_PRELOAD="$WORK/alloc_count.so" ALLOC_COUNT_OUT="$ALLOC_OUT"
for name_port in "kavren:$KPORT" "nginx:$NPORT" "haproxy:$HPORT"; do wait_ready "${name_port%%:*}" "${name_port##*:}"; done

backend_requests() { backend_counters | awk '{print $2}'; }

# Requests the backend served, counted from inside the measuring tool's own timed command so that the window
# is exactly the one its counters were on for (perf takes seconds to attach to every tracepoint of every
# thread). Writes "<before> <after>" to $1; the status request itself counts as one.
WINDOW_CMD='c() { curl -s --max-time 5 "$1" | awk "NR==3 {printf \"%s \", \$3}"; }; c "$0" >"$1"; sleep "$2"; c "$0" >>"$1"'
window_requests() { awk '{print $2 - $1 - 1}' "$1"; }

# Syscalls of a process tree over $WINDOW seconds: "<requests> <total> <name>=<count> ..." (the $TOP most
# frequent).
count_syscalls() {  # $1 pid
  local pids out=$WORK/syscalls.$1 win=$WORK/window.$1
  pids=$(tree_pids "$1" | paste -sd,)
  if [ $COUNTER = perf ]; then
    perf stat -x, -o "$out" -e raw_syscalls:sys_enter -e 'syscalls:sys_enter_*' -p "$pids" \
      -- bash -c "$WINDOW_CMD" "$BACKEND_STATUS_URL" "$win" "$WINDOW" >/dev/null 2>&1
    awk -F, -v top="$TOP" -v req="$(window_requests "$win")" '
      $3 == "raw_syscalls:sys_enter" {total=$1}
      $3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ && $1 > 0 {sub("syscalls:sys_enter_", "", $3); c[$3]=$1}
      END {
        line=req " " total+0
        for (k=0; k<top; k++) { best=""; for (n in c) if (best == "" || c[n] > c[best]) best=n
                                if (best == "") break; line=line " " best "=" c[best]; delete c[best] }
        print line
      }' "$out"
  else
    local args=() spid
    for p in ${pids//,/ }; do args+=(-p "$p"); done
    strace -c -f -o "$out" "${args[@]}" >/dev/null 2>&1 &
    spid=$!
    sleep 1
    bash -c "$WINDOW_CMD" "$BACKEND_STATUS_URL" "$win" "$WINDOW"
    kill -INT "$spid" 2>/dev/null || true
    wait "$spid" || true
    awk -v top="$TOP" -v req="$(window_requests "$win")" '
      $NF == "total" {total=$(NF-2)}
      $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {c[$NF]=($(NF-2) ~ /^[0-9]+$/ ? $(NF-2) : $(NF-1))}
      END {
        line=req " " total+0
        for (k=0; k<top; k++) { best=""; for (n in c) if (best == "" || c[n]+0 > c[best]+0) best=n
                                if (best == "") break; line=line " " best "=" c[best]; delete c[best] }
        print line
      }' "$out"
  fi
}

# Allocation calls of the node so far: the last line its shim wrote after a signal.
node_allocs() {
  local before
  before=$(grep -c "^pid=$KPID " "$ALLOC_OUT" 2>/dev/null || true)
  kill -s RTMAX-3 "$KPID"
  for _ in $(seq 50); do
    [ "$(grep -c "^pid=$KPID " "$ALLOC_OUT" 2>/dev/null || true)" -gt "$before" ] && break
    sleep 0.02
  done
  grep "^pid=$KPID " "$ALLOC_OUT" | tail -n 1 | sed 's/.* allocs=\([0-9]*\) frees=\([0-9]*\) bytes=\([0-9]*\)/\1 \2 \3/'
}

declare -A R
declare -A PORT=([kavren]=$KPORT [nginx]=$NPORT [haproxy]=$HPORT)
for name_pid in "kavren:$KPID" "nginx:$NGINX_PID" "haproxy:$HAPROXY_PID"; do
  name=${name_pid%%:*} pid=${name_pid##*:} port=${PORT[${name_pid%%:*}]}
  # One wrk run spans the windows (the first 2 s let every connection and pool settle); it is stopped once
  # they are done, its duration is only an upper bound.
  taskset -c "$LOAD_CORES" wrk -t2 -c64 -d"$((2 * WINDOW + 60))s" -H "Host: $HOST" "https://127.0.0.1:$port/" \
    >"$WORK/wrk-$name.out" &
  wpid=$!
  PIDS+=("$wpid")
  sleep 2
  read -r n total top <<<"$(count_syscalls "$pid")"
  R[$name.req]=$n R[$name.sys]=$(per_request "$total" "$n") R[$name.top]=$top
  R[$name.rps]=$(awk -v n="$n" -v w="$WINDOW" 'BEGIN {printf "%.0f", n/w}')
  if [ "$name" = kavren ]; then
    r0=$(backend_requests)
    read -r a0 f0 b0 <<<"$(node_allocs)"
    sleep "$WINDOW"
    read -r a1 f1 b1 <<<"$(node_allocs)"
    r1=$(backend_requests)
    n=$((r1 - r0 - 1))
    R[alloc.req]=$n R[alloc]=$(per_request $((a1 - a0)) $n) R[free]=$(per_request $((f1 - f0)) $n)
    R[alloc.bytes]=$(per_request $((b1 - b0)) $n)
  fi
  kill "$wpid" 2>/dev/null || true
  wait "$wpid" 2>/dev/null || true
done

echo "HTTP/1.1 over TLS, wrk -c64 keep-alive; proxies on cores $PROXY_CORES; windows of ${WINDOW}s; counter: $COUNTER"
echo
printf "%-8s %17s %9s %7s   %s\n" proxy "syscalls/request" requests "req/s" "most frequent per request"
for name in kavren nginx haproxy; do
  per=""
  for kv in ${R[$name.top]}; do per+=" ${kv%%=*}=$(per_request "${kv##*=}" "${R[$name.req]}")"; done
  printf "%-8s %17s %9s %7s  %s\n" $name "${R[$name.sys]}" "${R[$name.req]}" "${R[$name.rps]}" "$per"
done
echo
printf "%-8s %20s %14s %15s %9s\n" proxy "allocations/request" "frees/request" "bytes/request" requests
printf "%-8s %20s %14s %15s %9s\n" kavren "${R[alloc]}" "${R[free]}" "${R[alloc.bytes]}" "${R[alloc.req]}"
echo
echo "allocations: malloc, calloc, realloc and the aligned forms (operator new comes through malloc)"
