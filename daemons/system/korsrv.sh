#!/bin/sh
# Control script of the monitor daemon korsrv of this installation directory:
#   korsrv.sh {start|stop|restart|force-reload|status}
# The configurators run "korsrv.sh restart" after they have stored new settings.
# Exit codes as init scripts have them (see korservice.sh beside it); without
# korservice.sh the installation is not whole: start and restart 5, status 4, stop 0.
dir=$(cd "$(dirname "$0")" && pwd -P) || exit 5
case "${1:-}" in
  start|stop|restart|force-reload|status)
    if [ $# -eq 1 ]; then
      [ -x "$dir/korservice.sh" ] && exec "$dir/korservice.sh" korsrv "$1"
      echo "korsrv: $dir/korservice.sh is not installed." >&2
      case "$1" in
        stop) exit 0 ;;
        status) exit 4 ;;
        *) exit 5 ;;
      esac
    fi ;;
esac
echo "Usage: $0 {start|stop|restart|force-reload|status}" >&2
exit 2
