#!/bin/sh
# Runs a test program ($@) in network namespaces of its own.
#
# By default, between two namespaces: this one (loopback, veth0 10.77.0.1/24)
# and a peer (veth1 10.77.0.2/24) held by a sleeping process whose pid the
# tests get as KELVORN_PEER_NS, each with a default route toward the other
# (without one, 255.255.255.255 is unreachable).
#
# With --one-host first, in one namespace that stands for one computer on a
# network: a veth pair with both ends here, 10.79.0.1/24 on the first and a
# default route through it, so that two programs of this namespace reach each
# other and a broadcast to 255.255.255.255 comes back from 10.79.0.1.
#
# With --lo-only first, in one namespace with loopback alone.
#
# The addresses exist only inside these namespaces. Needs unprivileged user
# namespaces; without them the tests are skipped (status 77), and with CI set
# they fail.
missing() {
  echo "network namespace tests: $1"
  [ -n "$CI" ] && exit 1
  exit 77
}
for tool in unshare nsenter ip; do
  command -v "$tool" >/dev/null 2>&1 || missing "$tool is missing (util-linux, iproute2)"
done
unshare -rn true 2>/dev/null || missing "this machine refuses an unprivileged network namespace (unshare -rn)"
if [ "$1" = "--lo-only" ]; then
  shift
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
if [ "$1" = "--one-host" ]; then
  shift
  exec unshare -rn sh -c '
    set -e
    ip link set lo up
    ip link add veth0 type veth peer name veth1
    ip addr add 10.79.0.1/24 dev veth0
    ip link set veth0 up
    ip link set veth1 up
    ip route add default via 10.79.0.1 dev veth0 onlink 2>/dev/null || ip route add default dev veth0
    "$@"
  ' sh "$@"
fi
exec unshare -rn sh -c '
  set -e
  ip link set lo up
  unshare -n sleep 600 &
  peer=$!
  trap "kill $peer 2>/dev/null" EXIT
  # The peer has its own namespace once unshare has run.
  for i in $(seq 1 100); do
    [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.05
  done
  ip link add veth0 type veth peer name veth1
  ip link set veth1 netns "$peer"
  ip addr add 10.77.0.1/24 dev veth0
  ip link set veth0 up
  nsenter -t "$peer" -n sh -c "ip link set lo up && ip addr add 10.77.0.2/24 dev veth1 && ip link set veth1 up && ip route add default via 10.77.0.1"
  ip route add default via 10.77.0.2
  KELVORN_PEER_NS=$peer "$@"
' sh "$@"
