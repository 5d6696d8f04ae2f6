#!/usr/bin/env bash
# Installs a build into a machine root as the installer lays it out: the programs and
# product libraries under C:\Program Files\TVG4Exchange of the root, the component
# libraries registered, the engine libraries registered for the engine host, the
# signature set and the default configuration (unless the root already has one).
#
#   scripts/install.sh BIN_FOLDER       (machine root: TVG_ROOT, default build/root)
#
# Libraries that exist only for the tests (the scripted engine, the COM test
# servers, the stand-ins) are never installed: the product folder holds what the
# product runs. The build lists them in BIN_FOLDER/test-libraries.txt; the release
# build does not make them, but an earlier build may have left them in its folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:?usage: scripts/install.sh BIN_FOLDER}
bin=$(cd "$bin" && pwd)
export TVG_ROOT=${TVG_ROOT:-$PWD/build/root}
prog="$TVG_ROOT/c/Program Files/TVG4Exchange"
# Nothing of the installation is other users' to read: the programs and libraries are
# the owner's and the group's (administrators), the data the owner's alone. Others may
# only pass through the root to the endpoints, where the peer's credentials decide.
umask 027
mkdir -p "$prog"
chmod 0711 "$TVG_ROOT"
chmod 0750 "$TVG_ROOT/c" "$TVG_ROOT/c/Program Files" "$prog"

test_libraries=(libScriptEngine.so libComTestClient.so libComTestServer.so
                libstorehost_testplugin.so libSmtpTestEngine.so libsmtphost_testsink.so)
if [[ -f "$bin/test-libraries.txt" ]]; then
  mapfile -t listed <"$bin/test-libraries.txt"
  test_libraries+=("${listed[@]}")
fi
is_test_library() {
  local name=$1 t
  for t in "${test_libraries[@]}"; do [[ $name == "$t" ]] && return 0; done
  return 1
}

for f in zimtvgesrv tvgsc tvgregsvr tvgreg tvgevents tvgenginehost tvgscan tvgstorehost \
         tvgsmtphost CfgXmlImport basereload tvgconsole; do
  install -m 0750 "$bin/$f" "$prog/$f"
done
for lib in "$bin"/*.so; do
  name=$(basename "$lib")
  if is_test_library "$name"; then
    rm -f "$prog/$name"  # left by an earlier installation
    continue
  fi
  if [[ -L $lib ]]; then
    # A second name of a library of this folder (libLog.so -> liblog.so, the name it is
    # loaded by at run time): a link again, never a copy, or a process that loads it by
    # both names would hold two separate instances of it.
    ln -sfn "$(basename "$(readlink "$lib")")" "$prog/$name"
  else
    install -m 0640 "$lib" "$prog/"
  fi
done
if [[ -d "$bin/bases" ]]; then
  mkdir -p "$prog/bases"
  chmod 0750 "$prog/bases"
  install -m 0640 "$bin/bases"/* "$prog/bases/"
fi
# The anti-spam daemon's configuration and launcher: rspamd/tvg-rspamd.sh WORKDIR PORT
# runs rspamd for the anti-spam filter (port 11333 in the default configuration).
if [[ -d "$bin/rspamd" ]]; then
  rm -rf "$prog/rspamd"
  cp -R "$bin/rspamd" "$prog/rspamd"
  chmod -R g-w,o-rwx "$prog/rspamd"
  chmod 0750 "$prog/rspamd/tvg-rspamd.sh"
fi

# Register the component libraries.
components=(Config OutsideSections TraceCfg UpdStatCfg StoreScanCfg ASRulesCfg NoticeCfg
            SpamLogCfg SpamNetCfg SpamBaseCfg Updater ScanKeeper tvgstat BlobStore BackupVault VaultJet
            Notifier Tasker tvgreps Scanner EngineHost TVGAdmin)
for name in "${components[@]}"; do
  for lib in "$prog/lib$name.so" "$prog/$name.so"; do
    if [[ -f "$lib" ]]; then
      "$prog/tvgregsvr" -s "$lib"
      break
    fi
  done
done

# The report generators, which the report manager creates by class id.
if [[ -f "$prog/libtvgexchr.so" ]]; then
  "$prog/tvgregsvr" -s "$prog/libtvgexchr.so"
fi

# The local-server engine host, one process per engine worker.
"$prog/tvgenginehost" -RegServer

# The engine libraries the engine host may load: it loads no other library of its
# folder. The list is written anew, so an engine no longer shipped is no longer loaded.
engines_key='HKLM\Software\TVG4Exchange\EngineHost\Engines'
"$prog/tvgreg" delete "$engines_key" >/dev/null 2>&1 || true
for engine in ZimssAdapter SpamEngineBridge; do
  if [[ -f "$prog/lib$engine.so" ]]; then
    "$prog/tvgreg" set "$engines_key" "lib$engine.so" sz "$engine"
  fi
done

# The mail store's scanning host finds the store plug-in through this value.
"$prog/tvgreg" set 'HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS\VirusScan' \
  Library sz 'C:\Program Files\TVG4Exchange\tvg4evs25.dll'

# The configuration: the default one, unless the root already has one.
if [[ ! -f "$prog/zimtvgesrv.conf" ]]; then
  install -m 0600 source/service/defaults/zimtvgesrv.conf "$prog/zimtvgesrv.conf"
fi

# The SMTP host's virtual server "1" (tvgsmtphost --server 1), unless the root has one:
# loopback only, on port 2525 beside any system MTA, mail for the demo domain
# example.test stored in Maildirs below C:\ProgramData\TVG4Exchange\Mail.
vs='HKLM\Software\Microsoft\SMTPSVC\VirtualServers\1'
if ! "$prog/tvgreg" get "$vs" LocalDomains >/dev/null 2>&1; then
  "$prog/tvgreg" set "$vs" BindAddress sz 127.0.0.1
  "$prog/tvgreg" set "$vs" Port dword 2525
  "$prog/tvgreg" set "$vs" LocalDomains sz example.test
  "$prog/tvgreg" set "$vs" DeliveryMode sz maildir
  "$prog/tvgreg" set "$vs" MaildirRoot sz 'C:\ProgramData\TVG4Exchange\Mail'
  # Mail the spam filter sends "to junk" goes to the recipient's .Junk folder at the
  # level the filter names with it (the anti-spam scanner's junk boundary plus one):
  # the virtual server keeps no threshold of its own.
fi

# The SMTP filter sink: the platform's message object and event binding manager that
# it uses, its own class, and its binding on every SMTP virtual server configured
# above (a server added later needs this step again).
for name in tvgcdo tvgseo tvg4esmtp; do
  if [[ -f "$prog/lib$name.so" ]]; then
    "$prog/tvgregsvr" -s "$prog/lib$name.so"
  fi
done
if [[ -f "$prog/libtvg4esmtp.so" ]]; then
  "$prog/tvgregsvr" -s -e DllRegInterceptor "$prog/libtvg4esmtp.so"
fi
