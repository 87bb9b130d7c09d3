#!/usr/bin/env bash
# Runs the whole test suite: installs the package, then the C++ unit tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer), then the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}

echo "== installing zelqua and its test dependencies"
"$PYTHON" -m pip install --quiet ".[test]"

for variant in plain sanitize; do
    dir=build/cpp-$variant
    san=OFF
    [ "$variant" = sanitize ] && san=ON
    echo "== C++ unit tests ($variant)"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZELQUA_BUILD_EXTENSION=OFF -DZELQUA_BUILD_TESTS=ON -DZELQUA_SANITIZE=$san >/dev/null
    cmake --build "$dir" -j "$JOBS"
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
done

echo "== Python tests"
# The source tree holds no importable zelqua, so the tests import the installed module.
"$PYTHON" -m pytest -q -p no:cacheprovider "$PWD/tests" --rootdir "$PWD"
