#!/usr/bin/env bash
# Whole mesh dials per second (QUIC alone; QUIC plus one stream round trip, the least a first exchange costs;
# QUIC + the hybrid key confirmation, with the confirmation's own time per dial as hybrid_ms) and one 1 GiB
# stream, against tests/support/mesh_fake on loopback.
# The bench and the fake (its child) share PROXY_CORES; run it twice to see the noise.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$SRC/build-bench
PROXY_CORES=${PROXY_CORES:-0,1}
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVREN_SANITIZE=OFF -DKAVREN_TESTS=ON \
  -DKAVREN_BENCH=ON -UKAVREN_WERROR -UCMAKE_CXX_FLAGS >/dev/null
ninja -C "$BUILD" -j3 bench_meshdial mesh_fake >/dev/null
exec taskset -c "$PROXY_CORES" "$BUILD/bench/bench_meshdial" "$@"
