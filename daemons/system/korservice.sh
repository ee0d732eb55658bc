#!/bin/sh
# Starts, stops and reports one of the suite's daemons (korsrv, shutsrv, korcloud) of the
# installation directory that holds this script. korsrv.sh and the init scripts run it:
#   korservice.sh PROGRAM {start|stop|restart|force-reload|status}
# Exit codes as init scripts have them: 0 done (also: start of a running daemon, stop of a
# stopped one), 1 the action failed, 2 unknown arguments, 3 status: not running,
# 4 status: cannot tell, 5 the program is not installed.
#
# A daemon is stopped only by the process id in its lock file, and only after
# /proc/<pid>/exe shows that this process runs the installation's own program: the lock
# directory is writable by everyone and a lock file outlives its daemon, so the id in it
# may by now name any other process.
#
# Where systemd runs and the installation's own unit for the program is installed,
# start, stop and restart go through systemctl, so that systemd keeps track of the daemon.
# Test seams: KOR_LOCK_DIR (lock directory, default /var/lock/), KOR_SYSTEMD_UNIT_DIR
# (default /etc/systemd/system), KOR_SYSTEMD_RUN (default /run/systemd/system),
# KOR_STOP_WAIT (seconds a daemon gets to stop after SIGTERM, default 30).

usage() {
  echo "Usage: $1 {start|stop|restart|force-reload|status}" >&2
  exit 2
}

prog=${1:-}
action=${2:-}
case "$prog" in
  korsrv|shutsrv|korcloud) ;;
  *) echo "Usage: korservice.sh {korsrv|shutsrv|korcloud} {start|stop|restart|force-reload|status}" >&2
     exit 2 ;;
esac
[ $# -eq 2 ] || usage "$prog"
case "$action" in
  start|stop|restart|force-reload|status) ;;
  *) usage "$prog" ;;
esac

dir=$(cd "$(dirname "$0")" && pwd -P) || exit 1
program=$dir/$prog
lockdir=${KOR_LOCK_DIR:-/var/lock/}
lock=${lockdir%/}/$prog
stopwait=${KOR_STOP_WAIT:-30}
case "$stopwait" in ''|*[!0-9]*) stopwait=30 ;; esac

# Looks at the lock file: pid = the process id it names (empty when none); found = 0 when
# that process runs this installation's program (running = pid then, else empty), 1 when
# no such process runs, 4 when the process cannot be examined (another user's, for a
# caller without the right).
check() {
  pid=""
  running=""
  found=1
  [ -f "$lock" ] && [ ! -L "$lock" ] || return 0
  # The lock file is the daemon user's (mode 0640): another user cannot tell.
  if [ ! -r "$lock" ]; then found=4; return 0; fi
  pid=$(head -n 1 "$lock" 2>/dev/null)
  case "$pid" in ''|*[!0-9]*|??????????*) pid=""; return 0 ;; esac
  [ "$pid" -gt 1 ] && [ -d "/proc/$pid" ] || return 0
  if ! exe=$(readlink "/proc/$pid/exe" 2>/dev/null); then
    # A zombie has no executable any more; a live process of another user hides it.
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
    if [ -n "$state" ] && [ "$state" != Z ]; then found=4; fi
    return 0
  fi
  # After an upgrade the running daemon's file has been replaced: still ours.
  case "$exe" in
    "$program"|"$program (deleted)") running=$pid; found=0 ;;
  esac
  return 0
}

# Whether systemd should carry out the action: it runs the system, our unit for the
# program is installed, and this script was not itself started by systemd's redirection.
via_systemd() {
  [ -z "${_SYSTEMCTL_SKIP_REDIRECT:-}" ] || return 1
  [ -d "${KOR_SYSTEMD_RUN:-/run/systemd/system}" ] || return 1
  [ -f "${KOR_SYSTEMD_UNIT_DIR:-/etc/systemd/system}/$prog.service" ] || return 1
  command -v systemctl >/dev/null 2>&1
}

do_start() {
  check
  if [ "$found" = 0 ]; then
    echo "$prog is already running (process $running)."
    return 0
  fi
  if [ ! -x "$program" ]; then
    echo "$prog: $program is not installed or not executable." >&2
    return 5
  fi
  # The daemon forks; its first process returns once the service runs, or with the
  # daemon's own exit status and a line on standard error saying why it could not start.
  "$program" </dev/null
  status=$?
  if [ "$status" != 0 ]; then
    echo "$prog did not start (exit status $status)." >&2
    return 1
  fi
  check
  if [ "$found" = 0 ]; then
    echo "$prog started (process $running)."
  else
    echo "$prog started."
  fi
  return 0
}

do_stop() {
  check
  if [ "$found" = 4 ]; then
    echo "$prog: no right to read $lock or to examine its process; nothing signalled." >&2
    return 1
  fi
  if [ "$found" != 0 ]; then
    if [ -n "$pid" ] && [ -d "/proc/$pid" ]; then
      echo "$prog is not running (the lock file names process $pid, which is not $program; nothing signalled)."
    else
      echo "$prog is not running."
    fi
    return 0
  fi
  victim=$running
  kill -TERM "$victim" 2>/dev/null
  # The monitor writes its stop record and releases the UPS before it ends.
  waited=0
  while :; do
    check
    [ "$found" = 0 ] && [ "$running" = "$victim" ] || break
    if [ "$waited" -ge $((stopwait * 10)) ]; then
      echo "$prog (process $victim) did not stop within $stopwait s of SIGTERM; sending SIGKILL." >&2
      kill -KILL "$victim" 2>/dev/null
      sleep 1
      check
      if [ "$found" = 0 ] && [ "$running" = "$victim" ]; then
        echo "$prog (process $victim) does not end." >&2
        return 1
      fi
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "$prog stopped."
  return 0
}

do_status() {
  check
  case "$found" in
    0) echo "$prog is running (process $running)."; return 0 ;;
    4) echo "$prog: cannot tell whether it runs (no right to read $lock or to examine its process)."; return 4 ;;
    *) echo "$prog is not running."; return 3 ;;
  esac
}

if [ "$action" != status ] && via_systemd; then
  case "$action" in force-reload) action=restart ;; esac
  exec systemctl "$action" "$prog.service"
fi

case "$action" in
  start) do_start ;;
  stop) do_stop ;;
  restart|force-reload)
    do_stop || exit 1
    do_start ;;
  status) do_status ;;
esac
