#!/usr/bin/env bash
# The main job: builds the release preset and runs the system on the embedded
# default configuration. Does its own set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
export TVG_ROOT=${TVG_ROOT:-$PWD/build/root}
exec build/release/bin/tvgselfcheck "$@"
