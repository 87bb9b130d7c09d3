"""canonical_basis: values, direction phases, NumPy result properties, cache behaviour."""
import io
import itertools
import math
import sqlite3
import struct

import numpy as np
import pytest

import zelqua
from symbols_support import canonical_spec, flip_phase, npy_bytes, gram, spec_of

S2 = 1 / math.sqrt(2)

SPIN_LISTS = [
    (1, 1),
    (2, 2),
    (1, 1, 2),
    (2, 1, 1),
    (2, 2, 2),
    (3, 2, 1),
    (1, 1, 1, 1),
    (2, 2, 2, 2),
    (1, 2, 3, 2),
    (0, 2, 1, 1),
    (1, 1, 1, 1, 1, 1),
    (2, 1, 2, 1, 2),
]


def test_result_is_a_plain_writeable_float64_view(cache_dir):
    basis = zelqua.canonical_basis(canonical_spec(1, 1, 2))
    assert type(basis) is np.ndarray
    assert basis.shape == (2, 2, 3, 1)
    assert basis.dtype == np.float64
    assert basis.flags.writeable and not basis.flags.owndata
    assert basis.base is not None and not isinstance(basis.base, np.ndarray)


def test_known_entries_of_three_edges(cache_dir):
    basis = zelqua.canonical_basis(canonical_spec(1, 1, 2))
    assert basis[1, 1, 2, 0] == pytest.approx(1 / math.sqrt(3), abs=1e-15)
    assert basis[0, 1, 1, 0] == pytest.approx(S2 / math.sqrt(3), abs=1e-15)
    assert basis[0, 0, 0, 0] == pytest.approx(1 / math.sqrt(3), abs=1e-15)
    assert basis[1, 0, 2, 0] == 0.0


@pytest.mark.parametrize("dirs, expected", [
    ((+1, -1), [[S2, 0], [0, S2]]),
    ((+1, +1), [[0, S2], [-S2, 0]]),
    ((-1, -1), [[0, -S2], [S2, 0]]),
    ((-1, +1), [[S2, 0], [0, S2]]),
])
def test_two_edge_direction_phases(cache_dir, dirs, expected):
    basis = zelqua.canonical_basis(spec_of((1, dirs[0]), (1, dirs[1])))
    assert basis.shape == (2, 2, 1)
    np.testing.assert_allclose(basis[:, :, 0], expected, atol=1e-16)


def test_four_spin_half_edges_follow_om_order(cache_dir):
    basis = zelqua.canonical_basis(canonical_spec(1, 1, 1, 1))
    assert basis.shape == (2, 2, 2, 2, 2)
    # Slice 0 is the configuration [0, 1]: edges 0 and 1 form a singlet.
    singlet = basis[:, :, :, :, 0]
    assert singlet[0, 0].any() == False  # noqa: E712
    np.testing.assert_allclose(singlet[0, 1], -singlet[1, 0], atol=1e-16)
    # Slice 1 is [2, 1]: symmetric in edges 0 and 1.
    triplet = basis[:, :, :, :, 1]
    np.testing.assert_allclose(triplet[0, 1], triplet[1, 0], atol=1e-16)


@pytest.mark.parametrize("spins", SPIN_LISTS)
def test_om_slices_are_orthonormal_for_every_direction_pattern(cache_dir, spins):
    n = len(spins)
    for signs in itertools.islice(itertools.product((1, -1), repeat=n), 8):
        basis = zelqua.canonical_basis(spec_of(*zip(spins, signs)))
        np.testing.assert_allclose(gram(basis), np.eye(basis.shape[-1]), atol=1e-13)


@pytest.mark.parametrize("spins", SPIN_LISTS)
def test_flipping_an_edge_applies_the_direction_phase(cache_dir, spins):
    spec = canonical_spec(*spins)
    canonical = zelqua.canonical_basis(spec)
    for axis in range(len(spins)):
        flipped = zelqua.canonical_basis(spec.with_inverted_axes([axis]))
        assert np.array_equal(flipped, flip_phase(canonical, axis))
        # Flipping back restores the canonical values bit for bit.
        back = zelqua.canonical_basis(spec.with_inverted_axes([axis]).with_inverted_axes([axis]))
        assert back.tobytes() == canonical.tobytes()


def test_spin_zero_edge_flip_changes_nothing(cache_dir):
    spec = canonical_spec(0, 2, 2)
    a = zelqua.canonical_basis(spec)
    b = zelqua.canonical_basis(spec.with_inverted_axes([0]))
    assert np.array_equal(a, b)


def test_results_are_independent_arrays(cache_dir):
    spec = canonical_spec(1, 1, 2)
    a = zelqua.canonical_basis(spec)
    b = zelqua.canonical_basis(spec)
    assert a is not b and np.array_equal(a, b)
    a[...] = 7.0
    assert not np.array_equal(b, a)
    assert np.array_equal(zelqua.canonical_basis(spec), b)


def test_result_outlives_everything_else(cache_dir):
    basis = zelqua.canonical_basis(canonical_spec(2, 2, 2, 2))
    view = basis[..., 1]
    expected = view.copy()
    del basis
    import gc
    gc.collect()
    assert np.array_equal(view, expected)


@pytest.mark.parametrize("edges, message", [
    ([], "Invalid CGSpec: Cannot build canonical basis with 0 external edges (minimum is 2)"),
    ([(1, 1)], "Invalid CGSpec: Cannot build canonical basis with 1 external edges (minimum is 2)"),
    ([(1, 1), (2, -1)], "Invalid CGSpec: Two-edge CG tensor requires equal spins, got j=1/2 and j=2/2"),
])
def test_invalid_specs(cache_dir, edges, message):
    with pytest.raises(ValueError) as info:
        zelqua.canonical_basis(spec_of(*edges))
    assert info.value.args == (message,)
    if len(edges) < 2:
        assert not cache_dir.exists()  # the cache is not consulted


