#!/usr/bin/env bash
# Loads the redirect server (rdserver, port 4433) with wrk at 64 and 1000
# concurrent connections, plain HTTP and TLS, and the same load against nginx
# (one worker, loopback, its own temporary prefix) answering a fixed 302.
#
# Fairness: both servers are pinned to the same core and wrk to others; each
# load runs ROUNDS times with the order of the servers alternated (ours first
# in odd rounds, nginx first in even ones), and every round prints its own
# ratio, the median of the rounds closing the load. nginx never closes a kept
# connection (keepalive_requests), speaks the same TLS versions as rdserver
# (1.2 and 1.3) with OpenSSL's default groups, as rdserver does, and uses the
# same certificate.
#
# OpenSSL's own defaults: the servers and wrk read an empty OpenSSL
# configuration of the benchmark's own (OPENSSL_CONF), so that the groups
# offered and chosen (X25519 first) are OpenSSL's built-in ones, not whatever
# the machine's openssl.cnf prefers; BENCH_HOST_OPENSSL=1 keeps the machine's.
# A host file that puts P-384 first makes each handshake about thirty times
# dearer (generic curve arithmetic), and the TLS rows at 1000 connections
# then measure the handshakes of the first seconds more than the requests.
# The header names the group each server chose.
#
# Per server and round: requests per second, latency p50/p99, the peak
# resident and peak private (anonymous) memory during the run, the server's
# processor time per request with its user part behind the slash (from /proc),
# and wake-ups per request: the server's (its threads' voluntary context
# switches, from /proc) and wrk's (perf's context-switch count of the client,
# "-" where perf cannot count). Private memory is what a server costs the
# router: the pages of shared libraries are shared with every other process.
# A third line per load shows the fixed page of port 443: the same server loop
# without the table reads of a redirect.
#
#   run.sh RDSERVER   (BENCH_SECONDS=N per run, default 5; BENCH_ROUNDS=N, default 3;
#                      BENCH_SERVER_CPU=N the servers' core, default 2, or the
#                      last core on a machine with fewer than four;
#                      BENCH_HOST_OPENSSL=1 the machine's OpenSSL configuration)
set -euo pipefail

rdserver=${1:?usage: run.sh path/to/rdserver}
rdserver=$(readlink -f "$rdserver")
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
ncpu=$(nproc)
if [ "$ncpu" -ge 4 ]; then
  server_cpu=${BENCH_SERVER_CPU:-2}
  # wrk on up to four other cores
  client_cpus=$(awk -v n="$ncpu" -v s="$server_cpu" 'BEGIN {
    k = 0; for (c = 0; c < n && k < 4; c++) if (c != s) { printf "%s%d", (k ? "," : ""), c; k++ } }')
else
  server_cpu=${BENCH_SERVER_CPU:-$((ncpu - 1))}
  client_cpus=$(awk -v n="$ncpu" -v s="$server_cpu" 'BEGIN {
    k = 0; for (c = 0; c < n; c++) if (c != s) { printf "%s%d", (k ? "," : ""), c; k++ }
    if (!k) printf "%d", s }')
fi

# Ports 4433 and 443 are the system's own: take a private network namespace.
if [ -z "${BENCH_IN_NETNS:-}" ]; then
  exec unshare -n env BENCH_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
ulimit -n 65536 2>/dev/null || ulimit -n 8192

for tool in wrk nginx sqlite3 taskset; do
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
if [ -z "${BENCH_HOST_OPENSSL:-}" ]; then
  : > "$work/openssl.cnf"
  export OPENSSL_CONF=$work/openssl.cnf
fi

# --- our server, with one wireless client of policy 3 (127.0.0.1) -----------
export ROUTER_ROOT=$work/root
mkdir -p "$ROUTER_ROOT/webroot" "$var/run" "$ROUTER_ROOT/cfg"
ln -s "$var" "$ROUTER_ROOT/var"
echo '<html></html>' > "$ROUTER_ROOT/webroot/portal_https2http.html"
# wrk opens all its connections from one address: lift the per-client cap.
"$(dirname "$rdserver")/cfm" set portal.redirect.client_conns 4096 >/dev/null
taskset -c "$server_cpu" "$rdserver" --max-conns 4096 > "$work/rd.out" 2> "$work/rd.err" &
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
  keepalive_requests 2147483647;
  keepalive_timeout 3600s;
  server {
    listen 127.0.0.1:8080;
    listen 127.0.0.1:8443 ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ecdh_curve auto;
    ssl_certificate $ROUTER_ROOT/etc/portal/server.crt;
    ssl_certificate_key $ROUTER_ROOT/etc/portal/server.key;
    location / { return 302 '$location'; }
  }
}
CONF
taskset -c "$server_cpu" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> "$work/nginx.err" &
ng_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done

