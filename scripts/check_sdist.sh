#!/usr/bin/env bash
# Builds the source distribution, checks that it holds every file of the repository, installs it
# into a fresh virtual environment and uses the installed module once.
#
#   ./scripts/check_sdist.sh            (PYTHON=python3.12 ./scripts/check_sdist.sh for another one)
#
# Needs network access to the package index for the build requirements. Leaves nothing behind.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelqua-sdist.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "== building the sdist"
"$python" -m venv "$work/tools"
"$work/tools/bin/python" -m pip install --quiet build
"$work/tools/bin/python" -m build --sdist --outdir "$work/dist" "$root"
sdist=("$work"/dist/zelqua-*.tar.gz)
[[ ${#sdist[@]} -eq 1 && -f ${sdist[0]} ]] || { echo "expected exactly one sdist" >&2; exit 1; }

if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "== comparing its files with the repository's"
    tar -tzf "${sdist[0]}" | sed -e 's|^[^/]*/||' -e '/\/$/d' -e '/^$/d' | sort -u >"$work/in-sdist"
    git -C "$root" ls-files | sort -u >"$work/in-git"
    missing="$(comm -13 "$work/in-sdist" "$work/in-git")"
    if [[ -n $missing ]]; then
        echo "files tracked by git but missing from the sdist:" >&2
        echo "$missing" >&2
        exit 1
    fi
fi

echo "== installing it into a fresh virtual environment"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet "${sdist[0]}"

echo "== using the installed module"
mkdir "$work/run"
# Run outside the source tree and with a throw-away cache, so that only the installed copy counts.
(cd "$work/run" && ZELQUA_CACHE_PATH="$work/cache" "$work/venv/bin/python" - <<'EOF'
import pathlib

import zelqua

stubs = pathlib.Path(zelqua.__file__).parent / "zelqua"
assert (stubs / "__init__.pyi").is_file() and (stubs / "py.typed").is_file(), f"no typed stubs in {stubs}"
half, one = zelqua.Spin(1), zelqua.Spin(2)
spec = zelqua.CGSpec.from_edges(
    [zelqua.Edge.incoming(half), zelqua.Edge.incoming(half), zelqua.Edge.outgoing(one)])
basis = zelqua.canonical_basis(spec)
assert basis.shape == (2, 2, 3, 1), basis.shape
assert abs(basis[1, 1, 2, 0] - 3 ** -0.5) < 1e-15, basis[1, 1, 2, 0]
# The exact Wigner symbols run on GMP: the installed module must find it.
assert zelqua.wigner_6j(2, 2, 2, 2, 2, 2) == 1 / 6, zelqua.wigner_6j(2, 2, 2, 2, 2, 2)
print("installed", zelqua.__file__, "basis", basis.shape)
EOF
)
echo "sdist check passed"
