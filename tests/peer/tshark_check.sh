#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Wireshark's dissector judges our bytes: a loopback capture of `kelmora-cli upload` and `read` against
# the simulator must decode with no malformed packet, with the intended services and no write.
# Usage: tshark_check.sh KELMORA_CLI KELMORA_PLCSIM IMAGE SLOT TAG...
set -euo pipefail
cli=$1 sim=$2 image=$3 slot=$4
shift 4
command -v tshark >/dev/null || { echo "tshark is not installed (Debian package tshark)"; exit 77; }

work=$(mktemp -d)
sim_pid="" cap_pid=""
cleanup() {
  [ -n "$cap_pid" ] && kill "$cap_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --image "$image" --host 127.0.0.1 --port 0 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '127.0.0.1:' "$work/sim.out" && break; sleep 0.05; done
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/sim.out" | head -1 | cut -d: -f2)
[ -n "$port" ] || { echo "the simulator did not start"; cat "$work/sim.out"; exit 1; }

tshark -i lo -f "tcp port $port" -w "$work/cap.pcapng" >"$work/tshark.log" 2>&1 &
cap_pid=$!
for _ in $(seq 200); do grep -q 'Capturing on' "$work/tshark.log" && break; sleep 0.05; done
if ! grep -q 'Capturing on' "$work/tshark.log"; then
  echo "cannot capture on the loopback interface here:"; cat "$work/tshark.log"; exit 77
fi
# dumpcap announces the interface a moment before its filter sees traffic.
sleep 1

"$cli" upload "127.0.0.1:$port/$slot" >/dev/null
"$cli" read "127.0.0.1:$port/$slot" "$@" >/dev/null || true  # a missing tag among them exits 1 by design
sleep 0.5
kill -INT "$cap_pid"; wait "$cap_pid" 2>/dev/null || true; cap_pid=""

tshark -r "$work/cap.pcapng" -d "tcp.port==$port,enip" -V >"$work/decoded.txt" 2>&1
tshark -r "$work/cap.pcapng" -d "tcp.port==$port,enip" >"$work/summary.txt" 2>&1

fail=0
if grep -qi 'malformed' "$work/decoded.txt"; then echo "malformed packets:"; grep -i -B3 malformed "$work/decoded.txt" | head -40; fail=1; fi
for expected in 'Register Session' 'Unregister Session' 'Large Forward Open' 'Forward Close' 'Get Attributes All' \
                'Get Attribute List' 'Multiple Service Packet' "Service (0x55)" "Service (0x52)"; do
  grep -qF "$expected" "$work/summary.txt" || { echo "not seen in the capture: $expected"; fail=1; }
done
# Writes (0x4D, 0x53), Read-Modify-Write (0x4E on a tag) and the object services that change a device.
changing='Write|Set Attribute|Reset|Service \(0x4d\)|Service \(0x53\)|'"' - Service \\(0x4e\\)"
if grep -E ' CIP ' "$work/summary.txt" | grep -qE "$changing"; then
  echo "a service that changes the controller was sent:"; grep -E ' CIP ' "$work/summary.txt" | grep -E "$changing"; fail=1
fi
packets=$(wc -l <"$work/summary.txt")
echo "tshark decoded $packets packets on port $port; malformed: $(grep -ci malformed "$work/decoded.txt" || true)"
exit $fail
