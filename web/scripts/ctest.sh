#!/bin/sh
# Runs one web check for CTest. The one node_modules folder of web/ serves every
# build folder (the app's build installs it too); it is reinstalled only when the
# lock is newer than npm's record of the last install, under a lock so parallel
# tests do not install at the same time.
set -eu
cd "$(dirname "$0")/.."
(
  flock 9
  if [ ! node_modules/.package-lock.json -nt package-lock.json ]; then
    npm ci --no-audit --no-fund >&2
  fi
) 9>.npm-install.lock
case "$1" in
  unit) exec npx vitest run ;;
  dictionary) exec node scripts/check-dictionary.mjs src ;;
  interop) exec node --test tests/interop/ ;;
  screens)
    out="$2"
    npx vite build --outDir "$out/web-screens-dist" --emptyOutDir --logLevel warn
    KELVORN_WEB_DIST="$out/web-screens-dist" KELVORN_ARTIFACTS="$out/test-artifacts/ui" exec node tests/screens/run.mjs ;;
  *) echo "usage: ctest.sh unit|dictionary|interop|screens BUILD_DIR" >&2; exit 2 ;;
esac
