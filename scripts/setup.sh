#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the program need.
# Idempotent; run as root (or through sudo) on Debian 12.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-format
  libboost1.81-dev libboost-thread1.81-dev libboost-regex1.81-dev
  libboost-filesystem1.81-dev libboost-date-time1.81-dev libboost-chrono1.81-dev
  libboost-system1.81-dev
  libssl-dev libjsoncpp-dev libpugixml-dev
  qt6-base-dev
  # run time: Qt's own texts in Chinese (qtbase_zh_CN)
  qt6-translations-l10n
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # run time
  ca-certificates fonts-wqy-microhei locales
  # test peers
  curl nginx-light openssl socat tinyproxy python3-aiosmtpd xvfb xdotool trayer
  # the install check: the installed desktop entry is validated
  desktop-file-utils
  # the desktop smoke test: session bus, accessibility bus and its Python client, X window facts, and a
  # window manager to run the program under
  dbus at-spi2-core python3-pyatspi x11-utils openbox
  # benchmarks
  wrk squid time
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The packaged servers must not run as system services: the tests start their own on free ports.
for svc in nginx tinyproxy squid; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done
exit 0
