#!/usr/bin/env bash
# Runs the LAN tests of phone access inside a new network namespace with a home network
# (veth eth5, 192.168.77.5/24, with 192.168.77.6 to .254 for other peers), a container bridge (docker0, 172.17.0.1/16) and a public
# address on lo (203.0.113.9/32). Exits 77 (skipped) where namespaces cannot be made.
set -euo pipefail
if [ "${TOVO_IN_NETNS:-}" != 1 ]; then
  command -v unshare >/dev/null && command -v ip >/dev/null || exit 77
  unshare -n true 2>/dev/null || exit 77
  TOVO_IN_NETNS=1 exec unshare -n "$0" "$@"
fi
ip link set lo up
ip link add eth5 type veth peer name eth5p
ip addr add 192.168.77.5/24 dev eth5
for i in $(seq 6 254); do echo "addr add 192.168.77.$i/24 dev eth5"; done | ip -batch -
ip link set eth5 up
ip link set eth5p up
ip link add docker0 type bridge
ip addr add 172.17.0.1/16 dev docker0
ip link set docker0 up
ip addr add 203.0.113.9/32 dev lo
exec "$@"
