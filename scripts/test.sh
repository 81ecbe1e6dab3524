#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the tests.
#   scripts/test.sh              release build with debug info, all tests
#   scripts/test.sh --sanitize   the same with address and undefined-behaviour sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
sanitize=OFF
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  sanitize=ON
fi

bash scripts/install-deps.sh
# The changed lines' formatting needs no build, so its faults show at once (ctest runs it again).
python3 scripts/check_format.py || [ $? -eq 77 ]

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B "$build_dir" -G Ninja -DMORVET_SANITIZE="$sanitize" -DMORVET_BENCH=ON >/dev/null
cmake --build "$build_dir" -j "$jobs"
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600
