#!/usr/bin/env bash
# What the WAF costs a proxied request: the real node through its whole front-door chain with the WAF on (the
# full built-in rule table, pressure scoring, per-host policy) against the same node with the WAF off for the
# load's clients (KAVREN_IP_ALLOWLIST holding 127.0.0.0/8: the global allowlist skips the WAF entirely) and
# nginx as a plain proxy, all pinned to the same cores and proxying HTTPS to one plain-HTTP nginx backend
# (`return 200 "ok"`). The load is a browser-like GET (the headers a desktop browser sends) over keep-alive
# with wrk. Prints requests/s, p99, errors and the proxy tree's CPU microseconds per request, with the ratios
# of the WAF-on node to the WAF-off node and to nginx; then the engine alone (bench_waf_engine): CPU time of
# one inspection of that GET and of a 1 MiB JSON body. Release build in build-bench.
#
#   bench/waf_overhead.sh [seconds-per-run]   (default 10)
#
# The load comes from 127.0.0.1, which the WAF treats as the node's own caller: abuse-pressure scoring and the
# per-host rate and anomaly controls skip it (one client at thousands of requests a second would otherwise be
# throttled, as it should be on the public side). The body capture, decoding and the whole rule table run for
# it as for any client, and they are the WAF's cost per request. Non-2xx answers count as errors.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
NAME=waf_overhead
# shellcheck source=bench/common.sh
. "$SRC/bench/common.sh"
DURATION=${1:-10}

command -v wrk >/dev/null || die "wrk is missing (scripts/bootstrap installs it)"
# The engine figure is a bench/ program: the build-bench tree keeps KAVREN_BENCH once it is set.
mkdir -p "$BUILD"
cmake -S "$SRC" -B "$BUILD" -G Ninja -DKAVREN_BENCH=ON >/dev/null
bench_build_targets kavren-ingress bench_waf_engine
python3 "$SRC/tests/support/certs.py" "$WORK" "$HOST" localhost 127.0.0.1 >/dev/null
CERT=$WORK/cert.pem KEY=$WORK/key.pem
chmod 711 "$WORK"

BPORT=$(free_port)
start_backend 127.0.0.1 "$BPORT"

declare -A PID PORT
NPORT=$(free_port)
start_nginx_proxy "$WORK/nginx" "$NPORT" 128
PID[nginx]=$PROXY_PID PORT[nginx]=$NPORT

NODE_DIR=$WORK/waf-on start_node 127.0.0.1 "$BPORT"
PID[waf-on]=$KPID PORT[waf-on]=$KPORT
NODE_DIR=$WORK/waf-off start_node 127.0.0.1 "$BPORT" env KAVREN_IP_ALLOWLIST=127.0.0.0/8
PID[waf-off]=$KPID PORT[waf-off]=$KPORT
for name in waf-on waf-off nginx; do
  NODE_DIR=$WORK/$name wait_ready "$name" "${PORT[$name]}"
done
grep -q '"msg":"waf_enabled"' "$WORK/waf-on/stdout.log" || die "the node did not log waf_enabled"

# wrk with the headers of a desktop browser's navigation.
cat >"$WORK/browser.lua" <<'LUA'
wrk.method = "GET"
wrk.path = "/products/shoes/running?size=42&color=blue&sort=price_asc"
wrk.headers["User-Agent"] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"
wrk.headers["Accept"] = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"
wrk.headers["Accept-Language"] = "en-GB,en;q=0.9,de;q=0.8"
wrk.headers["Accept-Encoding"] = "gzip, deflate, br"
wrk.headers["Referer"] = "https://bench.local/products/shoes?page=2"
wrk.headers["Cookie"] = "session=8f14e45fceea167a5a36dedd4bea2543; cart=3; consent=analytics%3D0%26ads%3D0"
wrk.headers["Sec-Fetch-Dest"] = "document"
wrk.headers["Sec-Fetch-Mode"] = "navigate"
wrk.headers["Upgrade-Insecure-Requests"] = "1"
LUA

declare -A R
for name in waf-on waf-off nginx; do
  c0=$(tree_cpu_us "${PID[$name]}")
  read -r R[$name.rps] R[$name.p99] R[$name.bad] n <<<"$(run_wrk "${PORT[$name]}" 64 "$DURATION" -s "$WORK/browser.lua")"
  c1=$(tree_cpu_us "${PID[$name]}")
  R[$name.cpu]=$(per_request $((c1 - c0)) "$n")
done

echo "cores: proxies $PROXY_CORES, backend $BACKEND_CORES, load $LOAD_CORES; $DURATION s per run, wrk -t2 -c64"
printf "%-10s %10s %10s %8s %9s   %11s %11s %11s   %10s %10s\n" proxy "req/s" p99 errors cpu-us/r \
  "rps/waf-off" "p99/waf-off" "cpu/waf-off" "rps/nginx" "cpu/nginx"
for name in waf-on waf-off nginx; do
  rat=("" "" "" "" "")
  if [ "$name" != nginx ]; then
    if [ "$name" = waf-on ]; then
      rat[0]=$(ratio "${R[$name.rps]}" "${R[waf-off.rps]}") rat[1]=$(ratio "${R[$name.p99]}" "${R[waf-off.p99]}")
      rat[2]=$(ratio "${R[$name.cpu]}" "${R[waf-off.cpu]}")
    fi
    rat[3]=$(ratio "${R[$name.rps]}" "${R[nginx.rps]}") rat[4]=$(ratio "${R[$name.cpu]}" "${R[nginx.cpu]}")
  fi
  printf "%-10s %10s %8sms %8s %9s   %11s %11s %11s   %10s %10s\n" "$name" "${R[$name.rps]}" "${R[$name.p99]}" \
    "${R[$name.bad]}" "${R[$name.cpu]}" "${rat[@]}"
done
echo "waf-on: every request inspected (full rule table); waf-off: the load's address is in KAVREN_IP_ALLOWLIST"
echo "cpu-us/r: user + system microseconds of the proxy's process tree per completed request"
echo
echo "engine alone (built-in rules, one thread, median of rounds; CPU of the inspections only, as the middleware awaits them):"
taskset -c "${PROXY_CORES%%,*}" "$BUILD/bench/bench_waf_engine"
