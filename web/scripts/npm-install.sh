#!/bin/sh
# Installs web/node_modules when the lock is newer than npm's record of the last
# install. The one node_modules folder of web/ serves every build folder, so the
# install runs under a lock: parallel tests and builds do not install at once.
set -eu
cd "$(dirname "$0")/.."
(
  flock 9
  if [ ! node_modules/.package-lock.json -nt package-lock.json ]; then
    npm ci --no-audit --no-fund >&2
  fi
) 9>.npm-install.lock
