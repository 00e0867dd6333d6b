#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, build-fuzz/) and runs each for SECONDS
# (default 60), all at once, one core each. Every target first replays what
# it has (its working corpus, its seeds in fuzz/corpus/<target> and the
# inputs of fixed crashes in fuzz/regressions/<target>), then fuzzes.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (no TARGET: every target)
#
# New corpus entries are kept in build-fuzz/corpus/<target> for the next run
# (compacted after each run to those that add coverage).
# With FUZZ_SEEDS=1 those that add coverage are merged into fuzz/corpus/ too,
# to be committed. Prints per target the executions per second, the coverage
# and any crash with the command that reproduces it; exits 1 when a target
# crashed (or could not run). docs/fuzzing.md has the details.
#
# Environment: FUZZ_JOBS (targets run at once, default: all),
# FUZZ_BUILD_JOBS (build parallelism, default: nproc), FUZZ_SEEDS.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

mapfile -t all < <(sed -n 's/^fuzz_target(\([a-z0-9_]*\).*/\1/p' fuzz/targets.cmake)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  if ! printf '%s\n' "${all[@]}" | grep -qx "$t"; then
    echo "fuzz.sh: no target '$t' (targets: ${all[*]})" >&2
    exit 2
  fi
done

build=build-fuzz
echo "== building ${targets[*]} in $build"
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DPROJECT_FUZZ=ON -DPROJECT_TESTS=OFF \
  -DPROJECT_BENCH=OFF >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-$(nproc)}" \
  --target "${targets[@]/#/fuzz_}" >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }

# Scratch roots of the targets: memory when there is some (the settings
# stores sync every write), one folder per run, removed at the end.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d /dev/shm/fuzz-run-XXXXXX)
else
  mkdir -p "$build/tmp"
  scratch=$(mktemp -d "$build/tmp/run-XXXXXX")
fi
trap 'rm -rf "$scratch"' EXIT

run_one() {
  local t=$1 dict=fuzz/dict/$1.dict rc=0
  mkdir -p "$build/corpus/$t" "$build/crashes/$t" "$scratch/$t"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3
              -print_final_stats=1 -artifact_prefix="$build/crashes/$t/")
  [ -f "$dict" ] && args+=(-dict="$dict")
  local inputs=("$build/corpus/$t" fuzz/corpus/$t)
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  ls "$build/corpus/$t" | wc -l >"$scratch/$t.before"
  TMPDIR="$scratch/$t" "$build/fuzz/fuzz_$t" "${args[@]}" "${inputs[@]}" \
    >"$build/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$scratch/$t.rc"
  ls "$build/corpus/$t" | wc -l >"$scratch/$t.after"
  # libFuzzer keeps every input it ever added; keep only those that still add
  # coverage, so that the next run starts from a small corpus.
  if [ "$rc" = 0 ]; then
    local compact=$build/corpus/.$t.compact
    rm -rf "$compact"
    mkdir -p "$compact"
    if TMPDIR="$scratch/$t" "$build/fuzz/fuzz_$t" -merge=1 -close_fd_mask=3 "$compact" \
        "$build/corpus/$t" >"$build/logs/$t.compact.log" 2>&1; then
      rm -rf "$build/corpus/$t"
      mv "$compact" "$build/corpus/$t"
    else
      rm -rf "$compact"
    fi
  fi
}

mkdir -p "$build/logs"
find "$build/crashes" -type f -delete 2>/dev/null || true
jobs_max=${FUZZ_JOBS:-${#targets[@]}}
echo "== fuzzing ${#targets[@]} target(s) for ${seconds} s, $jobs_max at a time"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do sleep 1; done
  run_one "$t" &
done
wait

status=0
printf '\n%-14s %10s %22s %9s %8s %6s  %s\n' target execs/s "cov (edges)" features corpus new result
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  rc=$(cat "$scratch/$t.rc" 2>/dev/null || echo 1)
  total=$(sed -n 's/.*(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | head -1)
  last=$(grep -E '^#[0-9]+.*(DONE|NEW|REDUCE|pulse|INITED)' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  eps=$(sed -n 's/^stat::average_exec_per_sec: *\([0-9]*\)/\1/p' "$log")
  [ -n "$eps" ] || eps=$(sed -n 's/.* exec\/s: \([0-9]*\).*/\1/p' <<<"$last")
  files=$(ls "$build/corpus/$t" | wc -l)
  new=$(($(cat "$scratch/$t.after" 2>/dev/null || echo "$files") - $(cat "$scratch/$t.before")))
  covtext="-"
  if [ -n "$cov" ] && [ -n "$total" ] && [ "$total" -gt 0 ]; then
    covtext="$cov/$total ($(awk -v c="$cov" -v n="$total" 'BEGIN{printf "%.1f", 100*c/n}')%)"
  fi
  artifacts=$(find "$build/crashes/$t" -type f ! -name 'slow-unit-*' | sort)
  result=ok
  if [ -n "$artifacts" ] || [ "$rc" != 0 ]; then
    result=CRASH
    status=1
  fi
  printf '%-14s %10s %22s %9s %8s %6s  %s\n' "$t" "${eps:--}" "$covtext" "${ft:--}" \
    "$files" "+$new" "$result"
done

for t in "${targets[@]}"; do
  artifacts=$(find "$build/crashes/$t" -type f ! -name 'slow-unit-*' | sort)
  rc=$(cat "$scratch/$t.rc" 2>/dev/null || echo 1)
  [ -n "$artifacts" ] || [ "$rc" != 0 ] || continue
  echo
  echo "== $t: exit status $rc; log $build/logs/$t.log"
  grep -E 'check failed|ERROR: |SUMMARY: |^    #[0-9] ' "$build/logs/$t.log" | head -20 || true
  for a in $artifacts; do
    echo "reproduce: $build/fuzz/fuzz_$t $a"
    echo "keep it:   cp $a fuzz/regressions/$t/<what-it-shows>"
  done
done

if [ "${FUZZ_SEEDS:-0}" = 1 ]; then
  for t in "${targets[@]}"; do
    before=$(ls fuzz/corpus/$t | wc -l)
    TMPDIR="$scratch/$t" "$build/fuzz/fuzz_$t" -merge=1 -close_fd_mask=3 "fuzz/corpus/$t" \
      "$build/corpus/$t" >"$build/logs/$t.merge.log" 2>&1 || true
    echo "$t: $(($(ls fuzz/corpus/$t | wc -l) - before)) input(s) merged into fuzz/corpus/$t"
  done
fi
exit $status
