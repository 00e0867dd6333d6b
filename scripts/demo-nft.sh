#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the system with the nftables
# backend of the kernel portal bridge in three network namespaces of its own:
#
#   admitd-nft-guest-PID    a guest, 192.168.0.10, on the router's br0
#   admitd-nft-router-PID   br0 (192.168.0.1, portal alias 192.168.0.254), the
#                           bus broker, admitd, which owns the table inet
#                           admitd, and portalweb, the web server's stand-in
#                           (login pages)
#   admitd-nft-outside-PID  a web server on 10.9.0.2:80
#
# (PID: this script's process id, so that the names are its own.) Files live
# in ./demo-nft-root. Every command that configures a network, nft included,
# runs inside these namespaces: the host's network and firewall are not
# touched. Shows a guest held, logged in and released, then admitd stopped
# and started again with "portal.keep.sessions" on: the guest stays online
# without a new login. Stops everything and removes the namespaces on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-lib.sh

demo_setup demo-nft-root
mkdir -p "$ROUTER_ROOT"/{var/run/dns-redirect,var/log,cfg/webpush,etc,webroot,www}

r=admitd-nft-router-$$
g=admitd-nft-guest-$$
o=admitd-nft-outside-$$
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$g" "$o" "$r"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

for ns in "$r" "$g" "$o"; do
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
done
in_r() { ip netns exec "$r" "$@"; }
in_g() { ip netns exec "$g" "$@"; }
in_o() { ip netns exec "$o" "$@"; }

in_r ip link add br0 type bridge
in_r ip addr add 192.168.0.1/24 dev br0
in_r ip link set br0 up
in_r ip link add vguest type veth peer name eth0 netns "$g"
in_r ip link set vguest master br0 up
in_g ip link set eth0 address 02:00:00:00:00:10
in_g ip addr add 192.168.0.10/24 dev eth0
in_g ip link set eth0 up
in_g ip route add default via 192.168.0.1
in_r ip link add up0 type veth peer name eth0 netns "$o"
in_r ip addr add 10.9.0.1/24 dev up0
in_r ip link set up0 up
in_o ip addr add 10.9.0.2/24 dev eth0
in_o ip link set eth0 up
in_o ip route add default via 10.9.0.1
in_r sysctl -qw net.ipv4.ip_forward=1

echo "the outside web server" > "$ROUTER_ROOT/www/index.html"
in_o python3 -m http.server 80 --bind 10.9.0.2 --directory "$ROUTER_ROOT/www" \
  >"$ROUTER_ROOT/var/log/outside.log" 2>&1 &
pids+=($!)

demo_start_broker ip netns exec "$r"

# the nftables backend, the guests' SSID "Guest" on br0, the portal address
cfm set portal.module.backend nft
cfm set portal.nft.interfaces '{"Guest":"br0"}'
cfm set lan.portal_ip 192.168.0.254
cfm get mesh.node.id >/dev/null || cfm set mesh.node.id demo-nft
# the first start logs everybody out, also the guests a run before this one
# left in the online table; the restart below keeps them
cfm set portal.keep.sessions 0
cp "$top/webroot/portal_https2http.html" "$ROUTER_ROOT/webroot/"

demo_start admitd ip netns exec "$r"
admitd_pid=$!
# the login pages on port 80 of the portal address
demo_start_web ip netns exec "$r"

