#!/usr/bin/env bash
# Checks a wheel repaired by auditwheel (GMP bundled, the system's SQLite library, the C++ runtime
# linked in): its platform tag, its one exported symbol, and that it installs into a fresh
# virtual environment without a compiler and works there.
#
#   ./scripts/check_wheel.sh build/wheel/repaired/zelqua-*.whl    (scripts/test.sh builds it)
#
# Needs auditwheel on PATH and network access to the package index for NumPy. Leaves nothing
# behind.
set -euo pipefail

wheel="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
python="${PYTHON:-python3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelqua-wheel.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "== $(basename "$wheel")"
case "$(basename "$wheel")" in
    *-cp311-abi3-manylinux_*) ;;
    *) echo "not a manylinux abi3 wheel: $(basename "$wheel")" >&2; exit 1 ;;
esac
auditwheel show "$wheel"

echo "== installing it into a fresh virtual environment, binaries only"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --only-binary=:all: "$wheel"

echo "== exports and the bundled libraries"
site="$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
module=("$site"/zelqua*.so)
exports="$(nm -D --defined-only "${module[0]}" | awk '{print $NF}')"
[[ $exports == PyInit_zelqua ]] || { echo "exports other than PyInit_zelqua: $exports" >&2; exit 1; }
needed="$(readelf -d "${module[0]}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
echo "needs: $needed"
case "$needed" in
    *libstdc++*|*libgcc_s*) echo "the C++ runtime is not linked in" >&2; exit 1 ;;
esac
# One SQLite per process: a bundled copy beside the one Python's sqlite3 loads breaks locking.
[[ $needed == *"libsqlite3.so.0 "* ]] || { echo "not the system SQLite: $needed" >&2; exit 1; }
case "$needed" in
    *libgmp.so*) echo "GMP is not bundled" >&2; exit 1 ;;
esac

echo "== using the installed module"
mkdir "$work/run"
(cd "$work/run" && ZELQUA_CACHE_PATH="$work/cache" "$work/venv/bin/python" - <<'PY'
import pathlib
import threading

import zelqua

stubs = pathlib.Path(zelqua.__file__).parent / "zelqua"
assert (stubs / "__init__.pyi").is_file() and (stubs / "py.typed").is_file(), stubs
half, one = zelqua.Spin(1), zelqua.Spin(2)
spec = zelqua.CGSpec.from_edges(
    [zelqua.Edge.incoming(half), zelqua.Edge.incoming(half), zelqua.Edge.outgoing(one)])
basis = zelqua.canonical_basis(spec)
assert basis.shape == (2, 2, 3, 1), basis.shape
assert abs(basis[1, 1, 2, 0] - 3 ** -0.5) < 1e-15, basis[1, 1, 2, 0]
x, c = zelqua.compute_xsymbol(spec, zelqua.CGSpec.from_edges(
    [zelqua.Edge.incoming(one), zelqua.Edge.outgoing(half), zelqua.Edge.outgoing(half)]),
    zelqua.Contraction([2], [0]))
assert x.shape == (1, 1, 2) and c.get_spins() == [1, 1, 1, 1]
assert zelqua.wigner_6j(2, 2, 2, 2, 2, 2) == 1 / 6  # exact arithmetic, through the bundled GMP
errors = []
def bad_spin():  # an error raised in a fresh thread
    try:
        zelqua.CGSpec.from_edges([zelqua.Edge.incoming(half)] * 3)
    except ValueError as e:
        errors.append(e)
t = threading.Thread(target=bad_spin)
t.start()
t.join()
assert len(errors) == 1, errors
print("installed", zelqua.__file__, zelqua.__version__, "basis", basis.shape)
PY
)
echo "wheel check passed"
