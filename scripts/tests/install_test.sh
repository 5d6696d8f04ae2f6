#!/usr/bin/env bash
# The installation into a fresh machine root: no test library reaches the product
# folder, and the engine host's list names the product's engines and nothing else.
#
#   install_test.sh BIN_FOLDER
set -euo pipefail
bin=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export TVG_ROOT=$root
export ASAN_OPTIONS=detect_leaks=0
"$(dirname "$0")/../install.sh" "$bin" >/dev/null
prog="$root/c/Program Files/TVG4Exchange"
fail=0
if [[ ! -s "$bin/test-libraries.txt" ]]; then echo "the build lists no test library"; fail=1; fi
mapfile -t test_libraries <"$bin/test-libraries.txt"
for lib in libScriptEngine.so libComTestClient.so libComTestServer.so "${test_libraries[@]}"; do
  if [[ -e "$prog/$lib" ]]; then echo "test library installed: $lib"; fail=1; fi
done
for lib in libZimssAdapter.so libEngineHost.so libScanner.so libSpamEngineBridge.so \
           libexchange_tvgif.so libspamfilter.so; do
  if [[ ! -f "$prog/$lib" ]]; then echo "product library missing: $lib"; fail=1; fi
done
key='HKLM\Software\TVG4Exchange\EngineHost\Engines'
list=$("$prog/tvgreg" dump "$key")
if ! grep -q 'libZimssAdapter.so' <<<"$list"; then echo "engine not registered"; fail=1; fi
if ! grep -q 'libSpamEngineBridge.so' <<<"$list"; then echo "anti-spam bridge not registered"; fail=1; fi
if grep -qi 'ScriptEngine' <<<"$list"; then echo "test engine registered"; fail=1; fi
if compgen -G "$prog/*fake*" >/dev/null; then echo "a test stand-in installed"; fail=1; fi
if [[ ! -x "$prog/rspamd/tvg-rspamd.sh" || ! -f "$prog/rspamd/rspamd.local.lua" ]]; then
  echo "anti-spam daemon configuration missing"; fail=1
fi
if [[ ! -f "$prog/bases/master.xml" ]]; then echo "signature set missing"; fail=1; fi
exit $fail
