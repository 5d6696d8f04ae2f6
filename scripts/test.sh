#!/usr/bin/env bash
# Builds the debug preset (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# every test with ctest, warnings failing the build. Does its own set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Every C/C++ file must be formatted once the tree as a whole has been (the commit that
# formats it adds .ci/check-format).
if [[ -e .ci/check-format ]]; then
  scripts/format.sh --check
fi
jobs=$(nproc)
cmake --preset debug -DTVG_WERROR=ON >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"
