#!/bin/sh
#
# description: Korvalent UPS monitor \
#              server daemon
# processname: korsrv
case "$1" in
  start|stop|restart) exit 0 ;;
esac
