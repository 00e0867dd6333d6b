#!/usr/bin/env bash
# A factory line of two units, for a look at `atecli run`: each unit is an
# agent with its own root and simulated driver, in a network namespace of its
# own at the LAN address 192.168.1.1, reached through its own veth whose
# station end (192.168.1.100) sits in a station-side namespace. The station
# runs final-test.ate against both, then the summary and a unit's page are
# shown. Everything (namespaces, roots, agents) is removed at the end; the
# reports stay in the folder given (default ./ate-reports).
#
#   tools/atecli/examples/two-units.sh [BIN_DIR [REPORT_FOLDER]]   (BIN_DIR: build/bin)
#
# Needs root (network namespaces). The host's own network is not touched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../../../build/bin}" && pwd)
reports=${2:-ate-reports}
id=$$
scratch=$(mktemp -d "/tmp/ate-line-$id.XXXXXX")
units=()
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in 1 2; do
    ip netns del "ate-line-st$n-$id" 2>/dev/null || true
    ip netns del "ate-line-un$n-$id" 2>/dev/null || true
  done
  rm -r "$scratch"
}
trap cleanup EXIT INT TERM

key="$scratch/station.key"
(umask 077; printf 'demo-line-key-16' > "$key")
for n in 1 2; do
  st="ate-line-st$n-$id" un="ate-line-un$n-$id" root="$scratch/unit$n"
  ip netns add "$st"
  ip netns add "$un"
  ip -n "$st" link add lan0 type veth peer name eth0 netns "$un"
  ip -n "$st" addr add 192.168.1.100/24 dev lan0
  ip -n "$st" link set lan0 up
  ip -n "$un" addr add 192.168.1.1/24 dev eth0
  ip -n "$un" link set eth0 up
  ip -n "$un" link set lo up
  # the unit's root: its key, settings, ports, flash, USB stick
  mkdir -p "$root"/{etc/ate,var/run,var/log,cfg,proc/sys/vm,media/sda1,sys/bus/usb/devices/1-1}
  install -m 0600 "$key" "$root/etc/ate/message.key"
  export ROUTER_ROOT="$root"
  for kv in lan.ip=192.168.1.1 wlan0_maxbss=8 sys.ports=01 ate.usb.wait=2; do
    "$bin/cfm" set "${kv%%=*}" "${kv#*=}"
    "$bin/cfm" default "${kv%%=*}" "${kv#*=}"
  done
  "$bin/cfm" commit
  "$bin/iofctl" port 0 wan up 1000 full
  "$bin/iofctl" port 1 lan down
  echo V2.1.0.7 > "$root/etc/prod_version"
  printf '/dev/mtdblock5 /cfg jffs2 rw 0 0\n/dev/sda1 /media/sda1 vfat rw 0 0\n' > "$root/proc/mounts"
  : > "$root/proc/sys/vm/drop_caches"
  echo 5567 > "$root/sys/bus/usb/devices/1-1/idProduct"
  echo 0781 > "$root/sys/bus/usb/devices/1-1/idVendor"
  head -c 1000000 /dev/zero > "$root/media/sda1/disk.bin"
  nsenter --net="/run/netns/$un" "$bin/ate" > "$root/var/log/ate.out" 2>&1 &
  pids+=($!)
  units+=("$st/192.168.1.1")
done
for n in 1 2; do
  for _ in $(seq 100); do grep -q "ATE start loop." "$scratch/unit$n/var/log/ate.out" && break; sleep 0.1; done
done

{
  echo "unit,MAC,SN,SSID,WPA_PW,COUNTRY,MESH_ID,MESH_PW,GROUP_SN"
  echo "${units[0]},02:11:22:33:44:5E,KV0000000000000001,Line-0001,Wifi-secret1,US,mesh-0001,Mesh-secret1,G-0001"
  echo "${units[1]},02:11:22:33:45:5E,KV0000000000000002,Line-0002,Wifi-secret2,US,mesh-0002,Mesh-secret2,G-0002"
} > "$scratch/units.csv"

# the operator presses each unit's reset button when the station asks
"$bin/atecli" run -k "$key" -s "$here/final-test.ate" -d "$scratch/units.csv" -o "$reports" \
  -r "two-units-$id" -j 2 > >(tee "$scratch/station.out") &
station=$!
for n in 1 2; do
  for _ in $(seq 300); do grep -q "^${units[$((n - 1))]}: step 15/20 reset-button: ACTION" "$scratch/station.out" && break; sleep 0.1; done
  ROUTER_ROOT="$scratch/unit$n" "$bin/iofctl" press >/dev/null
done
status=0
wait "$station" || status=$?
echo
echo "exit status $status; reports in $reports/two-units-$id:"
ls "$reports/two-units-$id"
echo
cat "$reports/two-units-$id/KV0000000000000001.txt"
exit "$status"
