#!/usr/bin/env bash
# Sets up a fresh machine, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake -S . -B build-asan -DPROJECT_SANITIZE=ON -DPROJECT_BENCH=OFF
cmake --build build-asan -j"$(nproc)"
# the browser test's DevTools client, exactly as package-lock.json pins it
(cd tests/journey && npm ci --no-audit --no-fund)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-asan
ctest --output-on-failure -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))"
