#!/bin/sh
# Runs a suite (its program and arguments) in a network namespace of its own
# where loopback carries multicast (a route for 224.0.0.0/4) and a second
# address on lo stands for the LAN. Needs unprivileged user namespaces; on a
# machine without them the suite is skipped (status 77), and with CI set it fails.
missing() {
  echo "multicast tests: $1"
  [ -n "$CI" ] && exit 1
  exit 77
}
command -v unshare >/dev/null 2>&1 || missing "unshare is missing (util-linux)"
command -v ip >/dev/null 2>&1 || missing "ip is missing (iproute2)"
unshare -rn true 2>/dev/null || missing "this machine refuses an unprivileged network namespace (unshare -rn; see kernel.unprivileged_userns_clone)"
KELVORN_NETNS_LAN=10.77.0.1 exec unshare -rn sh -c 'ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && ip addr add 10.77.0.1/32 dev lo && exec "$0" "$@"' "$@"
