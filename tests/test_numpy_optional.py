"""The module imports and works without NumPy; only returning an array needs it."""
import os
import subprocess
import sys
import textwrap


def test_import_and_non_array_members_work_without_numpy(tmp_path):
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None  # any import of numpy now fails
        import zelqua
        half = zelqua.Spin(1)
        spec = zelqua.CGSpec.from_edges([zelqua.Edge.incoming(half), zelqua.Edge.outgoing(half)])
        phase, conj = zelqua.compute_conjugate(spec)
        assert phase == 1.0 and conj.get_directions() == [-1, 1]
        try:
            zelqua.canonical_basis(spec)
        except Exception as exc:
            print("wrong kind", type(exc).__name__, exc)
        except BaseException as exc:
            print("internal", type(exc).__name__, exc)
        assert "numpy" not in sys.modules or sys.modules["numpy"] is None
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env={**os.environ, "ZELQUA_CACHE_PATH": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("internal InternalFailure NumPy is required"), result.stdout
    assert "zelqua: internal failure" in result.stderr
