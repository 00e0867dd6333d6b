#!/usr/bin/env bash
# Builds the benchmarks (release, into build-bench/) and runs them: all of
# them, or those named (platform, login, sweep, ate, line, redirect, mesh, nft). Each
# measures and prints; none passes or fails on a figure (the mesh benchmark
# fails when its nodes never agree; .ci/run runs it short). Needs root
# (private network namespaces for the system's fixed ports) and a machine set
# up by scripts/bootstrap.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPROJECT_SANITIZE=OFF -DPROJECT_TESTS=ON \
  -DPROJECT_BENCH=ON -DPROJECT_TEST_SKIP= >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null

which=("$@")
[ ${#which[@]} -gt 0 ] || which=(platform login sweep ate line redirect mesh nft)
for b in "${which[@]}"; do
  echo "== $b"
  case "$b" in
    platform) build-bench/bin/bench_platform ;;
    login)    build-bench/bin/bench_login ;;
    sweep)    build-bench/bin/bench_sweep ;;
    ate)      build-bench/bin/ate_bench ;;
    line)     build-bench/bin/ate_line_bench ;;
    redirect) bash bench/redirect/run.sh build-bench/bin/rdserver ;;
    mesh)     build-bench/bin/bench_mesh ;;
    nft)      build-bench/bin/bench_nft ;;
    *) echo "unknown benchmark: $b (platform, login, sweep, ate, line, redirect, mesh, nft)"; exit 2 ;;
  esac
done
