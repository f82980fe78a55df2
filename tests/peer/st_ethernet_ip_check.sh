#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# st-ethernet-ip (pinned in st-ethernet-ip/package-lock.json) lists and reads the simulator's tags.
# It always connects to TCP port 44818, so the simulator gets a loopback address of its own.
# Usage: st_ethernet_ip_check.sh KELMORA_PLCSIM IMAGE SLOT [ADDRESS]
set -euo pipefail
sim=$1 image=$2 slot=$3 address=${4:-127.0.55.18}
here=$(cd "$(dirname "$0")" && pwd)
command -v node >/dev/null && command -v npm >/dev/null || { echo "node and npm are needed (Debian nodejs, npm)"; exit 77; }
if [ ! -d "$here/st-ethernet-ip/node_modules/st-ethernet-ip" ]; then
  (cd "$here/st-ethernet-ip" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null) ||
    { echo "npm ci failed: the npm registry is not reachable"; exit 77; }
fi

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --image "$image" --host "$address" --port 44818 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q "$address:44818" "$work/sim.out" && break; kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.05; done
grep -q "$address:44818" "$work/sim.out" || { echo "the simulator could not serve $address:44818:"; cat "$work/sim.out"; exit 1; }
timeout 60 node "$here/st-ethernet-ip/check.js" "$address" "$slot" "$image"
