#!/usr/bin/env bash
# Loads the redirect server (rdserver, port 4433) with wrk at 64 and 1000
# concurrent connections, plain HTTP and TLS, and the same load against nginx
# (one worker, loopback, its own temporary prefix) answering a fixed 302.
# Prints requests per second, latency p50/p99, the server's peak resident
# and peak private (anonymous) memory during the run, and our figure over
# nginx's. A third line per load shows the fixed page of port 443: the same
# server loop without the table reads of a redirect. Private memory is what
# a server costs the router: the pages of shared libraries are shared with
# every other process. CPU is the server's own processor time per request
# (user and system, from /proc; the user part behind the slash), which the
# other loads of a shared machine change less than the rates.
#
#   run.sh RDSERVER          (BENCH_SECONDS=N per run, default 5)
set -euo pipefail

rdserver=${1:?usage: run.sh path/to/rdserver}
rdserver=$(readlink -f "$rdserver")
seconds=${BENCH_SECONDS:-5}

# Ports 4433 and 443 are the system's own: take a private network namespace.
if [ -z "${BENCH_IN_NETNS:-}" ]; then
  exec unshare -n env BENCH_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
ulimit -n 65536 2>/dev/null || ulimit -n 8192

for tool in wrk nginx sqlite3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/bootstrap.sh)"; exit 1; }
done

work=$(mktemp -d /tmp/bench-redirect-XXXXXX)
# var/ in memory, as /var is on the router (mesh.db lives there)
var=$(mktemp -d /dev/shm/bench-var-XXXXXX)
rd_pid="" ng_pid=""
cleanup() {
  [ -n "$rd_pid" ] && kill "$rd_pid" 2>/dev/null && wait "$rd_pid" 2>/dev/null || true
  [ -n "$ng_pid" ] && kill "$ng_pid" 2>/dev/null && wait "$ng_pid" 2>/dev/null || true
  rm -rf "$work" "$var"
}
trap cleanup EXIT

# --- our server, with one wireless client of policy 3 (127.0.0.1) -----------
export ROUTER_ROOT=$work/root
mkdir -p "$ROUTER_ROOT/webroot" "$var/run" "$ROUTER_ROOT/cfg"
ln -s "$var" "$ROUTER_ROOT/var"
echo '<html></html>' > "$ROUTER_ROOT/webroot/portal_https2http.html"
# wrk opens all its connections from one address: lift the per-client cap.
"$(dirname "$rdserver")/cfm" set portal.redirect.client_conns 4096 >/dev/null
"$rdserver" --max-conns 4096 > "$work/rd.out" 2> "$work/rd.err" &
rd_pid=$!
for _ in $(seq 100); do grep -q 'rdserver: ready' "$work/rd.out" && break; sleep 0.1; done
grep -q 'rdserver: ready' "$work/rd.out" || { echo "bench: rdserver did not start"; cat "$work/rd.err"; exit 1; }
sqlite3 "$ROUTER_ROOT/cfg/db/default.db" \
  "INSERT INTO \"portal-auth\"(\"id\",\"name\",\"portal-type\") VALUES(3,'bench',1);
   INSERT INTO \"portal-interface\"(\"interface\",\"wireless\",\"authid\") VALUES('guest',1,3);"
sqlite3 "$ROUTER_ROOT/var/mesh.db" \
  "INSERT INTO \"mesh-sta\"(\"mac\",\"ip\",\"freq band\",\"ssid\") VALUES('02:00:00:00:00:01','127.0.0.1',1,'guest');"
curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:4433/a?b=c' | grep -q 302 \
  || { echo "bench: rdserver does not redirect"; exit 1; }

