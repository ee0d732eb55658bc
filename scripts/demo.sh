#!/usr/bin/env bash
# The suite at work in about half a minute. Installs what is missing, builds,
# lays out a temporary installation directory and runs the monitor daemon korsrv
# on a simulated Lumora UPS; then the simulated mains fail and a client shows
# the UPS on battery, the event in the event log and the shutdown countdown.
# Everything lives in one temporary directory (nothing under /etc or /run/korvalent,
# a stand-in `shutdown` first on PATH); Ctrl-C stops everything and removes it.
#   scripts/demo.sh                    build and run
#   scripts/demo.sh --no-build         use the build directory as it is
#   scripts/demo.sh --build-dir DIR    build directory (default build/)
#   scripts/demo.sh --keep             leave the temporary directory for a look
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build
do_build=1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) do_build=0 ;;
    --build-dir) build=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ -t 1 ]; then bold=$'\033[1m'; plain=$'\033[0m'; else bold=""; plain=""; fi
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
note() { printf '   %s\n' "$*"; }

if [ "$do_build" = 1 ]; then
  . scripts/deps.sh
  say "Installing missing Debian packages and building (the first build takes a few minutes)"
  kor_install_deps
  mkdir -p "$build"
  # Only what an installation holds and the demo's two tools; the tests and benchmarks
  # are built by scripts/test.sh. A line every tenth of the way shows the progress,
  # as soon as ninja has written it: the shell reads line by line (an awk such as
  # mawk would wait for a whole block of input first).
  note "building the suite's programs and libraries, the simulator upssim and korwatch"
  progress() {
    local line shown=0 step
    while IFS= read -r line; do
      [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
      [ "${BASH_REMATCH[2]}" -gt 0 ] || continue
      step=$((10 * BASH_REMATCH[1] / BASH_REMATCH[2]))
      if [ "$step" -gt "$shown" ]; then
        printf '   built %d of %d steps\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
        shown=$step
      fi
    done
  }
  if ! { cmake -S . -B "$build" -G Ninja &&
         cmake --build "$build" -j "$(nproc)" --target deliverables upssim korwatch; } 2>&1 |
       tee "$build/demo-build.log" | progress; then
    tail -n 40 "$build/demo-build.log" >&2
    echo "demo.sh: the build failed; the whole log is $build/demo-build.log" >&2
    exit 1
  fi
  note "built into $build/ (log: $build/demo-build.log)"
fi
stage=$(cd "$build" && pwd)/stage
for tool in upssim korwatch korsrv pwrsrv.so pwrcli.so; do
  [ -e "$stage/$tool" ] || { echo "demo.sh: $stage/$tool is missing; build first" >&2; exit 1; }
done

# --- Cleanup: runs on every exit, also after Ctrl-C -----------------------------------------
tmp=""
inst=""
sim_pid=""
korsrv_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  # A monitor screen interrupted by Ctrl-C may leave the terminal in its own modes.
  [ -t 1 ] && stty sane 2>/dev/null || true
  [ "$status" = 0 ] || note "Stopping everything."
  if [ -n "$korsrv_pid" ] && kill -0 "$korsrv_pid" 2>/dev/null; then
    note "korsrv gets SIGTERM: the monitor writes its stop record and releases the UPS."
    kill -TERM "$korsrv_pid" 2>/dev/null || true
    # Gone, or only a zombie left for init to collect.
    for _ in $(seq 100); do
      [ "$(cut -d' ' -f3 "/proc/$korsrv_pid/stat" 2>/dev/null || echo Z)" = Z ] && break
      sleep 0.1
    done
    kill -KILL "$korsrv_pid" 2>/dev/null || true
  fi

  if [ -n "$sim_pid" ]; then
    # In a subshell: a simulator already gone must not take the script down with SIGPIPE.
    (echo quit >&3) 2>/dev/null || true
    exec 3>&- || true
    for _ in $(seq 30); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ -n "$korsrv_pid" ] && [ -f "${inst}000/pwrsrv.log" ]; then
    # The log also holds the monitor's step lines, the calls it made ("MonTimer::Stop()",
    # "UpsDL::Stop(); UpsDL::Unload()"): they are for a developer. Its last step says
    # whether it let the UPS go; its other lines tell what it found and did.
    if tail -n 1 "${inst}000/pwrsrv.log" | grep -q 'UpsDL::Stop(); UpsDL::Unload()$'; then
      note "The monitor stopped in order and let the UPS go."
    fi
    note "Last lines of the monitor's log ${inst}000/pwrsrv.log (its step lines left out):"
    grep -Ev '^[0-9/]+ [0-9:]+ [0-9]+ ([A-Za-z_]+::[A-Za-z_]+\([^)]*\)(; )?)+$' "${inst}000/pwrsrv.log" |
      tail -n 3 | sed 's/^/     /'
  fi
  if [ -n "$tmp" ]; then
    if [ "$keep" = 1 ]; then
      note "Kept $tmp for a look."
    else
      rm -rf "$tmp"
      note "Removed $tmp."
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo; note "Interrupted."; exit 130' INT TERM HUP

