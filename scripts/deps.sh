#!/usr/bin/env bash
# Installs the Debian packages the suite builds and tests with, asking dpkg first
# so that a machine that has them all makes no apt call. Sourced by test.sh and demo.sh.
KOR_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libcurl4-openssl-dev libncurses-dev libmbedtls-dev libhttp-parser-dev libssl-dev
  qtbase5-dev libqt5webkit5-dev
  python3 python3-aiosmtpd openssl curl poppler-utils
  xvfb xdotool openbox trayer tmux socat procps btrfs-progs
)

kor_install_deps() {
  local missing=()
  local p
  for p in "${KOR_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
