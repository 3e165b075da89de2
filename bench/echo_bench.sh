#!/usr/bin/env bash
# Builds the release tree and runs the loopback echo benchmark of the network framework against a
# plain asio echo server. Extra arguments go to the benchmark (for example --seconds 5).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZANDREL_BENCH_BUILD:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target net_echo_bench -j2 >/dev/null
exec "$build/bench/net_echo_bench" "$@"