# --- A temporary installation ------------------------------------------------------------------
tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvalent-demo.XXXXXX")
inst=$tmp/inst/
mkdir -p "$inst" "$tmp/lock" "$tmp/dev" "$tmp/bin"
say "Installing the suite into $inst"
cmake --install "$build" --prefix "$inst" >/dev/null
# The installation file the programs read instead of /etc/korvalent.conf.
printf '[KORVALENT]\nPATH = %s\n' "$inst" >"$tmp/korvalent.conf"
export KORVALENT_CONF=$tmp/korvalent.conf
# Lock files go here instead of /run/korvalent.
export KOR_LOCK_DIR=$tmp/lock
# The serial library opens port p as $tmp/dev/ttyS(p-1): the simulator's terminal.
export KOR_RS232_DEVICE=$tmp/dev/ttyS%d
# Nothing can switch this computer off: `shutdown` is a stand-in that only says so.
printf '#!/bin/sh\necho "demo: shutdown $* (not done)" >>"%s/shutdown.log"\n' "$tmp" >"$tmp/bin/shutdown"
chmod +x "$tmp/bin/shutdown"
export PATH=$tmp/bin:$PATH
# The programs' per-user settings (~/.korvalent) stay in here too.
mkdir -p "$tmp/home"
export HOME=$tmp/home

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# UPS directory 000: the installation's defaults, set for a Lumora 1000 (type 3, the Lumora
# line) on serial port 1. The demo never lets a countdown end, so the simulated unit is not
# to be switched off either (NBSHUTDOWN = 0): with it on, the monitor's start would warn
# that no power-on is programmed, which concerns a real installation only.
mkdir -p "${inst}000"
cp "$inst"default/* "${inst}000/"
sed -i -e 's/^UPSTYPE = .*/UPSTYPE = 3/' -e 's/^UPSDL = .*/UPSDL = lumoradrv/' \
  -e 's/^COMMDL = .*/COMMDL = rs232/' -e 's/^COMMPORT = .*/COMMPORT = 1/' \
  -e 's/^NBSHUTDOWN = .*/NBSHUTDOWN = 0/' \
  -e "s/^PORT = .*/PORT = $port/" "${inst}000/pwrsrv.cfg"
printf '[SRVLIST]\n0 = 000\n' >"${inst}srvlist.cfg"
note "UPS directory ${inst}000: driver lumoradrv, serial library rs232, port 1"
note "monitor server port $port on 127.0.0.1"

# --- The simulated UPS -------------------------------------------------------------------------
say "Starting a simulated Lumora UPS (upssim) on a pseudo-terminal"
mkfifo "$tmp/upssim.ctl"
"$stage/upssim" --mode lumora --family 1 --link "$tmp/dev/ttyS0" --log "$tmp/upssim.frames" \
  <"$tmp/upssim.ctl" >"$tmp/upssim.out" 2>&1 &
sim_pid=$!
exec 3>"$tmp/upssim.ctl"
note "upssim runs as process $sim_pid"
for _ in $(seq 100); do [ -L "$tmp/dev/ttyS0" ] && break; sleep 0.05; done
[ -L "$tmp/dev/ttyS0" ] || { echo "demo.sh: upssim did not start" >&2; cat "$tmp/upssim.out" >&2; exit 1; }
note "$(head -n1 "$tmp/upssim.out"), linked as $tmp/dev/ttyS0"

# --- The monitor daemon ------------------------------------------------------------------------
say "Starting the monitor daemon: ${inst}korsrv"
if ! "${inst}korsrv" >>"$tmp/korsrv.out" 2>&1; then
  cat "$tmp/korsrv.out" >&2
  exit 1
fi
korsrv_pid=$(head -n1 "$tmp/lock/korsrv")
note "korsrv runs as process $korsrv_pid (lock file $tmp/lock/korsrv)"

client() { "$stage/korwatch" --lib "${inst}pwrcli.so" --port "$port" "$@"; }
if ! client --wait-ups 20 --count 0; then
  echo "demo.sh: the monitor did not reach the simulated UPS; its log:" >&2
  cat "${inst}000/pwrsrv.log" >&2
  exit 1
fi
if [ -t 0 ] && [ -t 1 ] && [ -x "${inst}ckorcli" ] && [ "${KOR_DEMO_PLAIN:-0}" != 1 ]; then
  # On a terminal: the text-mode monitor, following this server through pwrcli.so.
  printf '[CLILIST]\n0 = demo;127.0.0.1;%s\n' "$port" >"${inst}pwrcli.cfg"
  say "The text-mode monitor ckorcli follows the UPS; in 8 s the simulated mains fail"
  note "Watch the operating mode turn to battery and the shutdown countdown start."
  note "ESC leaves the monitor (it leaves by itself after 30 s). Starting in 3 s..."
  sleep 3
  (sleep 8; echo "event mains-off" >&3) &
  timeout --foreground 30 "${inst}ckorcli" || true
  stty sane 2>/dev/null || true
  say "Back from ckorcli: the state as a client sees it now"
  client --count 3
else
  say "The UPS as a client sees it through pwrcli.so (one line a second)"
  client --count 4

  # --- Mains failure ---------------------------------------------------------------------------
  say "The mains fail (upssim: event mains-off)"
  echo "event mains-off" >&3
  note "The monitor sees the UPS on battery, writes event 10 to ${inst}000/logevt.rgt"
  note "and starts the on-battery countdown OPBAT (300 s unless pwrsrv.cfg says otherwise)."
  client --count 6
fi

say "The event log, downloaded through the client library (//LOGEVTFILE//)"
client --events

say "That was the suite at work. Stopping everything"
