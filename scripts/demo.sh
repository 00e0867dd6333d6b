#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the system in a local root
# (./demo-root) and in a network namespace of its own ("admitd-demo-PID", with a
# bridge "br0" for the portal address): the bus broker, admitd, a dnsmasq for
# the portal's host names, DHCP and the captive-portal API's DHCP option, the
# factory agent, a stand-in for the router's web server (the login pages), a
# guest behind "br0" in a namespace of its own ("admitd-demo-guest-PID"), and the
# tools to talk to them.
# The host's own network is not touched. Stops everything on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-lib.sh

demo_setup demo-root
mkdir -p "$ROUTER_ROOT"/{var/run/dns-redirect,var/run/dhcp-opts,var/log,cfg/webpush,etc,webroot,lib/modules}
# the file the simulated kernel module is "loaded" from
[ -f "$ROUTER_ROOT/lib/modules/portal.ko" ] || echo "simulated portal module" > "$ROUTER_ROOT/lib/modules/portal.ko"

# every network the system touches lives in this namespace, named after the
# script's pid so that nothing of another run (or another demo) is touched
ns=admitd-demo-$$
ip netns add "$ns"
# (processes are started with "ip netns exec" itself, which becomes the
# program, so that their pids are the programs')
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
in_ns ip link add br0 type bridge
in_ns ip link set br0 up
# the LAN's own address, from whose subnet dnsmasq leases addresses
in_ns ip addr add 192.168.244.1/24 dev br0

# a guest behind br0, in a namespace of its own
guest=admitd-demo-guest-$$
ip netns add "$guest"
in_ns ip link add veth-br0 type veth peer name veth-guest
in_ns ip link set veth-guest netns "$guest"
in_ns ip link set veth-br0 master br0 up
ip netns exec "$guest" ip link set lo up
ip netns exec "$guest" ip link set veth-guest up

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$guest" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

demo_start_broker ip netns exec "$ns"

cfm get mesh.node.id >/dev/null || cfm set mesh.node.id demo-node
cfm get lan.portal_ip >/dev/null || cfm set lan.portal_ip 192.168.244.244
# the page that leads browsers from HTTPS to plain HTTP
cp "$top/webroot/portal_https2http.html" "$ROUTER_ROOT/webroot/"

# local DNS and DHCP: answers the portal's host names from the rules admitd
# writes, leases addresses on br0 and hands out the DHCP options admitd writes
# (the captive-portal API's URI); admitd signals it by its pid file to reload
ip netns exec "$ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --user=root \
  --pid-file="$ROUTER_ROOT/var/run/dnsmasq.pid" --bind-interfaces --listen-address=127.0.0.1 \
  --interface=br0 --port=53 --hostsdir="$ROUTER_ROOT/var/run/dns-redirect" \
  --dhcp-range=192.168.244.100,192.168.244.199,1h --dhcp-leasefile="$ROUTER_ROOT/var/run/dnsmasq.leases" \
  --dhcp-optsdir="$ROUTER_ROOT/var/run/dhcp-opts" 2>"$ROUTER_ROOT/var/log/dnsmasq.log" &
pids+=($!)

demo_start admitd ip netns exec "$ns"
demo_start_web ip netns exec "$ns"

# the factory test agent: on the loopback address here, with a key of this
# root (the line's test stations hold the same key)
cfm get lan.ip >/dev/null || cfm set lan.ip 127.0.0.1
key="$ROUTER_ROOT/etc/ate/message.key"
if [ ! -f "$key" ]; then
  install -d -m 0700 "$ROUTER_ROOT/etc/ate"
  (umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$key")
fi
demo_start ate ip netns exec "$ns"

default_db="$ROUTER_ROOT/cfg/db/default.db"

# a guest login as the web server sends it: a one-key policy switches the
# portal on, the module is loaded, and the login is admitted
for _ in $(seq 100); do
  sql "$default_db" 'select count(*) from "portal-auth"' >/dev/null 2>&1 && break
  sleep 0.1
done
if [ "$(sql "$default_db" 'select count(*) from "portal-auth"')" = 0 ]; then
  sql "$default_db" 'insert into "portal-auth" ("portal-type", "expeire-time") values (2, 24)'
  mosquitto_pub --unix "$sock" -q 1 -t portal.rule.change -m ''
fi
policy=$(sql "$default_db" 'select min(id) from "portal-auth"')
mosquitto_pub --unix "$sock" -q 1 -t portal.request.auth -m "guest~x~aa:bb:cc:dd:ee:01~10.0.0.5~demo~$policy"
demo_wait_online 10.0.0.5
echo
echo "A guest logged in through portal.request.auth (policy $policy):"
sql "$ROUTER_ROOT/var/mem.db" 'select type, mac, ip, web_auth_id from "auth-online"' || true
portalmod show | grep -A3 '"AuthUsers"' || true

# the guest asks DHCP for an address and the captive-portal API (option 114)
script="$ROUTER_ROOT/var/run/udhcpc.script"
cat > "$script" <<'SCRIPT'
#!/bin/sh
case "$1" in bound|renew)
  ip addr flush dev "$interface"
  ip addr add "$ip/$subnet" dev "$interface"
  env > "$OUT" ;;