# --- measurements -------------------------------------------------------------
to_ms() { # wrk latency text (1.2us, 3.4ms, 5.6s) to milliseconds
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}
# Whether perf can count the client's context switches here.
perf_ok=0
command -v perf >/dev/null && perf stat -x, -e context-switches -- true >/dev/null 2>&1 && perf_ok=1
# run URL CONNS: prints "rps p50 p99 client_switches" (switches "-" without perf)
run() {
  local out threads=4 pf="$work/perf.$RANDOM" cs="-"
  if [ $perf_ok = 1 ]; then
    out=$(perf stat -x, -o "$pf" -e context-switches -- \
      taskset -c "$client_cpus" wrk -t$threads -c"$2" -d"${seconds}s" --latency "$1" 2>&1)
    cs=$(awk -F, '$3 == "context-switches" && $1 ~ /^[0-9]+$/ {print $1}' "$pf")
    rm -f "$pf"
  else
    out=$(taskset -c "$client_cpus" wrk -t$threads -c"$2" -d"${seconds}s" --latency "$1" 2>&1)
  fi
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if [ -z "$rps" ]; then echo "0 0 0 -"; echo "$out" >&2; return; fi
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") ${cs:--}"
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
# switches PID: the voluntary context switches of all the process's threads
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches:/ {n += $2} END {print n + 0}'; }
# measure URL CONNS PID: prints "rps p50 p99 peak_rss peak_anon cpu_us_per_request
# server_wakeups_per_request client_wakeups_per_request"
measure() {
  local f="$work/peak.$RANDOM"
  sample "$3" "$f" &
  local sp=$!
  local line u0 t0 u1 t1 w0 w1
  read -r u0 t0 < <(cpu_ticks "$3")
  w0=$(switches "$3")
  line=$(run "$1" "$2")
  w1=$(switches "$3")
  read -r u1 t1 < <(cpu_ticks "$3")
  touch "$f.stop"
  wait "$sp"
  local rps p50 p99 ccs cpu wake
  read -r rps p50 p99 ccs <<<"$line"
  cpu=$(awk -v d=$((t1 - t0)) -v u=$((u1 - u0)) -v t="$tck" -v r="$rps" -v s="$seconds" \
    'BEGIN { if (r > 0) printf "%.1f/%.1f", d / t * 1e6 / (r * s), u / t * 1e6 / (r * s)
             else print "-" }')
  wake=$(awk -v w=$((w1 - w0)) -v c="$ccs" -v r="$rps" -v s="$seconds" \
    'BEGIN { if (r > 0) { printf "%.3f ", w / (r * s)
                          if (c ~ /^[0-9]+$/) printf "%.3f", c / (r * s); else printf "-" }
             else print "- -" }')
  echo "$rps $p50 $p99 $(cat "$f") $cpu $wake"
  rm -f "$f" "$f.stop"
}
median() { tr ' ' '\n' | grep -E '^[0-9.]+$' | sort -g | awk '{v[NR] = $1} END {
  if (!NR) { print "-"; exit }
  if (NR % 2) printf "%.2f", v[(NR + 1) / 2]; else printf "%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

group() { # the key exchange group a server chose with a client of the same OpenSSL set-up
  timeout 10 openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null |
    awk -F': ' '/^(Server Temp Key|Negotiated TLS1.3 group)/ {print $2; exit}'
}
echo "servers pinned to core $server_cpu, wrk to cores $client_cpus; $rounds rounds of ${seconds} s per server and load"
conf_text="the machine's"
[ -z "${BENCH_HOST_OPENSSL:-}" ] && conf_text="OpenSSL's built-in defaults (an empty file)"
echo "OpenSSL configuration: $conf_text; key exchange: rdserver $(group 4433), nginx $(group 8443)"
fmt='%-6s %5s %5s  %-8s %12s %9s %9s %10s %10s %10s %7s %7s   %s\n'
printf "$fmt" proto conns round server 'req/s' 'p50 ms' 'p99 ms' 'rss KiB' 'anon KiB' 'µs/req' \
  'srv w/r' 'cli w/r' 'ours/nginx'
line_of() { # proto conns round server fields... ratio
  printf "$fmt" "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$9" "${10}" "${11}" "${12}" "${13:-}"
}
summary=()
for proto in http https; do
  for conns in 64 1000; do
    if [ $proto = http ]; then ours=http://127.0.0.1:4433/a?b=c; theirs=http://127.0.0.1:8080/a?b=c
    else ours=https://127.0.0.1:4433/a?b=c; theirs=https://127.0.0.1:8443/a?b=c; fi
    o_ratios="" f_ratios=""
    for round in $(seq "$rounds"); do
      if [ $((round % 2)) = 1 ]; then
        read -r -a o < <(measure "$ours" $conns $rd_pid)
        read -r -a f < <(measure "${ours/4433/443}" $conns $rd_pid)
        read -r -a n < <(measure "$theirs" $conns $ng_pid)
      else
        read -r -a n < <(measure "$theirs" $conns $ng_pid)
        read -r -a f < <(measure "${ours/4433/443}" $conns $rd_pid)
        read -r -a o < <(measure "$ours" $conns $rd_pid)
      fi
      ratio() { awk -v a="$1" -v b="${n[0]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
      ro=$(ratio "${o[0]}") rf=$(ratio "${f[0]}")
      o_ratios+=" $ro" f_ratios+=" $rf"
      line_of $proto $conns "$round" rdserver "${o[@]}" "$ro"
      line_of $proto $conns "$round" page:443 "${f[@]}" "$rf"
      line_of $proto $conns "$round" nginx "${n[@]}"
    done
    summary+=("$(printf '%-6s %5d  redirect median %s (rounds:%s)  page median %s (rounds:%s)' \
      $proto $conns "$(median <<<"$o_ratios")" "$o_ratios" "$(median <<<"$f_ratios")" "$f_ratios")")
  done
done
echo "ours/nginx, median of $rounds alternated rounds:"
printf '%s\n' "${summary[@]}"
echo "peak resident memory over all runs: rdserver $(hwm_kb $rd_pid) KiB, nginx $(hwm_kb $ng_pid) KiB"
