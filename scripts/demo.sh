#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the system in a local root
# (./demo-root): the bus broker, admitd, and the tools to talk to them.
# Stops everything on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash scripts/bootstrap.sh
cmake -S . -B build -DPROJECT_TESTS=OFF -DPROJECT_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"

export ROUTER_ROOT="$top/demo-root"
mkdir -p "$ROUTER_ROOT"/{var/run,var/log,cfg/webpush,etc,webroot}
bin="$top/build/bin"
export PATH="$bin:$PATH"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# the broker first: every program talks through it
cat > "$ROUTER_ROOT/var/run/mosquitto.conf" <<CONF
per_listener_settings false
allow_anonymous true
persistence false
max_queued_messages 100000
log_dest file $ROUTER_ROOT/var/log/mosquitto.log
listener 0 $ROUTER_ROOT/var/run/bus.sock
CONF
[ "$(id -u)" = 0 ] && echo "user root" >> "$ROUTER_ROOT/var/run/mosquitto.conf"
rm -f "$ROUTER_ROOT/var/run/bus.sock"
mosquitto -c "$ROUTER_ROOT/var/run/mosquitto.conf" &
pids+=($!)
for _ in $(seq 50); do [ -S "$ROUTER_ROOT/var/run/bus.sock" ] && break; sleep 0.1; done

cfm get mesh.node.id >/dev/null || cfm set mesh.node.id demo-node
# the page that leads browsers from HTTPS to plain HTTP
cp "$top/webroot/portal_https2http.html" "$ROUTER_ROOT/webroot/"

admitd >"$ROUTER_ROOT/var/log/admitd.out" 2>"$ROUTER_ROOT/var/log/admitd.log" &
pids+=($!)

# the factory test agent: on the loopback address here, with a key of this
# root (the line's test stations hold the same key)
cfm get lan.ip >/dev/null || cfm set lan.ip 127.0.0.1
key="$ROUTER_ROOT/etc/ate/message.key"
if [ ! -f "$key" ]; then
  install -d -m 0700 "$ROUTER_ROOT/etc/ate"
  (umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$key")
fi
ate >"$ROUTER_ROOT/var/log/ate.out" 2>"$ROUTER_ROOT/var/log/ate.log" &
pids+=($!)

sock="$ROUTER_ROOT/var/run/bus.sock"
cat <<HELP

The system runs in $ROUTER_ROOT (Ctrl-C stops it). In another shell:

  export ROUTER_ROOT=$ROUTER_ROOT PATH=$bin:\$PATH

  configuration:   cfm list | cfm get KEY | cfm set KEY VALUE | cfm -f list (factory area)
  watch the bus:   mosquitto_sub --unix $sock -v -t '#'
  send a message:  mosquitto_pub --unix $sock -t portal.restart -m ''
  tables:          sqlite3 $ROUTER_ROOT/cfg/db/auth.db '.tables'
                   sqlite3 $ROUTER_ROOT/var/mem.db 'select * from "auth-online"'
  kernel module:   portalmod show | portalmod offline 10.0.0.7 (a client leaves)
  a guest login:   sqlite3 $ROUTER_ROOT/cfg/db/default.db 'insert into "portal-auth" ("portal-type", "expeire-time") values (2, 24)'
                   mosquitto_pub --unix $sock -t auth.request.auth -m 'onekey~x~x~aa:bb:cc:dd:ee:01~10.0.0.5~demo~1'
  an e-mail code:  python3 -m aiosmtpd -n -l 127.0.0.1:8025   (in another shell: prints each mail)
                   cfm set test.email.smtp_server 127.0.0.1; cfm set test.email.smtp_port 8025
                   cfm set test.email.user_name portal@example.org; cfm set test.email.max_user 2
                   cfm set test.email.content 'Your code: \$\$CODE\$\$'
                   mosquitto_pub --unix $sock -t auth.send.email -m 'demo~guest@example.org~0'
                   (the body is Base64: echo BODY | base64 -d shows the code; it logs in twice)
                   mosquitto_pub --unix $sock -t auth.request.auth -m 'email~guest@example.org~CODE~aa:bb:cc:dd:ee:02~10.0.0.6~demo~1'
  redirect:        curl -v http://127.0.0.1:4433/ (clients listed in /var/mesh.db "mesh-sta" get a 302)
  factory agent:   atecli -k $key -a 127.0.0.1 nvram set MTU_DHCP=1480
                   atecli -k $key -a 127.0.0.1 Kelvo_mfg htmlVersionInfo   (the factory report)
  its hardware:    iofctl show | iofctl port 0 wan up 1000 full | iofctl press (the reset button)
  logs:            $ROUTER_ROOT/var/log/admitd.log, ate.log (more: echo 'admitd=4' > $ROUTER_ROOT/var/run/dbg_level)

HELP
wait -n "${pids[@]}" || true
