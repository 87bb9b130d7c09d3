#!/usr/bin/env bash
# Checks a release wheel repaired by auditwheel (GMP bundled, the system's SQLite library, the
# C++ runtime linked in): its platform tag (manylinux_2_28 or older) and the glibc its own files
# need, its one exported symbol, its instruction set, that it installs into a fresh virtual
# environment without a compiler and works there, and that it gives the pinned bits of bases and
# symbols there.
#
#   ./scripts/check_wheel.sh build/wheel/repaired/zelqua-*.whl    (scripts/test.sh builds it)
#
# Needs auditwheel and objdump on PATH and network access to the package index for NumPy, pytest
# and SymPy. Leaves nothing behind.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
wheel="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
python="${PYTHON:-python3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelqua-wheel.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "== $(basename "$wheel")"
case "$(basename "$wheel")" in
    *-cp311-abi3-manylinux*) ;;
    *) echo "not a manylinux abi3 wheel: $(basename "$wheel")" >&2; exit 1 ;;
esac
# The clusters' Linux: glibc 2.28 (RHEL 8 and its rebuilds) must be enough.
tags="$(basename "$wheel" .whl)"
oldest=28
IFS=. read -r -a platforms <<<"${tags##*-}"
for tag in "${platforms[@]}"; do
    case "$tag" in  # the aliases from before PEP 600
        manylinux2014_x86_64) tag=manylinux_2_17_x86_64 ;;
        manylinux2010_x86_64) tag=manylinux_2_12_x86_64 ;;
        manylinux1_x86_64) tag=manylinux_2_5_x86_64 ;;
    esac
    [[ $tag =~ ^manylinux_2_([0-9]+)_x86_64$ && ${BASH_REMATCH[1]} -le 28 ]] ||
        { echo "not a tag of glibc 2.28 or older: $tag" >&2; exit 1; }
    if ((BASH_REMATCH[1] < oldest)); then oldest=${BASH_REMATCH[1]}; fi
done
# The system's libsqlite3.so.0 is deliberately left outside the wheel, so auditwheel would judge
# the build machine's copy of it: with no library folders to search, it judges the wheel's own
# files (the module and the bundled GMP) alone.
mkdir "$work/no-libs"
auditwheel show --ldpaths "$work/no-libs" "$wheel"
echo "(its \"linux_x86_64\" above: the system's libsqlite3.so.0 is in no manylinux policy)"
needs="$(auditwheel show --json --ldpaths "$work/no-libs" "$wheel" |
    "$python" -c 'import json, sys; print(json.load(sys.stdin)["sym_tag"])')"
[[ $needs =~ ^manylinux_2_([0-9]+)_x86_64$ && ${BASH_REMATCH[1]} -le $oldest ]] ||
    { echo "its GLIBC symbols need $needs, newer than its tag glibc 2.$oldest" >&2; exit 1; }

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
    *libstdc++*|*libgcc_s*|*libc++*|*libunwind*)
        echo "the C++ runtime is not linked in" >&2; exit 1 ;;
esac
# One SQLite per process: a bundled copy beside the one Python's sqlite3 loads breaks locking.
[[ $needed == *"libsqlite3.so.0 "* ]] || { echo "not the system SQLite: $needed" >&2; exit 1; }
case "$needed" in
    *libgmp.so*) echo "GMP is not bundled" >&2; exit 1 ;;
esac
# Libraries are looked up beside the module only: a folder of the build machine, or an empty
# entry (the working directory), could hand the module some other libsqlite3.so.0.
search="$(readelf -d "${module[0]}" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')"
echo "library search path: $search"
IFS=: read -r -a entries <<<"$search"
for entry in "${entries[@]}"; do
    [[ $entry == '$ORIGIN'/* ]] || { echo "searches outside the wheel: '$search'" >&2; exit 1; }
done

echo "== instructions: baseline x86-64"
# The stored bits rely on each a*b+c being rounded twice: an FMA instruction would change them.
# No VEX-encoded instruction (AVX, FMA) at all also keeps the module running on any x86-64 node.
vex="$(objdump -d --no-show-raw-insn "${module[0]}" |
    awk -F'\t' 'NF >= 2 { split($2, op, " "); if (op[1] ~ /^v/) print op[1] }' | sort | uniq -c)"
[[ -z $vex ]] || { echo "AVX or FMA instructions in the module:" >&2; echo "$vex" >&2; exit 1; }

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
echo "== the pinned bits of bases and symbols, exact values"
# Another compiler, C++ library or inlining must not change a bit: the stored bases, the R- and
# X-symbols, the Clebsch-Gordan coefficients and the Wigner symbols (the bundled GMP) against
# their pinned hashes and exact values, and the recoupled symbols against the dense ones.
"$work/venv/bin/python" -m pip install --quiet --only-binary=:all: pytest sympy
(cd "$work/run" && ZELQUA_CACHE_PATH="$work/test-cache" "$work/venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$root" \
    "$root/tests/test_basis_bytes.py" "$root/tests/test_symbol_bytes.py" \
    "$root/tests/test_clebsch_gordan.py" "$root/tests/test_wigner.py" \
    "$root/tests/test_recoupling.py")
echo "wheel check passed"
