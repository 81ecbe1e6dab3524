#!/usr/bin/env bash
# Installs what the build needs, builds the workbench and runs it headless.
# Without an installed agent CLI the built-in mock agent answers the sessions.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DMORVET_TESTS=OFF -DMORVET_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target morvet-gui morvet-bridge

if [ -z "${MORVET_GUI_ACP:-}" ]; then
  found=""
  for name in morvet-v1 zevodov morvet agent zivo; do
    if command -v "$name" >/dev/null 2>&1; then found=$name; break; fi
  done
  if [ -z "$found" ]; then export MORVET_GUI_ACP=mock; fi
fi

exec ./build/morvet-gui "$@"
