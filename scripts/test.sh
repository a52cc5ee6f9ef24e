#!/usr/bin/env bash
# Builds and runs every test: the checked build (with the no-threads and optimised variants),
# a compile of the release build that scripts/run.sh uses, the whole suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded tests under ThreadSanitizer
# (with the server's end-to-end and flow tests, each server with several writer threads).
# Usage: scripts/test.sh [quick]   (quick: checked build only)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
mode=${1:-all}
# A compiler cache, where one is installed, makes the four builds and repeated runs cheaper.
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

run_suite() {  # <build dir> <ctest args...>
  local dir=$1; shift
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600 "$@"
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j"$jobs"
run_suite build

if [ "$mode" != quick ]; then
  # The optimised build that scripts/build.sh and scripts/run.sh make: it must compile with
  # warnings as errors too (the optimiser finds warnings the other builds do not).
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PWD/install" "${launcher[@]}" >/dev/null
  cmake --build build-release -j"$jobs"

  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQS_SANITIZE=address -DQS_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite build-asan

  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQS_SANITIZE=thread -DQS_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build build-tsan -j"$jobs"
  TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan -L threads --no-tests=ignore
  # The server's end-to-end, publish/subscribe and flow tests again, every server with three
  # writer and three reader threads (the label above holds only the tests named for threads).
  # Those bound by a short hold or delivery limit stay out: ThreadSanitizer makes every process
  # several times slower.
  SRVTEST_WRITER_THREADS=3 SRVTEST_READER_THREADS=3 TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan -LE threads \
    -R '^(Shapes/)?(SrvGmdE2eTest|SrvGroupGmdE2eTest|SrvFlowTest|SrvPubSubTest)\.' -E 'NeverReads|MixedPriorities'
fi
echo "all test suites passed"
