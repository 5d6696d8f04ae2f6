#!/usr/bin/env bash
# Measures the compile CPU of a clean debug build: configures a fresh build folder
# with the debug preset, builds everything with each compile timed, and prints the
# sum of user and system seconds over all compiles (the precompiled headers included),
# their number and the mean per compile, the slowest compiles, and every object of
# the product (not of a test, fuzz target or benchmark) over 2 MB. CPU seconds rather
# than wall time, so the figure holds on a busy machine; no compiler cache is used.
#
#   scripts/compile_cpu.sh [folder [cmake options...]]    (folder: build/cpu)
#
# Inside the build it is also the compiler launcher: --time LOG compiler args...
set -euo pipefail

if [[ ${1:-} == --time ]]; then
  log=$2
  shift 2
  out=""
  prev=""
  for a in "$@"; do
    [[ $prev == -o ]] && out=$a
    prev=$a
  done
  exec /usr/bin/time -a -o "$log" -f "%U %S $out" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
folder=${1:-build/cpu}
shift || true
jobs=${TVG_JOBS:-3}
rm -rf "$folder"
mkdir -p "$folder"
log=$(cd "$folder" && pwd)/compile-cpu.log
launcher="$here/compile_cpu.sh;--time;$log"
cmake --preset debug -B "$folder" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
  -DCMAKE_C_COMPILER_LAUNCHER="$launcher" "$@" >/dev/null
start=$(date +%s)
cmake --build "$folder" -j "$jobs" >/dev/null
wall=$(($(date +%s) - start))
awk -v wall="$wall" -v jobs="$jobs" '{ cpu = $1 + $2; total += cpu; n++
       if ($3 ~ /tvg_pch_/) { pch += cpu; npch++ }
       else if ($3 ~ /test|fuzz|replay|bench/) { tests += cpu; ntests++ }
       else { product += cpu; nproduct++; if (cpu > max) { max = cpu; big = $3 } } }
     END { printf "build wall time %d s at -j%d (links included)\n", wall, jobs
           printf "compile CPU %.0f s (user+sys) over %d compiles, %.1f s each\n", total, n, total / n
           printf "  product %.0f s in %d, tests %.0f s in %d, precompiled headers %.0f s in %d\n",
                  product, nproduct, tests, ntests, pch, npch
           printf "slowest product compile: %.1f s, %s\n", max, big }' "$log"
# awk rather than head ends the lists: head leaving early would fail the pipe.
awk '{ printf "%.1f %s\n", $1 + $2, $3 }' "$log" | sort -k1,1gr | awk 'NR <= 10 { printf "  %6.1f s  %s\n", $1, $2 }'
# Objects of test programs, fuzz targets, benchmarks and test stand-ins are left out:
# a target folder or source path that names them.
product_objects() {
  find "$folder" -name '*.o' -printf '%s %P\n' |
    grep -Ev '(test|fuzz|replay|bench|fake|tvg_pch_|/tests/|/testing/)'
}
echo "objects: $(find "$folder" -name '*.o' | wc -l), of the product: $(product_objects | wc -l)"
big=$(product_objects | sort -k1,1nr | awk '$1 > 2 * 1024 * 1024 { printf "  %.1f MB  %s\n", $1 / 1048576, $2 }')
if [[ -n $big ]]; then
  echo "product objects over 2 MB:"
  echo "$big"
else
  largest=$(product_objects | sort -k1,1nr | awk 'NR == 1')
  echo "no product object over 2 MB (largest: $(awk '{ printf "%.2f MB %s", $1 / 1048576, $2 }' <<<"$largest"))"
fi
