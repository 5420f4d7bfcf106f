#!/bin/sh
# Runs a window test (run.sh and its arguments) in a network namespace of its
# own, with loopback only: no route, no name server, no host mapped. Needs
# unprivileged user namespaces; on a machine without them the test is skipped
# (status 77), and with CI set it fails.
missing() {
  echo "offline ui tests: $1"
  [ -n "$CI" ] && exit 1
  exit 77
}
command -v unshare >/dev/null 2>&1 || missing "unshare is missing (util-linux)"
command -v ip >/dev/null 2>&1 || missing "ip is missing (iproute2)"
unshare -rn true 2>/dev/null || missing "this machine refuses an unprivileged network namespace (unshare -rn; see kernel.unprivileged_userns_clone)"
exec unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$(dirname "$0")/run.sh" "$@"
