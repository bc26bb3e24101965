#!/bin/sh
# Runs a command in a network namespace of its own, so that the hosts, browsers and servers a
# test starts meet only each other: loopback, plus one veth pair whose first end carries a
# private address and the default route. Chromium gathers no WebRTC candidates on loopback
# alone, nor on an interface when there is no default route; with both, its candidates are
# 10.213.0.1 and its traffic never leaves the namespace (the route leads to no one).
#
# Usage: own_network.sh <command> [args...]
set -e
PATH=/usr/sbin:/sbin:$PATH
if [ "$1" != "--inside" ]; then
  # As root a network namespace is enough; otherwise a user namespace gives the rights in it.
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net "$0" --inside "$@"
  fi
  exec unshare --map-root-user --net "$0" --inside "$@"
fi
shift
ip link set lo up
ip link add ov0 type veth peer name ov1
# No IPv6 link-local addresses: they would appear a moment later, and Chromium drops the
# requests in flight when the addresses change (net::ERR_NETWORK_CHANGED).
ip link set ov0 addrgenmode none
ip link set ov1 addrgenmode none
ip addr add 10.213.0.1/24 dev ov0
ip link set ov1 up
ip link set ov0 up
ip route add default via 10.213.0.2 dev ov0
# The kernel reports the carrier a little later; wait for it, for the same reason.
i=0
until ip -br link show ov0 | grep -q ' UP '; do
  i=$((i + 1))
  if [ "$i" -gt 200 ]; then
    echo "own_network.sh: ov0 did not come up" >&2
    exit 1
  fi
  sleep 0.05
done
exec "$@"
