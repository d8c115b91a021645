# shellcheck shell=bash
# Sourced by the benchmarks (proxy.sh, percall.sh, conns.sh, timewait.sh, waf_quality.sh): the Release build,
# certificates, the nginx backend, nginx and HAProxy as the node's peers, the fake coordinator and the node,
# wrk's figures, and CPU time of a process tree.
# The caller sets SRC and NAME (work-dir tag) before sourcing; it gets WORK, PIDS (killed on exit), CERT, KEY.
# A caller that needs more on exit defines bench_extra_cleanup.

BUILD=$SRC/build-bench
HOST=bench.local
PROXY_CORES=${PROXY_CORES:-0,1}
BACKEND_CORES=${BACKEND_CORES:-2,3}
LOAD_CORES=${LOAD_CORES:-4-7}
WORK=$(mktemp -d "/tmp/kavren-bench-$NAME.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if declare -F bench_extra_cleanup >/dev/null; then bench_extra_cleanup; fi
  [ -n "${KEEP_WORK:-}" ] && { echo "work dir kept: $WORK" >&2; return; }
  rm -rf "$WORK"
}
trap cleanup EXIT
# Without this a Ctrl-C or kill runs the EXIT trap only after the current foreground wait, or not at all.
trap 'exit 130' INT TERM

die() { echo "$NAME: $*" >&2; exit 1; }

# The default warning flags, as every build has them; -U gives them back to a build directory configured
# with others. The flags match bench/http_server.sh so both share the build.
bench_build_targets() {  # $@: ninja targets
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVREN_SANITIZE=OFF -DKAVREN_TESTS=ON \
    -UKAVREN_WERROR -UCMAKE_CXX_FLAGS >/dev/null
  ninja -C "$BUILD" -j3 "$@" >"$WORK/build.log" 2>&1 || { tail -20 "$WORK/build.log"; exit 1; }
}
bench_build() {
  bench_build_targets kavren-ingress
  python3 "$SRC/tests/support/certs.py" "$WORK" "$HOST" localhost 127.0.0.1 >/dev/null
  CERT=$WORK/cert.pem KEY=$WORK/key.pem
  # nginx workers run unprivileged and must reach files through the private work directory.
  chmod 711 "$WORK"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A taskset CPU list ("6,7", "4-7") as nginx's CPU mask (its rightmost digit is CPU 0).
cpu_mask() {
  local part c lo hi max=0 mask="" parts
  local -A on=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    lo=${part%-*} hi=${part#*-}
    for ((c = lo; c <= hi; c++)); do on[$c]=1; ((c > max)) && max=$c; done
  done
  for ((c = max; c >= 0; c--)); do mask+=${on[$c]:-0}; done
  echo "$mask"
}

# $1: directory for pid, logs and temp files; $2: the CPUs nginx is started on (a taskset list). nginx's
# `auto` binding counts every CPU of the machine, not the ones its process may use: without the mask its two
# workers would sit on CPUs 0 and 1 whatever the taskset said.
nginx_common() {
  cat <<CONF
worker_processes 2;
worker_cpu_affinity auto $(cpu_mask "$2");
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

# The backend: plain-HTTP nginx, `return 200 "ok"`, /big from $WORK/www, /_status for its counters.
# $1 listen address, $2 port, further words: a command prefix (e.g. `ip netns exec NS`). Sets BACKEND_PID and
# BACKEND_ADDR (address:port, what the peers proxy to). BACKEND_H2C_PORT, when set, is a second port of the
# same server that speaks cleartext HTTP/2 (prior knowledge only).
start_backend() {
  local addr=$1 port=$2 h2c=""
  shift 2
  [ -n "${BACKEND_H2C_PORT:-}" ] && h2c="
    listen $addr:$BACKEND_H2C_PORT http2 backlog=4096;"
  mkdir -p "$WORK/backend"
  {
    nginx_common "$WORK/backend" "$BACKEND_CORES"
    cat <<CONF
http {
  access_log off;
  $(temp_paths "$WORK/backend")
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  sendfile on;
  server {
    listen $addr:$port backlog=4096;$h2c
    location = /big { root $WORK/www; default_type application/octet-stream; }
    location = /_status { stub_status; }
    location / { return 200 "ok\n"; }
  }
}
CONF
  } >"$WORK/backend/nginx.conf"
  "$@" taskset -c "$BACKEND_CORES" nginx -c "$WORK/backend/nginx.conf" -p "$WORK/backend" \
    2>"$WORK/backend/stderr" &
  BACKEND_PID=$!
  PIDS+=("$BACKEND_PID")
  BACKEND_ADDR=$addr:$port
  BACKEND_STATUS_URL=http://$addr:$port/_status
}

# The peers, proxying HTTPS on 127.0.0.1 to the backend (started first), pinned to PROXY_CORES like the node,
# access log in DIR/access.log. Each sets PROXY_PID, which also goes into PIDS. What the benchmarks set apart
# comes in further words, each added where its prefix says.

# nginx: $1 directory, $2 port, $3 idle keep-alive connections to the backend per worker. Further words:
# listen:WORD (after `ssl` on the listen line), http:LINE, server:LINE, location:LINE.
start_nginx_proxy() {
  local dir=$1 port=$2 keepalive=$3 opt listen="" http="" server="" location=""
  shift 3
  for opt in "$@"; do
    case $opt in
      listen:*) listen+=" ${opt#listen:}" ;;
      http:*) http+=$'\n'"  ${opt#http:}" ;;
      server:*) server+=$'\n'"    ${opt#server:}" ;;
      location:*) location+=$'\n'"      ${opt#location:}" ;;
      *) die "start_nginx_proxy: no such option: $opt" ;;
    esac
  done
  mkdir -p "$dir"
  {
    nginx_common "$dir" "$PROXY_CORES"
    cat <<CONF
http {
  access_log $dir/access.log;
  $(temp_paths "$dir")
  keepalive_requests 1000000;$http
  upstream backend { server $BACKEND_ADDR; keepalive $keepalive; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$port ssl$listen backlog=4096;
    ssl_certificate $CERT;
    ssl_certificate_key $KEY;$server
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;$location
    }
  }
}
CONF
  } >"$dir/nginx.conf"
  taskset -c "$PROXY_CORES" nginx -c "$dir/nginx.conf" -p "$dir" 2>"$dir/stderr" &
  PROXY_PID=$!
  PIDS+=("$PROXY_PID")
}