esac
SCRIPT
chmod 0755 "$script"
lease="$ROUTER_ROOT/var/run/udhcpc.env"
rm -f "$lease"
OUT="$lease" ip netns exec "$guest" busybox udhcpc -i veth-guest -f -q -n -t 10 -T 1 -O 114 -s "$script" \
  >/dev/null 2>&1 || true
guest_ip=$(sed -n 's/^ip=//p' "$lease" 2>/dev/null || true)
guest_mac=$(ip netns exec "$guest" cat /sys/class/net/veth-guest/address)
hex=$(sed -n 's/^opt114=//p' "$lease" 2>/dev/null || true)
api_uri=$(printf "$(echo "$hex" | sed 's/../\\x&/g')")
echo
echo "A guest ($guest_mac) got $guest_ip by DHCP, and the captive-portal API: ${api_uri:-(none)}"
portal_addr=$(ip netns exec "$guest" dig @192.168.244.1 +short +time=1 portal.lan || true)
api() {
  ip netns exec "$guest" curl -sk --max-time 5 --resolve "portal.lan:8908:$portal_addr" "$api_uri" || true
}
if [ -n "$api_uri" ] && [ -n "$portal_addr" ] && [ -n "$guest_ip" ]; then
  echo "portal.lan is $portal_addr. The API, before the guest's station is known: $(api)"
  # its station as the mesh management records it, and a binding of its SSID
  # (admitd made the station table at that first lookup)
  sql "$ROUTER_ROOT/var/mesh.db" "insert into \"mesh-sta\" (mac, ip, \"freq band\", ssid) values ('$guest_mac', '$guest_ip', 1, 'DemoGuest')" || true
  sql "$default_db" "insert into \"portal-interface\" (interface, wireless, authid) values ('DemoGuest', 1, $policy)" || true
  mosquitto_pub --unix "$sock" -q 1 -t portal.reset.redirect -m ''
  echo "With its station and policy: $(api)"
  mosquitto_pub --unix "$sock" -q 1 -t portal.request.auth -m "guest~x~$guest_mac~$guest_ip~demo~$policy"
  demo_wait_online "$guest_ip"
  echo "After its login: $(api)"
fi
cat <<HELP

