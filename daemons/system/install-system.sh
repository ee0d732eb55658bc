#!/bin/sh
# Makes this installation directory the system's Korvalent installation (run as root,
# once after "cmake --install", again after a move of the directory):
#   install-system.sh [--no-enable] [--enable "korsrv shutsrv ..."]
# - writes key PATH of section KORVALENT of /etc/korvalent.conf (other keys stay);
# - installs the init scripts korsrv, shutsrv and korcloud into /etc/init.d/ and the
#   systemd units korsrv.service, shutsrv.service and korcloud.service into
#   /etc/systemd/system/, each naming this directory;
# - enables the daemons to start with the system (default: korsrv and shutsrv, and
#   korcloud when korcloud.json is present), through systemctl where systemd runs,
#   else through update-rc.d, and starts each of them now through its installed init
#   script (which hands the start to systemd where systemd runs), so that after this
#   step every daemon enabled runs, the shutdown agent as well as the monitor. A daemon
#   already running is left running. --no-enable leaves both to the administrator.
# Test seams: KORVALENT_CONF (the file instead of /etc/korvalent.conf), KOR_INIT_DIRS
# (its first directory instead of /etc/init.d/), KOR_SYSTEMD_UNIT_DIR, KOR_SYSTEMD_RUN.
set -eu

enable=default
while [ $# -gt 0 ]; do
  case "$1" in
    --no-enable) enable="" ;;
    --enable) [ $# -ge 2 ] || { echo "install-system.sh: --enable needs a list" >&2; exit 2; }
              enable=$2; shift ;;
    -h|--help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "install-system.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

dir=$(cd "$(dirname "$0")" && pwd -P)/
programs="korsrv shutsrv korcloud"
for p in $programs; do
  [ -x "$dir$p" ] || { echo "install-system.sh: $dir$p is missing; run cmake --install first" >&2; exit 1; }
done
case "$dir" in
  *[!A-Za-z0-9/._+-]*) echo "install-system.sh: the installation directory $dir holds characters that the init scripts and units cannot take" >&2
                       exit 1 ;;
esac
if [ "$enable" = default ]; then
  enable="korsrv shutsrv"
  [ -f "${dir}korcloud.json" ] && enable="$enable korcloud"
fi
for p in $enable; do
  case " $programs " in *" $p "*) ;; *) echo "install-system.sh: unknown daemon $p" >&2; exit 2 ;; esac
done

conf=${KORVALENT_CONF:-/etc/korvalent.conf}
initdir=${KOR_INIT_DIRS:-/etc/init.d/}
initdir=${initdir%%:*}
initdir=${initdir%/}/
unitdir=${KOR_SYSTEMD_UNIT_DIR:-/etc/systemd/system}
unitdir=${unitdir%/}/

# The places this script writes must be writable before it writes anything: for an
# ordinary user they are not (/etc/korvalent.conf, /etc/init.d/, /etc/systemd/system/),
# and that is said in one line instead of the first write's own error.
writable() {
  d=$1
  while [ ! -e "$d" ]; do d=$(dirname "$d"); done
  [ -d "$d" ] && [ -w "$d" ]
}
for place in "$(dirname "$conf")" "$initdir" "$unitdir"; do
  writable "$place" && continue
  if [ "$(id -u)" != 0 ]; then
    echo "install-system.sh: run it as root: $place is not writable for this user; nothing was changed" >&2
    exit 4
  fi
  echo "install-system.sh: $place is not writable; nothing was changed" >&2
  exit 1
done

# Writes $2 to the file $1 through a temporary file in the same directory, with mode $3.
put() {
  tmp=$(mktemp "$1.XXXXXX")
  printf '%s' "$2" >"$tmp"
  chmod "$3" "$tmp"
  mv -f "$tmp" "$1"
}

# /etc/korvalent.conf: PATH of section KORVALENT set to this directory; every other
# line kept as it is. Section and key names are compared without regard to case.
mkdir -p "$(dirname "$conf")"
old=""
[ -f "$conf" ] && old=$(cat "$conf")
new=$(printf '%s\n' "$old" | awk -v path="$dir" '
  function flush() { if (insec && !done) { print "PATH = " path; done = 1 } }
  {
    line = $0; gsub(/^[ \t\r]+|[ \t\r]+$/, "", line)
    if (line ~ /^\[.*\]$/) {
      flush()
      insec = (toupper(line) == "[KORVALENT]")
      if (insec) seen = 1
    } else if (insec && !done && line !~ /^[;#]/ && index(line, "=") > 0) {
      key = substr(line, 1, index(line, "=") - 1); gsub(/[ \t]+$/, "", key)
      if (toupper(key) == "PATH") { print "PATH = " path; done = 1; next }
    }
    if (NR > 1 || $0 != "") print
  }
  END { flush(); if (!seen) { print "[KORVALENT]"; print "PATH = " path } }')
put "$conf" "$new
" 644
echo "Wrote PATH = $dir into $conf."

mkdir -p "$initdir" "$unitdir"
for p in $programs; do
  put "$initdir$p" "$(sed "s|@KORDIR@|$dir|g" "${dir}system/init.d/$p")
" 755
  put "$unitdir$p.service" "$(sed "s|@KORDIR@|$dir|g" "${dir}system/systemd/$p.service")
" 644
done
echo "Installed the init scripts $programs into $initdir and their systemd units into $unitdir."

[ -n "$enable" ] || exit 0
if [ -d "${KOR_SYSTEMD_RUN:-/run/systemd/system}" ] && command -v systemctl >/dev/null 2>&1; then
  systemctl daemon-reload
  for p in $enable; do systemctl enable "$p.service"; done
elif command -v update-rc.d >/dev/null 2>&1; then
  for p in $enable; do update-rc.d "$p" defaults; done
else
  echo "install-system.sh: neither systemctl nor update-rc.d found; enable $enable by hand." >&2
  exit 1
fi
echo "Enabled at boot: $enable."

failed=""
for p in $enable; do
  "$initdir$p" start || failed="$failed $p"
done
if [ -n "$failed" ]; then
  echo "install-system.sh: could not start:$failed (see above; their logs are in $dir)." >&2
  exit 1
fi
