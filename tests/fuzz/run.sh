#!/usr/bin/env bash
# Builds the NPY reader fuzz target under AddressSanitizer + UBSan with GCC's trace-pc
# coverage and runs the coverage-guided driver.
#
#   tests/fuzz/run.sh [seconds] [seed]          default: 600 s, seed 1
#
# Crashing, hanging or memory-hungry inputs are written to $OUT/artifacts; inputs that reached
# new coverage go to $OUT/corpus and seed the next run. The build and the log live in $OUT
# (default build-fuzz/). Reproduce a saved input with
#   $OUT/fuzz_npy --corpus <dir holding only it> --runs 1
set -euo pipefail
cd "$(dirname "$0")/../.."

SECONDS_TO_RUN=${1:-600}
SEED=${2:-1}
OUT=${OUT:-build-fuzz}
mkdir -p "$OUT/obj" "$OUT/artifacts" "$OUT/corpus"

CXX=${CXX:-g++}
COMMON=(-std=c++23 -O1 -g -ffp-contract=off -Isrc -fsanitize=address,undefined
        -fno-sanitize-recover=all -fno-omit-frame-pointer)
# Only the code under test carries coverage callbacks; the driver and the harness do not.
TARGET_SOURCES=(src/builders/cache/store/npy.cpp src/builders/cache/store/pyliteral.cpp
                src/primitives/ndarray/ndarray.cpp src/error/error.cpp src/error/cancel.cpp)
objs=()
for src in "${TARGET_SOURCES[@]}"; do
    obj="$OUT/obj/$(basename "${src%.cpp}").o"
    "$CXX" "${COMMON[@]}" -fsanitize-coverage=trace-pc -c "$src" -o "$obj"
    objs+=("$obj")
done
for src in tests/fuzz/fuzz_npy.cpp tests/fuzz/driver.cpp; do
    obj="$OUT/obj/$(basename "${src%.cpp}").o"
    "$CXX" "${COMMON[@]}" -c "$src" -o "$obj"
    objs+=("$obj")
done
"$CXX" "${COMMON[@]}" "${objs[@]}" -o "$OUT/fuzz_npy"

export ASAN_OPTIONS=${ASAN_OPTIONS:-handle_abort=1:detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$OUT/fuzz_npy" --seconds "$SECONDS_TO_RUN" --seed "$SEED" --max-len 4096 --timeout 5 \
    --alloc-ratio 256 --artifacts "$OUT/artifacts" --corpus "$OUT/corpus" --save-corpus "$OUT/corpus" 2>&1 | tee "$OUT/fuzz.log"
