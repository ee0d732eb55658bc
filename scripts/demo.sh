#!/usr/bin/env bash
# Installs what is missing, builds the suite, lays out an installation directory
# and shows it at work. Later: the monitor daemon on a simulated UPS.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kor_install_deps
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
inst=$(mktemp -d /tmp/korvalent-demo.XXXXXX)
cmake --install build --prefix "$inst" >/dev/null
echo "Installed into $inst:"
ls "$inst"