# HAProxy (two threads; `http-reuse always`, idle backend connections serve any client): $1 directory, $2 port,
# $3 ALPN list of the TLS bind. Further words: global:LINE, defaults:LINE, server:WORD (on the backend's
# server line).
start_haproxy_proxy() {
  local dir=$1 port=$2 alpn=$3 opt global="" defaults="" server=""
  shift 3
  for opt in "$@"; do
    case $opt in
      global:*) global+=$'\n'"  ${opt#global:}" ;;
      defaults:*) defaults+=$'\n'"  ${opt#defaults:}" ;;
      server:*) server+=" ${opt#server:}" ;;
      *) die "start_haproxy_proxy: no such option: $opt" ;;
    esac
  done
  mkdir -p "$dir"
  # HAProxy takes the certificate and its key from one file.
  [ -f "$WORK/haproxy.pem" ] || cat "$CERT" "$KEY" >"$WORK/haproxy.pem"
  cat >"$dir/haproxy.cfg" <<CONF
global
  nbthread 2
  maxconn 8000
  log stdout format raw local0$global
defaults
  mode http
  log global
  option httplog
  timeout connect 5s
  timeout client 60s
  timeout server 60s$defaults
  http-reuse always
frontend fe
  bind 127.0.0.1:$port ssl crt $WORK/haproxy.pem alpn $alpn
  default_backend be
backend be
  server b1 $BACKEND_ADDR$server
CONF
  taskset -c "$PROXY_CORES" haproxy -db -f "$dir/haproxy.cfg" >"$dir/access.log" 2>"$dir/stderr" &
  PROXY_PID=$!
  PIDS+=("$PROXY_PID")
}

# "accepts requests" of the backend's stub_status; the status request itself counts as one request.
backend_counters() { curl -s --max-time 5 "$BACKEND_STATUS_URL" | awk 'NR==3 {print $1, $3}'; }

# The node with one route bench.local -> $1:$2, handed out by the fake coordinator (NODE_SERVICES, a JSON
# list of service records, replaces that route when set; NODE_ANSWERS, answer objects of fake_coordinator.py's
# routes file separated by commas, scripts other paths). Further words go before the binary (e.g.
# `env LD_PRELOAD=...`). NODE_DIR (default $WORK/node) holds its home and logs, NODE_PORT (default a free
# one) is its port. Sets KPID and KPORT.
start_node() {
  local target_ip=$1 target_port=$2 dir=${NODE_DIR:-$WORK/node}
  shift 2
  mkdir -p "$dir"
  local services=${NODE_SERVICES:-}
  [ -n "$services" ] || services=$(printf '[{"id": "b", "name": "b", "public_host": "%s", "target_ip": "%s",
    "target_port": %s, "type": "http", "protocol": "http"}]' "$HOST" "$target_ip" "$target_port")
  cat >"$WORK/routes.json" <<JSON
{"answers": [{"path": "/v1/ingress/config", "status": 200, "body": {
  "updated_at": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
  "services": $services}}${NODE_ANSWERS:+, $NODE_ANSWERS}]}
