#!/usr/bin/env bash
# Fuzz smoke run: builds the fuzz targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time over a copy of
# its seed corpus in fuzz/corpus/<name>/, so the repository's corpus does not
# grow. Prints each target's executions; fails on any finding.
#   FUZZ_SECONDS  time per target (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-30}"
cmake --preset fuzz
cmake --build --preset fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failed=0
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  name="${name#fuzz_}"
  corpus="$work/corpus/$name"
  mkdir -p "$corpus" "$work/artifacts/$name"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$corpus/"; fi
  log="$work/$name.log"
  # Absolute paths: some targets work in a directory of their own.
  if "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$work/artifacts/$name/" "$corpus" >"$log" 2>&1; then
    runs="$(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1)"
    echo "fuzz_$name: ${runs:-no final line}, no finding"
    [ -n "$runs" ] || failed=1
  else
    echo "fuzz_$name: FINDING (exit status $?); the end of its log:"
    tail -n 60 "$log"
    # The input that found it stays for reproducing: build/fuzz/fuzz/fuzz_NAME FILE
    mkdir -p build/fuzz/findings
    cp "$work/artifacts/$name"/* build/fuzz/findings/ 2>/dev/null || true
    failed=1
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzz smoke run: FAILED"
  exit 1
fi
echo "fuzz smoke run: every target ran ${seconds}s with no finding"
