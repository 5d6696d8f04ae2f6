#!/usr/bin/env bash
# The main job: builds the release preset, installs the system into a machine root
# (scripts/install.sh: the programs and product libraries under
# C:\Program Files\TVG4Exchange of the root, the libraries and engines registered,
# the configuration written) and runs the service "QTVG4E"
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

scripts/install.sh "$bin"

# Register the local server and install it as the service "QTVG4E", then run it.
"$prog/zimtvgesrv" -Service
echo "Machine root: $TVG_ROOT; event log: TVG_ROOT=\"$TVG_ROOT\" \"$prog/tvgevents\" --source ZTR"
exec "$prog/tvgsc" run QTVG4E
