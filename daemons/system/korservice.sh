#!/bin/sh
# Starts, stops and reports one of the suite's daemons (korsrv, shutsrv, korcloud) of the
# installation directory that holds this script. korsrv.sh and the init scripts run it:
#   korservice.sh PROGRAM {start|stop|restart|force-reload|status}
# Exit codes as init scripts have them: 0 done (also: start of a running daemon, stop of a
# stopped one or of one that is not installed), 1 the action failed (also: stop without
# the helper korlock, when a daemon may still run), 2 unknown arguments,
# 3 status: not running, 4 status: cannot tell (or not installed; also for every user
# but root and the installation's owner); start, stop, restart: this user may not (only
# root or the installation's owner may; the owner may not stop root's running daemon),
# 5 the program is not installed, 6 this installation is not the one the installation
# file names (its programs would run on that one): nothing is done.
#
# A start that finds the lock held by another installation's daemon (one laid out beside
# this one with the same lock directory) fails and says so; this script stops and starts
# only its own installation's daemon.
#
# Where the lock file is, when it counts and which process a stop may signal is decided
# by the helper korlock beside this script, with the same code as every program of the
# suite: a lock file is trusted only when root or the installation's owner made it, and a
# daemon is signalled only by the process id in its lock file, held by that process and
# only after /proc/<pid>/exe shows that it runs the installation's own program.
#
# Where systemd runs and the installation's own unit for the program is installed,
# start, stop and restart go through systemctl, so that systemd keeps track of the daemon.
# Test seams: KOR_LOCK_DIR (lock directory, default /run/korvalent/), KOR_SYSTEMD_UNIT_DIR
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
helper=$dir/korlock
stopwait=${KOR_STOP_WAIT:-30}
case "$stopwait" in ''|*[!0-9]*) stopwait=30 ;; esac

# Without the helper the installation is not whole: nothing of it can run, and whether
# a daemon of it still runs cannot be told, so a stop cannot be said to have worked.
if [ ! -x "$helper" ]; then
  echo "$prog: $helper is not installed or not executable." >&2
  case "$action" in
    stop) exit 1 ;;
    status) exit 4 ;;
    *) exit 5 ;;
  esac
fi

# Asks the helper whether the daemon runs: found = 0 (running = its process id), 3 (not
# running), 4 (cannot tell: another user's lock file or process, another installation's
# daemon, a caller without the right, or a lock file that cannot be trusted) or 6 (this
# is not the installation the installation file names); why = the helper's line.
check() {
  running=""
  why=$("$helper" status "$prog" 2>&1)
  found=$?
  case "$found" in
    0) running=$why ;;
    3|4|6) ;;
    *) found=4 ;;
  esac
}

# The running daemon as the check found it: its process, or root's daemon, whose process
# id the installation's owner may not read (the helper answers 0 then).
daemon_text() {
  if [ "$running" = 0 ]; then echo "a process of root"; else echo "process $running"; fi
}

# Whether this user may start or stop the installation's daemons, and this installation
# is the one its programs run on; says why not. Its status: 0, 4 (this user may not) or 6.
may_run() {
  reason=$("$helper" may-run 2>&1)
  allowed=$?
  [ "$allowed" = 0 ] && return 0
  echo "$prog: $reason" >&2
  [ "$allowed" = 6 ] && return 6
  return 4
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
    echo "$prog is already running ($(daemon_text))."
    return 0
  fi
  may_run || return $?
  if [ ! -x "$program" ]; then
    echo "$prog: $program is not installed or not executable." >&2
    return 5
  fi
  # The daemon forks; its first process returns once the service runs, or with the
  # daemon's own exit status and a line on standard error saying why it could not start.
  # The daemon itself lets go of this script's output once it has reported its start.
  "$program" </dev/null
  status=$?
  if [ "$status" != 0 ]; then
    # Refused because an instance runs: this installation's (started meanwhile) is what
    # was asked for; another installation's is not.
    check
    if [ "$found" = 0 ]; then
      echo "$prog is already running ($(daemon_text))."
      return 0
    fi
    echo "$prog did not start (exit status $status)." >&2
    return 1
  fi
  check
  if [ "$found" = 0 ]; then
    echo "$prog started ($(daemon_text))."
  else
    echo "$prog started."
  fi
  return 0
}

# The checked stop, by the helper: one line saying what was found and done.
do_stop() {
  may_run || return $?
  # The monitor writes its stop record and releases the UPS before it ends.
  report=$("$helper" stop "$prog" "$stopwait" 2>&1)
  status=$?
  if [ "$status" = 0 ]; then
    echo "$report"
    return 0
  fi
  echo "$report" >&2
  # 4: root's daemon runs and this user, the installation's owner, may not stop it.
  [ "$status" = 4 ] && return 4
  return 1
}

do_status() {
  if [ ! -x "$program" ]; then
    echo "$prog is not installed ($program is missing)."
    return 4
  fi
  check
  case "$found" in
    0) echo "$prog is running ($(daemon_text))."; return 0 ;;
    3) echo "$prog is not running."; return 3 ;;
    6) echo "$prog: $why"; return 6 ;;
    *) echo "$prog: cannot tell whether it runs ($why)."; return 4 ;;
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
    # A stop that signalled nothing because the lock file is not our daemon's (a file
    # another user left, a process of another program) leaves nothing of ours to stop:
    # the start goes on, and the daemon's own lock decides.
    do_stop
    stopped=$?
    if [ "$stopped" = 1 ]; then
      check
      [ "$found" = 0 ] && exit 1
    elif [ "$stopped" != 0 ]; then
      exit "$stopped"
    fi
    do_start ;;
  status) do_status ;;
esac