The system runs in $ROUTER_ROOT (Ctrl-C stops it). In another shell:

  export ROUTER_ROOT=$ROUTER_ROOT PATH=$bin:\$PATH

  configuration:   cfm list | cfm get KEY | cfm set KEY VALUE | cfm -f list (factory area)
  watch the bus:   mosquitto_sub --unix $sock -v -t '#'
  send a message:  mosquitto_pub --unix $sock -t portal.restart -m ''
  tables:          sqlite3 $ROUTER_ROOT/cfg/db/auth.db '.tables'
                   sqlite3 $ROUTER_ROOT/var/mem.db 'select * from "auth-online"'
  kernel module:   portalmod show | portalmod offline 10.0.0.5 (the guest leaves)
  operate it:      admitctl status | admitctl users | admitctl kick ip 10.0.0.5 (--json for scripts)
                   admitctl auth 10.0.0.6 aa:bb:cc:dd:ee:02 $policy | admitctl --help
  its events:      admitctl events --follow   (--ip, --mac, --account, --reason; --json)
                   mosquitto_sub --unix $sock -v -t admitd.event   (one JSON object per change)
  its metrics:     ip netns exec $ns admitctl stats   (--json; the page itself:
                   ip netns exec $ns curl -s http://127.0.0.1:9477/metrics)
                   (docs/observability.md lists every event, reason and metric)
  a guest login:   mosquitto_pub --unix $sock -t portal.request.auth -m 'guest~x~aa:bb:cc:dd:ee:02~10.0.0.6~demo~$policy'
  the network:     ip netns exec $ns ip addr show br0   (the portal alias br0:pt)
                   ip netns exec $ns dig @127.0.0.1 +short portal.lan
  the guest:       ip netns exec $guest curl -sk --resolve portal.lan:8908:${portal_addr:-192.168.244.244} ${api_uri:-https://portal.lan:8908/captive-portal/api}
                   (docs/captive-api.md; the DHCP options: cat $ROUTER_ROOT/var/run/dhcp-opts/portal.opts)
  an SMS login:    ip netns exec $ns smsgw 8080 - &   (a stand-in gateway: prints each request; the code ends it)
                   cfm set test.sms.provider 3; cfm set test.sms.fail_feature ERR; cfm set test.sms.content 'code \$\$CODE\$\$'
                   cfm set test.sms.api_url 'http://127.0.0.1:8080/send?to=\$\$PHONENUM\$\$&m=\$\$MSG\$\$'
                   mosquitto_pub --unix $sock -t auth.send.sms -m 'demo~13800000000~0~'   (0: the test keys above)
                   mosquitto_pub --unix $sock -t auth.request.auth -m 'sms~13800000000~CODE~aa:bb:cc:dd:ee:03~10.0.0.7~demo~1'
  an e-mail code:  ip netns exec $ns python3 -m aiosmtpd -n -l 127.0.0.1:8025   (in another shell: prints each mail)
                   cfm set test.email.smtp_server 127.0.0.1; cfm set test.email.smtp_port 8025
                   cfm set test.email.user_name portal@example.org; cfm set test.email.max_user 2
                   cfm set test.email.content 'Your code: \$\$CODE\$\$'
                   mosquitto_pub --unix $sock -t auth.send.email -m 'demo~guest@example.org~0'
                   (the body is Base64: echo BODY | base64 -d shows the code; it logs in twice)
                   mosquitto_pub --unix $sock -t auth.request.auth -m 'email~guest@example.org~CODE~aa:bb:cc:dd:ee:04~10.0.0.8~demo~1'
  redirect:        ip netns exec $ns curl -v http://127.0.0.1:4433/ (clients listed in /var/mesh.db "mesh-sta" get a 302)
  the login page:  the guest's browser (on a desktop; as root Chromium needs --no-sandbox), after a kick
                   so that it is not online already (admitctl kick ip ${guest_ip:-GUEST_IP}):
                   ip netns exec $guest chromium --no-sandbox --user-data-dir="\$(mktemp -d)" http://192.168.244.1:4433/
                   or headless: ... --headless --window-size=720,620 --screenshot=/tmp/login.png http://192.168.244.1:4433/
                   or: ip netns exec $guest curl -si http://192.168.244.1:4433/ (the 302 to the login page),
                       ip netns exec $guest curl -s http://192.168.244.1/ (every policy's login page)
                   (the simulated module diverts nothing: the guest opens the redirect server itself;
                   scripts/demo-nft.sh shows the same with real enforcement.) The web server's
                   stand-in logs each callback to $ROUTER_ROOT/var/log/portalweb.out
  factory agent:   ip netns exec $ns atecli -k $key -a 127.0.0.1 nvram set MTU_DHCP=1480
                   ip netns exec $ns atecli -k $key -a 127.0.0.1 Kelvo_mfg htmlVersionInfo   (the factory report)
  its hardware:    iofctl show | iofctl port 0 wan up 1000 full | iofctl press (the reset button)
  factory line:    $top/tools/atecli/examples/two-units.sh   (a batch run of atecli run against two units)
  logs:            $ROUTER_ROOT/var/log/admitd.log, ate.log (more: echo 'admitd=4' > $ROUTER_ROOT/var/run/dbg_level)

HELP
wait -n "${pids[@]}" || true
