#!/usr/bin/env bash
# The main job: builds the release preset, installs the system into a machine root
# (the programs and libraries under C:\Program Files\TVG4Exchange of the root, the
# libraries registered, the configuration written) and runs the service "QTVG4E"
# in the foreground under the service supervisor. Ctrl-C stops it cleanly.
#
#   TVG_ROOT   machine root to install into (default: build/root)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

export TVG_ROOT=${TVG_ROOT:-$PWD/build/root}
bin=$PWD/build/release/bin
prog="$TVG_ROOT/c/Program Files/TVG4Exchange"
mkdir -p "$prog"

# Install: the service, the supervisor and tools, and every library of the build.
for f in zimtvgesrv tvgsc tvgregsvr tvgreg tvgevents tvgenginehost tvgscan; do
  install -m 0755 "$bin/$f" "$prog/$f"
done
for lib in "$bin"/*.so; do
  install -m 0644 "$lib" "$prog/"
done
# The anti-virus bases the build made, unless the root already has some.
if [[ ! -d "$prog/bases" ]]; then
  install -d -m 0755 "$prog/bases"
  install -m 0644 "$bin"/bases/* "$prog/bases/"
fi

# Register the component libraries. Until the real notifier and task manager are
# built, interim ones stand in for them.
components=(Config OutsideSections TraceCfg UpdStatCfg StoreScanCfg ASRulesCfg NoticeCfg
            SpamLogCfg SpamNetCfg SpamBaseCfg Updater ScanKeeper tvgstat BlobStore BackupVault
            Notifier Tasker tvgreps Scanner EngineHost)
for name in "${components[@]}"; do
  for lib in "$prog/lib$name.so" "$prog/$name.so"; do
    if [[ -f "$lib" ]]; then
      "$prog/tvgregsvr" -s "$lib"
      break
    fi
  done
done
# The local-server engine host, one process per engine worker.
"$prog/tvgenginehost" -RegServer
if [[ ! -f "$prog/libNotifier.so" || ! -f "$prog/libTasker.so" ]]; then
  "$prog/tvgregsvr" -s "$prog/libSvcInterim.so"
fi

# The configuration: the default one, unless the root already has one.
if [[ ! -f "$prog/zimtvgesrv.conf" ]]; then
  install -m 0600 source/service/defaults/zimtvgesrv.conf "$prog/zimtvgesrv.conf"
fi

# Register the local server and install it as the service "QTVG4E", then run it.
"$prog/zimtvgesrv" -Service
echo "Machine root: $TVG_ROOT; event log: TVG_ROOT=\"$TVG_ROOT\" \"$prog/tvgevents\" --source ZTR"
exec "$prog/tvgsc" run QTVG4E
