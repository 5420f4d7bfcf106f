#!/bin/sh
# Runs a suite (its program and arguments) in a network namespace of its own
# shaped like a computer on a network: a veth pair (k0, k1) holds the default
# route, so a group joined on "any interface" is joined on k0, while loopback
# carries multicast too (programs on one computer share a group there). A
# second address on lo stands for the LAN. Needs unprivileged user namespaces; on a
# machine without them the suite is skipped (status 77), and with CI set it fails.
missing() {
  echo "multicast tests: $1"
  [ -n "$CI" ] && exit 1
  exit 77
}
command -v unshare >/dev/null 2>&1 || missing "unshare is missing (util-linux)"
command -v ip >/dev/null 2>&1 || missing "ip is missing (iproute2)"
unshare -rn true 2>/dev/null || missing "this machine refuses an unprivileged network namespace (unshare -rn; see kernel.unprivileged_userns_clone)"
KELVORN_NETNS_LAN=10.77.0.1 exec unshare -rn sh -c 'ip link set lo up && ip link set lo multicast on && ip addr add 10.77.0.1/32 dev lo && ip link add k0 type veth peer name k1 && ip link set k0 up && ip link set k1 up && ip addr add 10.77.1.1/24 dev k0 && ip route add default via 10.77.1.2 dev k0 && exec "$0" "$@"' "$@"
