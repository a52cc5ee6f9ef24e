#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time on a
# copy of its seed corpus.  Usage: scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
secs=${1:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQS_BUILD_FUZZ=ON -DQS_SANITIZE=address -DQS_BUILD_BENCH=OFF >/dev/null
targets=$(cut -d'|' -f1 build-fuzz/fuzzers.txt | tr '\n' ' ')
if [ -z "${targets// /}" ]; then echo "no fuzz targets"; exit 0; fi
# shellcheck disable=SC2086
cmake --build build-fuzz -j"$(nproc)" --target $targets
status=0
while IFS='|' read -r name corpus; do
  [ -n "$name" ] || continue
  exe=$(find build-fuzz -type f -name "$name" -perm -u+x | head -n1)
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzzing $name for ${secs}s"
  if ! "$exe" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzz target $name failed:"; tail -n 60 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done < build-fuzz/fuzzers.txt
exit $status
