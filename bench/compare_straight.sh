#!/usr/bin/env bash
# Whole runs with a suspend file (the resumable engine) against the straight loop, in
# one sitting: times, the ratio, and a check that both wrote the same digits.
# Usage: bench/compare_straight.sh [DIGITS...]   (default: 100000 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDIGIT_CHURN_BENCH=ON -DDIGIT_CHURN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Standard input from /dev/null: with -r, a q arriving on it would suspend the run.
seconds() { local s; s=$(date +%s.%N); "$@" </dev/null >/dev/null 2>&1; echo "$(date +%s.%N) - $s" | bc; }
printf '%-10s %-6s %12s %12s %8s\n' digits cpus "straight s" "engine s" ratio
for d in "${@:-100000 1000000}"; do
  for d1 in $d; do
    fast=$(seconds "$build/digit_churn" -d "$d1" -r "$tmp/run.sav" -f raw -e no -o "$tmp/fast.txt")
    slow=$(seconds "$build/bench/straight_run" "$d1" "$tmp/slow.txt")
    cmp -s "$tmp/fast.txt" "$tmp/slow.txt" || { echo "digits differ at $d1" >&2; exit 1; }
    printf '%-10s %-6s %12.3f %12.3f %8.1f\n' "$d1" "$(nproc)" "$slow" "$fast" "$(echo "$slow / $fast" | bc -l)"
  done
done
