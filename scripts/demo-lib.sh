# Shared by demo.sh and demo-nft.sh (sourced from the top of the tree): the
# fresh-machine set-up and build, the demo's root, and the start of the bus
# broker and the programs. The programs are started through a runner, the
# command that puts them into their network namespace ("ip netns exec NS");
# their pids are collected in pids for the demo's cleanup.

top=$(pwd)
pids=()

# demo_setup ROOT_NAME: takes the root's lock (./.ROOT_NAME.lock, held until
# the demo ends), installs and builds, sets ROUTER_ROOT to ./ROOT_NAME and puts
# the programs first on PATH.
demo_setup() {
  # one demo at a time on a root: a second one would share its files
  exec 9>"$top/.$1.lock"
  if ! flock -n 9; then
    echo "another demo runs on ./$1: stop it first" >&2
    exit 1
  fi
  bash scripts/bootstrap.sh
  cmake -S . -B build -DPROJECT_TESTS=OFF -DPROJECT_BENCH=OFF >/dev/null
  cmake --build build -j"$(nproc)"
  export ROUTER_ROOT="$top/$1"
  bin="$top/build/bin"
  export PATH="$bin:$PATH"
}

sql() { sqlite3 -cmd '.timeout 5000' "$@"; }

# demo_start_broker RUNNER...: the bus broker on the root's socket, first of
# all: every program talks through it.
demo_start_broker() {
  sock="$ROUTER_ROOT/var/run/bus.sock"
  local conf="$ROUTER_ROOT/var/run/mosquitto.conf"
  cat > "$conf" <<CONF
per_listener_settings false
allow_anonymous true
persistence false
max_queued_messages 100000
# the largest payload taken, the same as the bus binding's own limit
# (setting bus.payload.max_bytes, default 65536)
message_size_limit 65536
log_dest file $ROUTER_ROOT/var/log/mosquitto.log
listener 0 $sock
CONF
  if [ "$(id -u)" = 0 ]; then echo "user root" >> "$conf"; fi
  rm -f "$sock"
  "$@" mosquitto -c "$conf" &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
}

# demo_start PROGRAM RUNNER...: the program in the background, its standard
# output in var/log/PROGRAM.out and its log in var/log/PROGRAM.log.
demo_start() {
  local prog=$1
  shift
  "$@" "$prog" >"$ROUTER_ROOT/var/log/$prog.out" 2>"$ROUTER_ROOT/var/log/$prog.log" &
  pids+=($!)
}

# demo_start_web RUNNER...: the web server's stand-in (the login pages on
# port 80, the form handler's callbacks on 127.0.0.1:80, docs/journey.md),
# waited for until it is ready.
demo_start_web() {
  demo_start portalweb "$@"
  for _ in $(seq 100); do
    grep -q 'portalweb: ready' "$ROUTER_ROOT/var/log/portalweb.out" 2>/dev/null && break
    sleep 0.1
  done
}

# demo_wait_online IP: waits (5 s at most) for the guest's row in the online
# table.
demo_wait_online() {
  for _ in $(seq 50); do
    [ -n "$(sql "$ROUTER_ROOT/var/mem.db" "select ip from \"auth-online\" where ip = '$1'" 2>/dev/null)" ] && break
    sleep 0.1
  done
}