# --- nginx with the same certificate, one worker -----------------------------
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
location='http://192.168.244.244/authManage/webpage_showpic.html?ID=3?data=http%3A%2F%2F127.0.0.1%3A8080%2Fa%3Fb%3Dc&rd=1'
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
error_log $work/nginx/logs/error.log crit;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:8080;
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $ROUTER_ROOT/etc/portal/server.crt;
    ssl_certificate_key $ROUTER_ROOT/etc/portal/server.key;
    location / { return 302 '$location'; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> "$work/nginx.err" &
ng_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done

# --- measurements -------------------------------------------------------------
to_ms() { # wrk latency text (1.2us, 3.4ms, 5.6s) to milliseconds
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}
# run URL CONNS: prints "rps p50 p99"
run() {
  local out threads=4
  out=$(wrk -t$threads -c"$2" -d"${seconds}s" --latency "$1" 2>&1)
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if [ -z "$rps" ]; then echo "0 0 0"; echo "$out" >&2; return; fi
  echo "$rps $(to_ms "$p50") $(to_ms "$p99")"
}
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# sample PID FILE: until FILE.stop appears, the peak of resident memory and
# of anonymous memory (KiB) of the process, written to FILE as "rss anon"
sample() {
  local pid=$1 out=$2 rss=0 anon=0 r a
  while [ ! -e "$out.stop" ]; do
    read -r r a < <(awk '/^Rss:/ {r = $2} /^Anonymous:/ {a = $2} END {print r + 0, a + 0}' \
      "/proc/$pid/smaps_rollup" 2>/dev/null || echo "0 0")
    [ "$r" -gt "$rss" ] && rss=$r
    [ "$a" -gt "$anon" ] && anon=$a
    sleep 0.05
  done
  echo "$rss $anon" > "$out"
}
# cpu_ticks PID: the process's user time and its user and system time so
# far, in clock ticks
cpu_ticks() { awk '{print $14, $14 + $15}' "/proc/$1/stat"; }
tck=$(getconf CLK_TCK)
# measure URL CONNS PID: prints "rps p50 p99 peak_rss peak_anon cpu_us_per_request"
measure() {
  local f="$work/peak.$RANDOM"
  sample "$3" "$f" &
  local sp=$!
  local line u0 t0 u1 t1
  read -r u0 t0 < <(cpu_ticks "$3")
  line=$(run "$1" "$2")
  read -r u1 t1 < <(cpu_ticks "$3")
  touch "$f.stop"
  wait "$sp"
  local cpu
  cpu=$(awk -v d=$((t1 - t0)) -v u=$((u1 - u0)) -v t="$tck" -v r="${line%% *}" -v s="$seconds" \
    'BEGIN { if (r > 0) printf "%.1f/%.1f", d / t * 1e6 / (r * s), u / t * 1e6 / (r * s)
             else print "-" }')
  echo "$line $(cat "$f") $cpu"
  rm -f "$f" "$f.stop"
}

printf '%-6s %5s  %-8s %12s %9s %9s %10s %10s %10s   %s\n' proto conns server 'req/s' 'p50 ms' \
  'p99 ms' 'rss KiB' 'anon KiB' 'µs/req' 'ours/nginx'
for proto in http https; do
  for conns in 64 1000; do
    if [ $proto = http ]; then ours=http://127.0.0.1:4433/a?b=c; theirs=http://127.0.0.1:8080/a?b=c
    else ours=https://127.0.0.1:4433/a?b=c; theirs=https://127.0.0.1:8443/a?b=c; fi
    read -r o_rps o_p50 o_p99 o_rss o_anon o_cpu < <(measure "$ours" $conns $rd_pid)
    # The fixed page on 443: the same server without the table reads.
    read -r f_rps f_p50 f_p99 f_rss f_anon f_cpu < <(measure "${ours/4433/443}" $conns $rd_pid)
    read -r n_rps n_p50 n_p99 n_rss n_anon n_cpu < <(measure "$theirs" $conns $ng_pid)
    ratio() { awk -v a="$1" -v b="$n_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
    printf '%-6s %5d  %-8s %12s %9s %9s %10s %10s %10s   %s\n' $proto $conns rdserver "$o_rps" \
      "$o_p50" "$o_p99" "$o_rss" "$o_anon" "$o_cpu" "$(ratio "$o_rps")"
    printf '%-6s %5d  %-8s %12s %9s %9s %10s %10s %10s   %s\n' $proto $conns page:443 "$f_rps" \
      "$f_p50" "$f_p99" "$f_rss" "$f_anon" "$f_cpu" "$(ratio "$f_rps")"
    printf '%-6s %5d  %-8s %12s %9s %9s %10s %10s %10s\n' $proto $conns nginx "$n_rps" "$n_p50" \
      "$n_p99" "$n_rss" "$n_anon" "$n_cpu"
  done
done
echo "peak resident memory over all runs: rdserver $(hwm_kb $rd_pid) KiB, nginx $(hwm_kb $ng_pid) KiB"
