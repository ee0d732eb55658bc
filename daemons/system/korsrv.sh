#!/bin/sh
# Control script of the monitor daemon korsrv of this installation directory:
#   korsrv.sh {start|stop|restart|force-reload|status}
# The configurators run "korsrv.sh restart" after they have stored new settings.
# Exit codes as init scripts have them (see korservice.sh beside it).
dir=$(cd "$(dirname "$0")" && pwd -P) || exit 1
case "${1:-}" in
  start|stop|restart|force-reload|status) [ $# -eq 1 ] && exec "$dir/korservice.sh" korsrv "$1" ;;
esac
echo "Usage: $0 {start|stop|restart|force-reload|status}" >&2
exit 2
