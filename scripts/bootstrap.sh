#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libsqlite3-dev sqlite3
  mosquitto mosquitto-clients libmosquitto-dev
  libcjson-dev
  libcurl4-openssl-dev curl
  libssl-dev openssl
  libesmtp-dev
  python3-aiosmtpd
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux procps psmisc
  wrk nginx-light nftables
  dnsmasq-base bind9-dnsutils
  systemd
  chromium
  clang libclang-rt-dev
  busybox isc-dhcp-client
  libnftables-dev python3
  linux-perf valgrind
  prometheus
)
# Node.js and npm run the browser test's DevTools client (tests/journey); a
# machine whose node came with its own npm keeps both.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The broker is started by whoever runs the system (demo, tests); the
# distribution's own service would only hold port 1883 for nothing.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now mosquitto >/dev/null 2>&1 || true
  systemctl disable --now prometheus >/dev/null 2>&1 || true
fi
if command -v service >/dev/null 2>&1; then
  service mosquitto stop >/dev/null 2>&1 || true
  service nginx stop >/dev/null 2>&1 || true
  # promtool and a Prometheus server started by the tests are all that is
  # wanted of the package
  service prometheus stop >/dev/null 2>&1 || true
fi