default_db="$ROUTER_ROOT/cfg/db/default.db"
mesh_db="$ROUTER_ROOT/var/mesh.db"
guest_get() { in_g curl -s -o /dev/null -m 5 -w '%{http_code} %{redirect_url}\n' http://10.9.0.2/ || true; }

# a one-key policy bound to "Guest" switches the portal on
for _ in $(seq 100); do
  sql "$default_db" 'select count(*) from "portal-interface"' >/dev/null 2>&1 && break
  sleep 0.1
done
if [ "$(sql "$default_db" 'select count(*) from "portal-auth"')" = 0 ]; then
  sql "$default_db" 'insert into "portal-auth" ("portal-type", "expeire-time") values (2, 24)'
fi
policy=$(sql "$default_db" 'select min(id) from "portal-auth"')
if [ "$(sql "$default_db" "select count(*) from \"portal-interface\" where interface = 'Guest'")" = 0 ]; then
  sql "$default_db" "insert into \"portal-interface\" (interface, wireless, authid) values ('Guest', 1, $policy)"
fi
mosquitto_pub --unix "$sock" -q 1 -t portal.rule.change -m ''
for _ in $(seq 100); do in_r nft list table inet admitd >/dev/null 2>&1 && break; sleep 0.1; done

# the mesh management's record of the guest, which the redirect server looks
# up (its table appears with the first redirect request)
guest_get >/dev/null
for _ in $(seq 50); do sql "$mesh_db" 'select 1 from "mesh-sta"' >/dev/null 2>&1 && break; sleep 0.1; done
sql "$mesh_db" "insert or ignore into \"mesh-sta\" (mac, ip, \"freq band\", ssid) values ('02:00:00:00:00:10', '192.168.0.10', 1, 'Guest')"

echo
echo "The guest before logging in (held: a 302 to the login page):"
guest_get
mosquitto_pub --unix "$sock" -q 1 -t portal.request.auth -m "guest~x~02:00:00:00:00:10~192.168.0.10~demo~$policy"
demo_wait_online 192.168.0.10
echo "After its login over the bus (released: the outside server answers):"
guest_get

# a clean stop, as "systemctl restart" makes it: SIGTERM, then a new start
# that keeps the guests online (off by default: a start logs everybody out)
cfm set portal.keep.sessions 1
echo "admitd stopped (SIGTERM); the guest meanwhile:"
kill -TERM "$admitd_pid"
wait "$admitd_pid" 2>/dev/null || true
kept=()
for p in "${pids[@]}"; do [ "$p" = "$admitd_pid" ] || kept+=("$p"); done
pids=("${kept[@]}")
guest_get
ip netns exec "$r" admitd >>"$ROUTER_ROOT/var/log/admitd.out" 2>>"$ROUTER_ROOT/var/log/admitd.log" &
admitd_pid=$!
pids+=($admitd_pid)
# up once it answers: an offline event for an address nobody has comes back
# as an offline notice
for _ in $(seq 30); do
  mosquitto_sub --unix "$sock" -C 1 -W 1 -t auth.user.offline >"$ROUTER_ROOT/var/run/ready" 2>/dev/null &
  sub=$!
  sleep 0.2
  mosquitto_pub --unix "$sock" -q 1 -t portal.user.kick.ip -m 0.0.0.0
  wait "$sub" 2>/dev/null || true
  grep -q 0.0.0.0 "$ROUTER_ROOT/var/run/ready" && break
done
echo "admitd started again (portal.keep.sessions 1): the guest's row and admission are kept,"
echo "with what is left of its time, and no new login is needed:"
sql "$ROUTER_ROOT/var/mem.db" "select ip, mac, \"end time\" - strftime('%s','now') || ' s left' from \"auth-online\""
guest_get
cat <<HELP

The system runs in $ROUTER_ROOT (Ctrl-C stops it). In another shell:

  export ROUTER_ROOT=$ROUTER_ROOT PATH=$bin:\$PATH

  the guest:       ip netns exec $g curl -si http://10.9.0.2/
  its browser:     after a kick (below), the guest's page is held and sent to the login page:
                   ip netns exec $g chromium --no-sandbox --user-data-dir="\$(mktemp -d)" http://10.9.0.2/
                   (on a desktop; as root Chromium needs --no-sandbox; or headless: add
                   --headless --window-size=720,620 --screenshot=/tmp/login.png)
  the table:       ip netns exec $r nft list table inet admitd
  kick it:         mosquitto_pub --unix $sock -t auth.user.kick.type -m Web
  log it in:       mosquitto_pub --unix $sock -t portal.request.auth -m 'guest~x~02:00:00:00:00:10~192.168.0.10~demo~$policy'
  portal off/on:   cfm set portal.auth.init 1; cfm set portal.en 0; mosquitto_pub --unix $sock -t portal.restart -m ''
  aging:           cfm set portal.agingTime 30; mosquitto_pub --unix $sock -t portal.update.aging.time -m ''
  restart admitd:  kill -TERM $admitd_pid, then: ip netns exec $r admitd &   (the guests stay online;
                   cfm unset portal.keep.sessions before the start logs everybody out)
  watch the bus:   mosquitto_sub --unix $sock -v -t '#'
  its events:      admitctl events --follow   (why each guest came and went)
  its metrics:     ip netns exec $r admitctl stats   (--json; the page itself:
                   ip netns exec $r curl -s http://127.0.0.1:9477/metrics)
  logs:            $ROUTER_ROOT/var/log/admitd.log (more: echo 'portal=3' > $ROUTER_ROOT/var/run/dbg_level)

HELP
wait -n "${pids[@]}" || true
