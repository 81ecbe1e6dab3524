#!/bin/sh
# The test main's home folder: a test program that writes nothing, or writes only into a test's own home,
# passes; one that writes into the HOME it runs with fails and names what it wrote; the HOME it was
# started with stays untouched either way. $1 is the probe program.
set -u
probe=$1
started_home=$(mktemp -d)
out=$(mktemp)
trap 'rm -rf "$started_home" "$out"' EXIT
failed=0
run() {
  HOME="$started_home" HOME_WALL_PROBE=$1 "$probe" >"$out" 2>&1
}
for case in "nothing 0" "own 0" "user 1"; do
  set -- $case
  run "$1"
  rc=$?
  if [ "$rc" -ne "$2" ]; then
    echo "probe writing '$1': exit $rc, expected $2"; cat "$out"; failed=1
  fi
  if [ "$1" = user ] && ! grep -q '^  /.*/home/\.local/share/com\.morvet\.gui/sessions/probe/messages\.json$' "$out"; then
    echo "probe writing '$1': the written file is not named"; cat "$out"; failed=1
  fi
  if [ -n "$(ls -A "$started_home")" ]; then
    echo "probe writing '$1' reached the HOME it was started with:"; ls -AR "$started_home"; failed=1
  fi
done
exit "$failed"