JSON
  taskset -c "$BACKEND_CORES" python3 "$SRC/tests/support/fake_coordinator.py" --port 0 \
    --routes "$WORK/routes.json" >"$dir/coord.out" 2>"$dir/coord.err" &
  PIDS+=($!)
  local cport
  for _ in $(seq 100); do grep -q '^READY' "$dir/coord.out" 2>/dev/null && break; sleep 0.1; done
  cport=$(awk '/^READY/ {print $2}' "$dir/coord.out")
  [ -n "$cport" ] || die "the fake coordinator did not start: $(cat "$dir/coord.err")"
  KPORT=${NODE_PORT:-$(free_port)}
  (cd "$dir" && exec env -u XDG_CONFIG_HOME HOME="$dir" \
    KAVREN_INGRESS_COORDINATOR_URL="http://127.0.0.1:$cport" KAVREN_INGRESS_INSECURE_HTTP=true \
    KAVREN_INGRESS_API_TOKEN=x KAVREN_INGRESS_TOKEN=bench-enrollment KAVREN_INGRESS_LISTEN="127.0.0.1:$KPORT" \
    KAVREN_INGRESS_TLS_CERT="$CERT" KAVREN_INGRESS_TLS_KEY="$KEY" \
    "$@" taskset -c "$PROXY_CORES" "$BUILD/kavren-ingress") >"$dir/stdout.log" 2>"$dir/stderr.log" &
  KPID=$!
  PIDS+=("$KPID")
}

# A proxy must answer 200 "ok" for bench.local before it is loaded (the node only once its first sync is in).
ready() {  # $1 port
  [ "$(curl -sk --max-time 2 --resolve "$HOST:$1:127.0.0.1" "https://$HOST:$1/" 2>/dev/null)" = "ok" ]
}
wait_ready() {  # $1 name, $2 port
  for _ in $(seq 150); do ready "$2" && return 0; sleep 0.1; done
  [[ "$1" == kavren* ]] && tail -n 20 "${NODE_DIR:-$WORK/node}/stdout.log" "${NODE_DIR:-$WORK/node}/stderr.log" >&2
  die "$1 does not proxy to the backend on port $2"
}

# A process and all its descendants (nginx: the master and its workers).
tree_pids() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree_pids "$p"; done
}
# utime + stime (fields 14 and 15 of /proc/<pid>/stat, every thread included) of a whole tree, in
# microseconds. The second field of stat is the command name in parentheses, which may hold spaces: the
# fields are counted from the last ")".
CLK_TCK=$(getconf CLK_TCK)
tree_cpu_us() {
  local p total=0 rest
  for p in $(tree_pids "$1"); do
    rest=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null) || continue
    # After ") " the state is field 3, so utime (14) and stime (15) are words 12 and 13.
    total=$((total + $(awk '{print $12 + $13}' <<<"$rest")))
  done
  echo $((total * 1000000 / CLK_TCK))
}
per_request() {  # $1 total, $2 requests: total/requests with one decimal, n/a without requests
  awk -v a="$1" -v n="$2" 'BEGIN { if (n+0 > 0) printf "%.1f", a/n; else print "n/a" }'
}

# wrk over HTTPS keep-alive: requests/s, p99 in ms, non-2xx + socket errors, requests completed.
# $1 port, $2 connections, $3 seconds; further words go to wrk (e.g. -s script.lua).
run_wrk() {
  local out port=$1 conns=$2 secs=$3
  shift 3
  out=$(taskset -c "$LOAD_CORES" wrk -t2 -c"$conns" -d"${secs}s" --latency "$@" -H "Host: $HOST" \
    "https://127.0.0.1:$port/")
  echo "$out" >>"$WORK/wrk.out"
  awk '
    /Requests\/sec:/ {rps=$2}
    $1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)}
               else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; p99=v}
    / requests in / {n=$1}
    /Non-2xx/ {bad+=$NF}
    /Socket errors/ {gsub(",",""); bad+=$4+$6+$8+$10}
    END {print rps, p99, bad+0, n+0}' <<<"$out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b+0 > 0 && a ~ /^[0-9.]+$/) printf "%.2f", a/b; else print "n/a" }'; }
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }  # $1 key, $2 key=value line

# One `tls_conns handshake` run ($WORK/tls_conns, THREADS threads for DURATION seconds) against a proxy: $1 its
# name, $2 the pid of its process tree, $3 its port. Fills R[$1.rate] (handshakes/s), R[$1.failed],
# R[$1.cpu] (the tree's CPU microseconds per completed connection), R[$1.tls] and R[$1.why] (first failures).
declare -A R
run_handshakes() {
  local name=$1 pid=$2 port=$3 cpu0 cpu1 out n
  cpu0=$(tree_cpu_us "$pid")
  out=$(taskset -c "$LOAD_CORES" "$WORK/tls_conns" handshake 127.0.0.1 "$port" "$HOST" "$THREADS" "$DURATION" \
    2>"$WORK/handshake-$name.err")
  cpu1=$(tree_cpu_us "$pid")
  echo "$name: $out" >>"$WORK/handshake.out"
  n=$(field completed "$out")
  R[$name.rate]=$(field per_second "$out") R[$name.failed]=$(field failed "$out")
  R[$name.cpu]=$(per_request $((cpu1 - cpu0)) "$n")
  R[$name.tls]="$(field protocol "$out") $(field cipher "$out") $(field group "$out")"
  R[$name.why]=$(paste -sd';' "$WORK/handshake-$name.err")
}
