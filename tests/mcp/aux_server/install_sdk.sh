#!/bin/sh
# Installs the MCP SDK of sdk/package-lock.json (pinned versions, checked hashes, no install scripts)
# into the folder $1 for the SDK client test. Quick when that lock is installed already; when npm is
# missing or fails, the folder is left without the SDK and the client test skips.
set -u
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
sdk="$dir/node_modules/@modelcontextprotocol/sdk/package.json"
if [ -f "$sdk" ] && cmp -s "$here/sdk/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm not found: the MCP SDK client test will skip"
  exit 0
fi
# npm's download cache and its logs stay beside the folder, in the build, never in the HOME of whoever runs
# the tests.
npm_config_cache="${npm_config_cache:-$dir.npm-cache}"
export npm_config_cache
rm -rf "$dir"
mkdir -p "$dir"
cp "$here/sdk/package.json" "$here/sdk/package-lock.json" "$dir/"
if ! npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund --loglevel=error; then
  rm -rf "$dir/node_modules"
  echo "npm could not install the MCP SDK: the MCP SDK client test will skip"
fi
exit 0
