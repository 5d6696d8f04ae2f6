#!/usr/bin/env bash
# Registers the main job's services in a machine root that scripts/install.sh has
# filled: what `tvgsc run-all` then runs, each after what it depends on and started
# again after a crash (after 1 s, then 5 s, then every 30 s; the count starts again
# after 5 minutes of running).
#
#   QTVG4E        the service (zimtvgesrv)
#   TVGStoreHost  the mail store's scanning host, watching every Maildir below the
#                 SMTP host's Maildir root; after QTVG4E
#   TVGRspamd     rspamd with the project's configuration, once its launcher is installed;
#                 ready (for what depends on it) once it answers a check
#   TVGSmtpHost   the SMTP host for virtual server 1, once it is installed; after QTVG4E
#                 (and rspamd)
#
# Safe to run again while nothing runs: every entry is written anew.
#
#   TVG_ROOT          the machine root (default: build/root)
#   TVG_RSPAMD_PORT   rspamd's loopback port (default 11333, the one the default
#                     configuration's anti-spam setting names; another port needs that
#                     setting changed to match)
set -euo pipefail
cd "$(dirname "$0")/.."
# What the services and these steps make below the root is the owner's alone (run.sh
# starts the supervisor from this shell, so its services keep the mask).
umask 077
export TVG_ROOT=${TVG_ROOT:-$PWD/build/root}
prog="$TVG_ROOT/c/Program Files/TVG4Exchange"
winprog='C:\Program Files\TVG4Exchange'
sc="$prog/tvgsc"

# The Maildir root where the SMTP host delivers (MaildirRoot at its default), and the
# demo recipient's Maildir in it (<MaildirRoot>\<domain>\<local part>).
mail_root="$TVG_ROOT/c/ProgramData/TVG4Exchange/Mail"
demo_maildir="$mail_root/example.test/demo"
failure=(--reset 300 --actions restart/1000/restart/5000/restart/30000)

# A plain program as an automatic service, written anew.
register() {
  local name=$1 command=$2
  shift 2
  "$sc" delete "$name" >/dev/null 2>&1 || true
  "$sc" create "$name" "$command" --start auto --plain "$@" >/dev/null
  "$sc" failure "$name" "${failure[@]}" >/dev/null
}
unregister() {
  "$sc" delete "$1" >/dev/null 2>&1 || true
}

# The service registers itself (and is left as it is when it already exists).
"$prog/zimtvgesrv" -Service
"$sc" config QTVG4E --start auto >/dev/null
"$sc" failure QTVG4E "${failure[@]}" >/dev/null

# The store host protects the whole root: every mailbox and Maildir++ folder in it,
# those the SMTP host makes later too.
(umask 077 && mkdir -p "$demo_maildir"/{tmp,new,cur,unscanned})
chmod 0700 "$TVG_ROOT/c/ProgramData/TVG4Exchange/Mail" "${demo_maildir%/*}" "$demo_maildir" \
  "$demo_maildir"/{tmp,new,cur,unscanned}
# Its stores and whether it scans what new/ already holds are the installation's
# registry values (HKLM\Software\TVG4Exchange\StoreHost), as the SMTP host's are.
register TVGStoreHost "\"$winprog\\tvgstorehost\"" \
  --depend QTVG4E --display "TVG4Exchange mail store host"

# rspamd: its launcher runs it in the foreground below the root; SIGTERM stops it
# (about 1.5 s, more while a cold start compiles its tables).
rspamd_launcher="$prog/rspamd/tvg-rspamd.sh"
rspamd_port=${TVG_RSPAMD_PORT:-11333}
if [[ -x "$rspamd_launcher" ]]; then
  mkdir -p "$TVG_ROOT/rspamd"  # its working folder: databases, caches, its log
  chmod 0700 "$TVG_ROOT/rspamd"
  # It counts as running for the SMTP host once it answers a check, not when its
  # process is there: until then every message would be refused for now.
  register TVGRspamd "\"$winprog\\rspamd\\tvg-rspamd.sh\" \"$TVG_ROOT/rspamd\" $rspamd_port" \
    --stop-timeout 20000 --display "rspamd for TVG4Exchange" \
    --ready "\"$winprog\\rspamd\\tvg-rspamd.sh\" --check $rspamd_port"
else
  unregister TVGRspamd
fi

if [[ -x "$prog/tvgsmtphost" ]]; then
  smtp_depends=(--depend QTVG4E)
  [[ -x "$rspamd_launcher" ]] && smtp_depends+=(--depend TVGRspamd)
  register TVGSmtpHost "\"$winprog\\tvgsmtphost\" --server 1" "${smtp_depends[@]}" \
    --display "TVG4Exchange SMTP host"
else
  unregister TVGSmtpHost
fi
