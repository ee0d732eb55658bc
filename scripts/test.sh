#!/usr/bin/env bash
# Installs what is missing, builds the whole suite and runs every test.
#   scripts/test.sh            normal build (build/)
#   scripts/test.sh --asan     AddressSanitizer + UBSan (build-asan/)
#   scripts/test.sh --tsan     ThreadSanitizer (build-tsan/)
#   scripts/test.sh --soak     only the long runs labelled soak (left out of every other run)
#   scripts/test.sh -L common  extra arguments go to ctest (here: only the label common)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

builddir=build
sanitize=""
soak=0
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) builddir=build-asan; sanitize=address ;;
    --tsan) builddir=build-tsan; sanitize=thread ;;
    --soak) soak=1 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) ctest_args+=("$1") ;;
  esac
  shift
done

kor_install_deps

jobs=$(nproc)
cmake -S . -B "$builddir" -G Ninja -DKOR_SANITIZE="$sanitize" >/dev/null
cmake --build "$builddir" -j "$jobs"
# Most tests spend their time waiting on timers, peers and the monitor's readings
# (one a second), not computing: two run side by side for each core, at least
# eight. Under a sanitizer they compute several times as much: one a core, at
# least four.
if [ -z "$sanitize" ]; then
  jobs=$((jobs * 2))
  [ "$jobs" -lt 8 ] && jobs=8
else
  [ "$jobs" -lt 4 ] && jobs=4
fi

# Allocation stacks end at the caller of malloc or new, so that an entry of
# lsan.supp matches only memory that a library we do not build allocated itself,
# never our own code that such a library called (a slot, an override). To see a
# leak's callers further up, run again with malloc_context_size=30.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:malloc_context_size=2
# Libraries we do not build that keep memory for the life of the process.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
# GUI tests draw on a virtual display of their own; nothing here needs a real one.
unset DISPLAY
cd "$builddir"
# The soak runs take half an hour or more: only --soak runs them, and then alone.
if [ "$soak" = 1 ]; then
  exec ctest --output-on-failure -L soak "${ctest_args[@]}"
fi
ctest_args=(-LE soak "${ctest_args[@]}")
ctest --output-on-failure -j "$jobs" --timeout 300 "${ctest_args[@]}"
