#!/usr/bin/env bash
# Runs rspamd for the anti-spam filter in the foreground, with everything it writes
# (pid file, databases, caches, log, temporary files) inside WORKDIR and its normal
# worker listening on 127.0.0.1:PORT and on the Unix socket WORKDIR/run/normal-PORT.sock
# (mode 0600) only. The configuration is the one next to this
# script: Debian's rspamd rules with every module that would reach the network
# switched off, DNS pointed at loopback, a short suffix list, and the product's own
# rules for obscene and formal mail.
#
#   tvg-rspamd.sh WORKDIR PORT [WORKERS]
#   tvg-rspamd.sh --check PORT    exits 0 once the daemon on 127.0.0.1:PORT answers a
#                                 check of a test message (the supervisor's ready check:
#                                 an open port alone is no daemon that can scan yet)
#
# The script execs rspamd, so its process id is rspamd's (also in WORKDIR/run/rspamd.pid):
# SIGTERM stops it (about 1.5 s). Ready when GET http://127.0.0.1:PORT/ping answers
# "pong". WORKERS is the number of scanning processes (rspamd's `count` of its normal
# worker), by default one per CPU this process may run on, at most 64: a site's rspamd
# scales with its cores, and so does the road in front of it.
set -euo pipefail
usage() { echo "usage: tvg-rspamd.sh WORKDIR PORT [WORKERS] | --check PORT" >&2; exit 2; }

if [[ ${1:-} == --check ]]; then
  [[ $# -eq 2 && $2 =~ ^[0-9]+$ ]] && (($2 > 0 && $2 < 65536)) || usage
  body=$'Subject: ready check\r\n\r\nready check\r\n'
  # Bash's own TCP client, bounded in time; the answer must be a scan's.
  answer=$(timeout 5 bash -c '
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "POST /checkv2 HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s" "${#2}" "$2" >&3
    cat <&3' check "$2" "$body" 2>/dev/null) || exit 1
  [[ $answer == "HTTP/1."*" 200 "* && $answer == *'"action"'* ]] && exit 0
  exit 1
fi
[[ $# -ge 2 && $# -le 3 ]] || usage
work=$1
port=$2
cpus=$(nproc 2>/dev/null || echo 1)
((cpus > 64)) && cpus=64
workers=${3:-$cpus}
[[ $port =~ ^[0-9]+$ ]] && ((port > 0 && port < 65536)) || usage
[[ $workers =~ ^[0-9]+$ ]] && ((workers > 0 && workers <= 64)) || usage
conf=$(cd "$(dirname "$0")" && pwd)
rspamd=${TVG_RSPAMD:-/usr/bin/rspamd}
[[ -x $rspamd ]] || { echo "tvg-rspamd.sh: $rspamd is not installed" >&2; exit 1; }

mkdir -p "$work"
work=$(cd "$work" && pwd)
# rspamd keeps its control socket in the database folder; a socket path has a small
# limit, so a work folder deep below the file system cannot serve.
if ((${#work} > 80)); then
  echo "tvg-rspamd.sh: the work folder's path is too long for rspamd's sockets" >&2
  exit 1
fi
umask 077
mkdir -p "$work/run" "$work/db" "$work/log" "$work/tmp"

user=()
if [[ $(id -u) -eq 0 ]]; then
  # rspamd refuses to keep root unless told; the folders above are root's alone.
  user=(-u root -g root -i)
fi

# The Unix socket's path goes into rspamd's configuration text: a folder whose path
# holds a character sed or rspamd would read goes without the socket (checks then
# connect over TCP).
socket_edit=(-e "s|@RUNDIR@|$work/run|g")
[[ $work =~ ^/[A-Za-z0-9._/+-]+$ ]] || socket_edit=(-e "/@RUNDIR@/d")
sed -e "s/@PORT@/$port/g" -e "s/@WORKERS@/$workers/g" "${socket_edit[@]}" \
  "$conf/rspamd.conf.in" >"$work/rspamd.conf"
# rspamd writes no pid file in the foreground; exec keeps this shell's process id.
echo $$ >"$work/run/rspamd.pid"

exec "$rspamd" -f "${user[@]}" -c "$work/rspamd.conf" \
  --var=LOCAL_CONFDIR="$conf" \
  --var=RUNDIR="$work/run" \
  --var=DBDIR="$work/db" \
  --var=LOGDIR="$work/log" \
  --var=TVG_TMPDIR="$work/tmp"
