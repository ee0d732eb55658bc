#!/usr/bin/env bash
# Runs the suite as on a small, busy CI machine: scripts/test.sh pinned to two
# cores with busy loops beside it on the same cores, several times in a row.
#   scripts/busy-test.sh [--cores 0,1] [--loops 16] [--runs 3] [test.sh arguments]
# e.g. scripts/busy-test.sh --runs 3 --tsan
# As root each run has a network and mount namespace of its own (loopback, /tmp,
# /run/lock, /run/netns, /run/korvalent), so that runs on other cores of the same
# machine share no port, lock or temporary file with it. Logs go to
# busy-test-logs/<time>-<n>.log; the run stops at the first failing run.
set -uo pipefail
cd "$(dirname "$0")/.."

cores=0,1
loops=16
runs=3
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift ;;
    --loops) loops=$2; shift ;;
    --runs) runs=$2; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) args+=("$1") ;;
  esac
  shift
done

busy=()
stop_busy() { [ ${#busy[@]} -gt 0 ] && kill "${busy[@]}" 2>/dev/null; }
trap stop_busy EXIT
for _ in $(seq "$loops"); do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  busy+=($!)
done

mkdir -p busy-test-logs
stamp=$(date +%Y%m%d-%H%M%S)
for run in $(seq "$runs"); do
  log="busy-test-logs/$stamp-$run.log"
  begin=$(date +%s)
  if [ "$(id -u)" -eq 0 ]; then
    unshare --net --mount --propagation private --fork bash -c '
      ip link set lo up
      mount -t tmpfs -o mode=1777 tmpfs /tmp
      mkdir -p /run/netns /run/korvalent /run/lock
      mount -t tmpfs -o mode=0755 tmpfs /run/netns
      mount -t tmpfs -o mode=1777 tmpfs /run/lock
      mount -t tmpfs -o mode=0755 tmpfs /run/korvalent
      cores=$1; shift
      exec taskset -c "$cores" scripts/test.sh "$@"' busy-test "$cores" "${args[@]}" >"$log" 2>&1
  else
    taskset -c "$cores" scripts/test.sh "${args[@]}" >"$log" 2>&1
  fi
  status=$?
  summary=$(grep -E "tests passed|tests failed out of" "$log" | tail -1)
  echo "run $run: exit $status after $(( $(date +%s) - begin )) s, load $(cut -d' ' -f1-3 /proc/loadavg): ${summary:-no summary} ($log)"
  [ "$status" -eq 0 ] || exit "$status"
done
