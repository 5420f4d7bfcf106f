#!/bin/sh
# The station suite needs Hamlib's dummy daemons besides the window tools:
# skipped (77) on a developer machine without them, a failure with CI set.
for tool in rigctld rotctld; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "ui station tests: $tool is missing (scripts/install-deps installs libhamlib-utils)"
    [ -n "$CI" ] && exit 1
    exit 77
  fi
done
exec "$(dirname "$0")/run.sh" station.test.mjs
