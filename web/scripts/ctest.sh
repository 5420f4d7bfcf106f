#!/bin/sh
# Runs one web check for CTest. The one node_modules folder of web/ serves every
# build folder; it is reinstalled from the lock only when the lock changed since the
# last install, under a lock so parallel tests do not install at the same time.
set -eu
cd "$(dirname "$0")/.."
stamp=node_modules/.kelvorn-installed-lock
(
  flock 9
  if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
    npm ci --no-audit --no-fund >&2
    cp package-lock.json "$stamp"
  fi
) 9>.npm-install.lock
case "$1" in
  unit) exec npx vitest run ;;
  dictionary) exec node scripts/check-dictionary.mjs src ;;
  screens)
    out="$2"
    npx vite build --outDir "$out/web-screens-dist" --emptyOutDir --logLevel warn
    KELVORN_WEB_DIST="$out/web-screens-dist" KELVORN_ARTIFACTS="$out/test-artifacts/ui" exec node tests/screens/run.mjs ;;
  *) echo "usage: ctest.sh unit|dictionary|screens BUILD_DIR" >&2; exit 2 ;;
esac
