#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the tests.
#   scripts/test.sh              release build with debug info, all tests
#   scripts/test.sh --sanitize   the same with address and undefined-behaviour sanitizers, then the fuzz targets
#   scripts/test.sh --thread     ThreadSanitizer: the concurrent subsystems' test programs only, each in one process
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
sanitize=OFF
thread=OFF
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  sanitize=ON
elif [ "${1:-}" = "--thread" ]; then
  build_dir=build-tsan
  thread=ON
fi

bash scripts/install-deps.sh ${1:-}
# The changed lines' formatting needs no build, so its faults show at once (ctest runs it again).
python3 scripts/check_format.py || [ $? -eq 77 ]

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# The asynchronous subsystems, and the programs that drive them through the commands and the shell.
async=(voice remote_im mirror acp session_manager)
shuffled=("${async[@]}" commands shell)
# ThreadSanitizer's build is several times slower and larger: only the programs of the subsystems whose
# threads meet (and core's and the runner's, whose threads and children every one of them uses).
concurrent=(core agent_runs "${shuffled[@]}")
if [ "$thread" = ON ]; then
  cmake -S . -B "$build_dir" -G Ninja -DMORVET_SANITIZE_THREAD=ON -DMORVET_BENCH=OFF >/dev/null
  cmake --build "$build_dir" -j "$jobs" --target "${concurrent[@]/#/test_}"
else
  cmake -S . -B "$build_dir" -G Ninja -DMORVET_SANITIZE="$sanitize" -DMORVET_BENCH=ON >/dev/null
  cmake --build "$build_dir" -j "$jobs"
fi
cd "$build_dir"
# The tests run with a HOME of the run's own, fresh for ctest and again for the shuffled run, with the
# application homes and the XDG folders unset so that everything follows it: a test that reaches the home of
# the user who runs them fails the run here, named, instead of writing into that user's data. (Each test
# program also keeps to a home folder of its own, and fails when something was written there.) The build
# cache keeps its place: CCACHE_DIR was set above from the user's HOME.
run_homes=$(mktemp -d "${TMPDIR:-/tmp}/morvet-test-run-XXXXXX")
trap 'rm -rf "$run_homes"' EXIT
with_run_home() {
  local home=$1
  shift
  mkdir -p "$home"
  env -u MORVET_GUI_HOME -u MORVET_HOME -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
    HOME="$home" "$@"
}
# Fails (1) naming what appeared in the run's HOME of the step `what`.
home_left_empty() {
  local home=$1 what=$2 written
  written=$(cd "$home" && find . -mindepth 1 | sed 's|^\./||' | sort)
  [ -z "$written" ] && return 0
  echo "$what wrote into the HOME it ran with ($home), which stands for the home of the user who runs the tests:"
  echo "$written" | head -40 | sed 's/^/  /'
  [ "$(echo "$written" | wc -l)" -le 40 ] || echo "  … and $(( $(echo "$written" | wc -l) - 40 )) more"
  return 1
}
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

# ThreadSanitizer: each program in one process, all at once, every process they start (the built app
# under test included) writing its reports to a file of its own. A report not suppressed in
# scripts/tsan.supp (only the known false classes: libraries built without the sanitizer, GCC 12's
# std::timed_mutex taken with a timeout, which its runtime does not see) fails the run, as does a failed test.
if [ "$thread" = ON ]; then
  reports="$PWD/tsan-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  # No thread leaks: a forked child (a test's own writer, a death test) ends holding its parent's threads in
  # its records, which the runtime takes for leaked; the registry's own stop at exit and the tests of it
  # (ExitThreads) find a thread left running.
  # The fatal signals are left to the app's own handler, whose report the tests check.
  export TSAN_OPTIONS="suppressions=$PWD/../scripts/tsan.supp log_path=$reports/report second_deadlock_stack=1 \
report_thread_leaks=0 handle_segv=0 handle_sigbus=0 handle_abort=0 handle_sigill=0 handle_sigfpe=0 ${TSAN_OPTIONS:-}"
  pids=()
  for t in "${concurrent[@]}"; do
    # A death test's child runs the program anew: a forked copy ending with the parent's threads in its
    # records would be reported as leaking them.
    with_run_home "$run_homes/thread" ./"test_$t" --gtest_death_test_style=threadsafe \
      ${only[$t]:+--gtest_filter="${only[$t]}"} >"thread_$t.log" 2>&1 &
    pids+=($!)
  done
  failed=0
  for i in "${!concurrent[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      t=${concurrent[$i]}
      echo "test_$t failed under ThreadSanitizer (build-tsan/thread_$t.log${only[$t]:+, --gtest_filter=${only[$t]}}):"
      grep -E '^\[  FAILED  \]|Failure$|^FAILED: ' -A6 "thread_$t.log" | head -40
    fi
  done
  home_left_empty "$run_homes/thread" "the ThreadSanitizer run" || failed=1
  found=$(find "$reports" -type f | sort)
  if [ -n "$found" ]; then
    failed=1
    echo "ThreadSanitizer reported in $(echo "$found" | wc -l) process(es) (build-tsan/tsan-reports):"
    for f in $found; do
      echo "  $f:"
      grep -E '^WARNING: ThreadSanitizer|^SUMMARY' "$f" | sed 's/^/    /' | head -20
    done
  else
    echo "ThreadSanitizer: no report in ${#concurrent[@]} programs and the processes they started"
  fi
  exit "$failed"
fi

# Most tests wait on children, sockets and deadlines (they take a third of their time in CPU), so twice as
# many run at once as there are cores; a test that starts a browser counts twice.
ctest_status=0
with_run_home "$run_homes/ctest" ctest --output-on-failure -j "$((jobs * 2))" --timeout 600 || ctest_status=$?
home_left_empty "$run_homes/ctest" ctest || { [ "$ctest_status" -ne 0 ] || ctest_status=1; }
[ "$ctest_status" -eq 0 ] || exit "$ctest_status"

# The asynchronous subsystems once more, each binary in one process and in a shuffled order: a test
# that finds what an earlier one left, or that races an event, fails here and replays with the seed.
seed="${MORVET_SHUFFLE_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}"
echo "shuffled run of the asynchronous subsystems, seed $seed (replay: build/test_<name> --gtest_shuffle --gtest_random_seed=$seed)"
pids=()
for t in "${shuffled[@]}"; do
  with_run_home "$run_homes/shuffled" ./"test_$t" --gtest_shuffle --gtest_random_seed="$seed" \
    ${only[$t]:+--gtest_filter="${only[$t]}"} >"shuffled_$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!shuffled[@]}"; do
  if ! wait "${pids[$i]}"; then
    failed=1
    t=${shuffled[$i]}
    echo "test_$t failed in the shuffled run (seed $seed${only[$t]:+, --gtest_filter=${only[$t]}}):"
    grep -E '^\[  FAILED  \]|Failure$|^FAILED: ' -A6 "shuffled_${shuffled[$i]}.log" | head -80
  fi
done
home_left_empty "$run_homes/shuffled" "the shuffled run" || failed=1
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
