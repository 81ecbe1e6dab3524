#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the tests.
#   scripts/test.sh              release build with debug info, all tests
#   scripts/test.sh --sanitize   the same with address and undefined-behaviour sanitizers, then the fuzz targets
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
sanitize=OFF
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  sanitize=ON
fi

bash scripts/install-deps.sh ${1:-}
# The changed lines' formatting needs no build, so its faults show at once (ctest runs it again).
python3 scripts/check_format.py || [ $? -eq 77 ]

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B "$build_dir" -G Ninja -DMORVET_SANITIZE="$sanitize" -DMORVET_BENCH=ON >/dev/null
cmake --build "$build_dir" -j "$jobs"
cd "$build_dir"
# Most tests wait on children, sockets and deadlines (they take a third of their time in CPU), so twice as
# many run at once as there are cores; a test that starts a browser counts twice.
ctest --output-on-failure -j "$((jobs * 2))" --timeout 600

# The asynchronous subsystems once more, each binary in one process and in a shuffled order: a test
# that finds what an earlier one left, or that races an event, fails here and replays with the seed.
seed="${MORVET_SHUFFLE_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}"
echo "shuffled run of the asynchronous subsystems, seed $seed (replay: build/test_<name> --gtest_shuffle --gtest_random_seed=$seed)"
async=(voice remote_im mirror acp session_manager)
shuffled=("${async[@]}" commands shell)
# The tests of these subsystems that drive the commands or the shell live in those programs: the suites of
# their folders there (and of the terminal, whose shell runs in the commands' program) join, read from the
# test files so that a new suite joins by where it is written.
async_suites() {
  local dir=$1 files=() n
  for n in "${async[@]}" terminal; do
    [ -d "../tests/$dir/$n" ] && files+=("../tests/$dir/$n")
    [ -f "../tests/$dir/${n}_test.cpp" ] && files+=("../tests/$dir/${n}_test.cpp")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  grep -rhoE '^TEST(_F|_P)?\(\s*[A-Za-z0-9_]+' --include='*.cpp' "${files[@]}" | sed -E 's/^TEST(_F|_P)?\(\s*//' |
    sort -u | sed -E 's/.*/&.*:*\/&.*/' | paste -sd: -
}
declare -A only=([commands]="$(async_suites commands)" [shell]="$(async_suites shell)")
pids=()
for t in "${shuffled[@]}"; do
  ./"test_$t" --gtest_shuffle --gtest_random_seed="$seed" ${only[$t]:+--gtest_filter="${only[$t]}"} \
    >"shuffled_$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!shuffled[@]}"; do
  if ! wait "${pids[$i]}"; then
    failed=1
    t=${shuffled[$i]}
    echo "test_$t failed in the shuffled run (seed $seed${only[$t]:+, --gtest_filter=${only[$t]}}):"
    grep -E '^\[  FAILED  \]|Failure$' -A6 "shuffled_${shuffled[$i]}.log" | head -80
  fi
done
# The sanitizer build's fuzz targets, each for a bounded time from its checked-in seeds, all at once: a
# crash, a sanitizer report or an input taking over 10 s fails the run (the input is kept in fuzz-artifacts/).
if [ "$sanitize" = ON ]; then
  targets=$(tr ';' ' ' <fuzz_targets.txt 2>/dev/null || true)
  if [ -z "$targets" ]; then
    echo "no fuzz target was built: libFuzzer's runtime (libclang-rt-14-dev) is missing"
    failed=1
  fi
  rm -rf fuzz-corpus fuzz-artifacts
  mkdir -p fuzz-artifacts
  fuzz_pids=()
  fuzz_names=()
  for t in $targets; do
    name=${t#fuzz_}
    mkdir -p "fuzz-corpus/$name"
    ./"$t" -use_value_profile=1 -max_total_time="${MORVET_FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="fuzz-artifacts/$name-" "fuzz-corpus/$name" "../fuzz/seeds/$name" \
      >"fuzz_$name.log" 2>&1 &
    fuzz_pids+=($!)
    fuzz_names+=("$name")
  done
  for i in "${!fuzz_pids[@]}"; do
    if ! wait "${fuzz_pids[$i]}"; then
      failed=1
      echo "fuzz target ${fuzz_names[$i]} failed (build-asan/fuzz_${fuzz_names[$i]}.log, input in build-asan/fuzz-artifacts):"
      grep -E "ERROR|SUMMARY|runtime error|Test unit written" "fuzz_${fuzz_names[$i]}.log" | head -20 || true
    else
      echo "fuzz target ${fuzz_names[$i]}: $(grep -oE 'stat::number_of_executed_units: [0-9]+' "fuzz_${fuzz_names[$i]}.log" | grep -oE '[0-9]+$') inputs, no fault"
    fi
  done
fi
exit "$failed"
