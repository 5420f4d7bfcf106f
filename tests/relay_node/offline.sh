#!/bin/sh
# Runs the relayed end-to-end suite in a network namespace of its own with
# loopback only, so nothing but the loopback relay can be reached. Needs
# unprivileged user namespaces; without them the suite is skipped (status
# 77), and with CI set it fails.
missing() {
  echo "offline relayed suite: $1"
  [ -n "$CI" ] && exit 1
  exit 77
}
command -v unshare >/dev/null 2>&1 || missing "unshare is missing (util-linux)"
command -v ip >/dev/null 2>&1 || missing "ip is missing (iproute2)"
unshare -rn true 2>/dev/null || missing "this machine refuses an unprivileged network namespace (unshare -rn)"
exec unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
