#!/usr/bin/env bash
# Builds and runs the benchmark programs in build-bench (optimised).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$root/build-bench" bench
"$root/build-bench/bench/tree_read_bench"
"$root/build-bench/bench/tree_read_sizes_4096"
"$root/build-bench/bench/tree_read_sizes_16384"
"$root/build-bench/bench/txn_cost_bench_0"
"$root/build-bench/bench/txn_cost_bench_512"
"$root/build-bench/bench/table_bench"
"$root/build-bench/bench/readers_bench_pthread"
"$root/build-bench/bench/readers_bench_mtx"
"$root/build-bench/bench/query_bench"
"$root/build-bench/bench/union_bench"
"$root/build-bench/bench/join_bench"
"$root/build-bench/bench/write_query_bench"
"$root/build-bench/bench/fit_bench_bench"
"$root/build-bench/bench/fit_bench_shop"