def test_argument_forms(cache_dir):
    spec = canonical_spec(1, 1)
    assert zelqua.canonical_basis(spec=spec).shape == (2, 2, 1)
    with pytest.raises(TypeError, match="argument 'spec': "):
        zelqua.canonical_basis(1)
    with pytest.raises(TypeError):
        zelqua.canonical_basis()
    with pytest.raises(TypeError):
        zelqua.canonical_basis(spec, spec)


@pytest.mark.parametrize("spins", [(2**30, 2**30), (6,) * 12, (2**20, 2**20, 2**20, 2**20)])
def test_huge_requests_fail_cleanly_before_allocating(cache_dir, spins):
    with pytest.raises((ValueError, MemoryError)):
        zelqua.canonical_basis(canonical_spec(*spins))


# ------------------------------------------------------------------------------------- cache

def rows(db_path):
    with sqlite3.connect(db_path) as db:
        return db.execute("SELECT spins, data FROM cgbasis ORDER BY spins").fetchall()


def test_stores_the_canonical_direction_basis_by_spins(cache_dir):
    flipped = spec_of((1, -1), (1, 1), (2, 1))
    zelqua.canonical_basis(flipped)
    (key, blob), = rows(cache_dir / "cgbasis.db")
    assert key == struct.pack("<3i", 1, 1, 2)
    stored = np.load(io.BytesIO(blob))
    fresh = zelqua.canonical_basis(canonical_spec(1, 1, 2))
    assert stored.tobytes() == fresh.tobytes()
    assert blob[:10] == bytes.fromhex("934e554d505901007600")


def test_cold_and_warm_results_are_bit_identical(cache_dir, tmp_path, monkeypatch):
    spec = canonical_spec(2, 1, 2, 1)
    cold = zelqua.canonical_basis(spec)
    warm = zelqua.canonical_basis(spec)
    assert len(rows(cache_dir / "cgbasis.db")) == 1
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(tmp_path / "other"))
    other = zelqua.canonical_basis(spec)
    assert cold.tobytes() == warm.tobytes() == other.tobytes()


def test_spin_order_gives_distinct_rows(cache_dir):
    zelqua.canonical_basis(canonical_spec(1, 2, 1))
    zelqua.canonical_basis(canonical_spec(2, 1, 1))
    assert len(rows(cache_dir / "cgbasis.db")) == 2


def test_default_location_is_under_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.delenv("ZELQUA_CACHE_PATH", raising=False)
    monkeypatch.chdir(tmp_path)
    zelqua.canonical_basis(canonical_spec(1, 1))
    assert (tmp_path / ".zelqua" / "cgbasis.db").is_file()


def replace_row(db_path, spins, data):
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT OR REPLACE INTO cgbasis (spins, data) VALUES (?, ?)",
                   (struct.pack(f"<{len(spins)}i", *spins), data))


@pytest.mark.parametrize("data, message", [
    (b"not an npy blob", "Cache error: Failed to deserialize array: error parsing header: "
                         "start does not match magic string"),
    ("text, not a blob", "Cache error: Query failed: "),
    (npy_bytes(np.zeros((2, 2, 1), dtype=np.float32)),
     "Cache error: Failed to deserialize array: incorrect descriptor ('<f4') for this type"),
])
def test_damaged_rows_fail_with_cache_errors(cache_dir, data, message):
    spec = canonical_spec(1, 1)
    zelqua.canonical_basis(spec)
    replace_row(cache_dir / "cgbasis.db", [1, 1], data)
    for _ in range(2):  # the row is neither repaired nor deleted
        with pytest.raises(RuntimeError) as info:
            zelqua.canonical_basis(spec)
        assert info.value.args[0].startswith(message)


@pytest.mark.parametrize("shape", [(2, 2), (2, 3, 1), (1, 1, 1), (2, 2, 1, 1), (4, 4, 4, 4)])
def test_stored_array_of_the_wrong_shape_is_refused(cache_dir, shape):
    spec = canonical_spec(1, 1)
    zelqua.canonical_basis(spec)
    replace_row(cache_dir / "cgbasis.db", [1, 1], npy_bytes(np.ones(shape)))
    with pytest.raises(RuntimeError, match="^Cache error: "):
        zelqua.canonical_basis(spec.with_inverted_axes([0]))


def test_foreign_numpy_blob_in_big_endian_is_read(cache_dir):
    spec = canonical_spec(1, 1)
    expected = zelqua.canonical_basis(spec)
    replace_row(cache_dir / "cgbasis.db", [1, 1], npy_bytes(expected.astype(">f8")))
    assert zelqua.canonical_basis(spec).tobytes() == expected.tobytes()


def test_path_below_a_regular_file(tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(blocker / "cache"))
    with pytest.raises(RuntimeError, match="^Cache error: Failed to create cache directory: "):
        zelqua.canonical_basis(canonical_spec(1, 1))


def test_file_that_is_not_a_database(tmp_path, monkeypatch):
    (tmp_path / "cgbasis.db").write_bytes(b"definitely not sqlite" * 100)
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(tmp_path))
    with pytest.raises(RuntimeError, match="^Cache error: Failed to create table: "):
        zelqua.canonical_basis(canonical_spec(1, 1))
    # The cache failure comes first even for a spec the builder would refuse.
    with pytest.raises(RuntimeError, match="^Cache error: "):
        zelqua.canonical_basis(canonical_spec(1, 2))
