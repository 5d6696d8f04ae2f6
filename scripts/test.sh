#!/usr/bin/env bash
# Builds the debug preset (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# every test with ctest, warnings failing the build; then runs the end-to-end tests once
# more on a debug build without the sanitizers (build/plain), where the linker and the
# allocator behave as in a release. Does its own set-up.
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

# The product (the installed-root tests install this build whole, as the run command
# does) and the end-to-end programs; the unit tests ran above (TVG_TESTS=OFF leaves them
# out of the default build). ctest runs what was built: a test program not built leaves
# a _NOT_BUILT placeholder, and the fuzz corpus replays, whose programs are not built
# here, ran above.
e2e_programs=(e2e_road_tests e2e_service_rpc_test e2e_rpc_tables_test e2e_library_tables_test
  smtpsink_road_test backup_e2e_test notifier_e2e_test)
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTVG_SANITIZE=OFF -DTVG_TESTS=OFF \
  -DTVG_WERROR=ON >/dev/null
cmake --build build/plain -j "$jobs"
cmake --build build/plain -j "$jobs" --target "${e2e_programs[@]}"
ctest --test-dir build/plain -j "$jobs" -E '_NOT_BUILT$|_fuzz_replay' --output-on-failure \
  --no-tests=error --timeout 300
