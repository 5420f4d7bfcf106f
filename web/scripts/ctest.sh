#!/bin/sh
# Runs one web check for CTest, with the packages installed first when the lock
# has changed (scripts/npm-install.sh).
set -eu
cd "$(dirname "$0")/.."
scripts/npm-install.sh
case "$1" in
  unit) exec npx vitest run ;;
  dictionary) exec node scripts/check-dictionary.mjs src ;;
  interop) exec node --test tests/interop/ ;;
  screens)
    # The screen tests in shards that run side by side: "K/N" runs the K-th of N
    # (web/tests/screens/run.mjs), each on a copy of the page of its own: the
    # one the program's build made when its sources are still the same, so no
    # shard builds it again.
    out="$2" shard="${3:-1/1}"
    dist="$out/web-screens-dist/${shard%/*}"
    KELVORN_WEB_BUILT="$out/web-dist" ../scripts/web-page "$dist" "$KELVORN_PROJECT_VERSION" >&2
    KELVORN_SCREENS_SHARD="$shard" KELVORN_WEB_DIST="$dist" KELVORN_ARTIFACTS="$out/test-artifacts/ui/screens-${shard%/*}" \
      exec node tests/screens/run.mjs ;;
  *) echo "usage: ctest.sh unit|dictionary|interop|screens BUILD_DIR [K/N]" >&2; exit 2 ;;
esac
