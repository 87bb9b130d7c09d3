"""R- and X-symbols keep their bits: SHA-256 of the shape and the C-order bytes of each result over a
table of specs (2 to 7 edges, mixed directions, same-direction and mixed contracted pairs, empty
contractions, half-integer spins, spin 0), as the current builders compute them. Each case runs on
a cold cache and again on the warm one, so both the build and the read-through are pinned."""
import hashlib

import numpy as np
import pytest

import zelqua
from symbols_support import spec_of

# Keys: (edges as (doubled spin, direction sign), permutation); comments give the result shape.
RSYMBOL_SHA256 = {
    (((1, 1), (1, -1)), (1, 0)): "0dbfa05e975d508e013358d591c42f8f5be1f3cdc06580e2049a781e2eb9890e",  # (1, 1)
    (((2, 1), (2, 1)), (1, 0)): "2e4ae811b9c03470e09b2f12f803eb843f7c560beccd35304a4165535714be6f",  # (1, 1)
    (((1, 1), (1, 1), (2, -1)), (1, 0, 2)): "bd7c08eabc431ddc9b985e7722ca8cc3afb6f617d5190d5895c45a3242309aa0",  # (1, 1)
    (((1, 1), (2, -1), (1, 1)), (2, 0, 1)): "bd7c08eabc431ddc9b985e7722ca8cc3afb6f617d5190d5895c45a3242309aa0",  # (1, 1)
    (((3, -1), (3, -1), (0, 1)), (2, 1, 0)): "2eedb7aa9cf7781586f5b909e86827cc999c6a0bd8bbd6fa195f015ce6e28f86",  # (1, 1)
    (((1, 1), (1, 1), (1, 1), (1, 1)), (1, 0, 2, 3)): "235bc6d65a68860f6dac19ce75cf100055234100e878c1ecfc0952f794495885",  # (2, 2)
    (((1, 1), (1, -1), (1, 1), (1, -1)), (3, 2, 1, 0)): "c447a75c00fb66a25d46c3a0f131be016bf6f5986a561a14bd817acb7b0c61a8",  # (2, 2)
    (((2, 1), (2, -1), (2, 1), (2, -1)), (0, 2, 1, 3)): "636366ed66ad013ae62f9b84fc1743a1e05380d8fa004a9b19f2e99310a568be",  # (3, 3)
    (((2, 1), (2, 1), (2, 1), (2, -1)), (0, 1, 2, 3)): "c39d96611ffe74a41ec633146d41bc7853c87e8d293fce4c14ff31c4c53a1330",  # (3, 3)
    (((1, 1), (2, 1), (3, -1), (2, -1)), (1, 3, 0, 2)): "89c2250d6e19039422bf738645cf6f7d58356884c7eac3a05c772a836ce7e8a1",  # (2, 2)
    (((0, 1), (3, -1), (0, 1), (3, 1)), (1, 2, 3, 0)): "2eedb7aa9cf7781586f5b909e86827cc999c6a0bd8bbd6fa195f015ce6e28f86",  # (1, 1)
    (((3, 1), (1, -1), (2, 1), (2, 1), (4, -1)), (4, 0, 3, 1, 2)): "ed0cc38f3b32f4bf40c82e9ea9e4f05a712115cfa168e6ab85f921ba06996140",  # (5, 5)
    (((1, -1), (1, 1), (1, -1), (1, 1), (1, -1), (1, 1)), (5, 4, 3, 2, 1, 0)): "27d51ae3f6add2daa8dcebaee3bec010e56ca2fb3374898f3a1b776c79e5b6e3",  # (5, 5)
    (((4, -1), (3, 1), (5, -1), (2, 1), (1, -1), (3, 1)), (1, 0, 3, 2, 5, 4)): "5264b4b953abc2f48115facf3e236d53671689b5634113e5caeb141fbab6c628",  # (19, 19)
    (((1, 1), (1, -1), (2, 1), (1, 1), (1, -1), (2, 1), (2, -1)), (6, 0, 5, 1, 4, 2, 3)): "69f27a431cfb2f41edba596f0abc05b0bb4e186206c3a8a0144b85cd4e5fac15",  # (13, 13)
}

# Keys: (edges of A, edges of B, axes_a, axes_b).
XSYMBOL_SHA256 = {
    (((1, 1), (1, 1), (2, -1)), ((2, 1), (1, -1), (1, -1)), (2,), (0,)): "e60dec03960a2e3ad9ba7ec296adf9d09aa65143eef93023b57e12e741433c4c",  # (1, 1, 2)
    (((1, 1), (1, 1), (2, 1)), ((2, 1), (1, -1), (1, -1)), (2,), (0,)): "91deb8d26113db27659f47273f117a3092537ba959928e80f1252c3a3dac83ff",  # (1, 1, 2)
    (((1, 1), (1, -1)), ((2, 1), (2, -1)), (), ()): "74b19421d79f16dd2b838ab2f9db63996ffbebff60ae62556dcd2f853ee21a43",  # (1, 1, 2)
    (((1, 1), (1, 1), (2, -1)), ((1, -1), (1, 1)), (), ()): "624453e83f328973de70da0b505af3beab8710cdc57ee0e69d7e605bb222890d",  # (1, 1, 3)
    (((2, 1), (2, -1), (2, 1), (2, -1)), ((2, 1), (2, 1), (4, -1)), (0, 1), (1, 0)): "8880a732f474bff2a325df65d125c3c5c0fbc2900b9b2899da04fec42ea9b055",  # (3, 1, 1)
    (((2, 1), (2, -1), (2, 1), (2, -1)), ((2, 1), (2, 1), (4, -1)), (1, 0), (0, 1)): "8880a732f474bff2a325df65d125c3c5c0fbc2900b9b2899da04fec42ea9b055",  # (3, 1, 1)
    (((3, 1), (1, -1), (2, 1)), ((2, -1), (3, -1), (1, 1)), (0,), (1,)): "a3523ee173f71d7b5804dbd097b82ca3027f848cd61f223329569df4cef46d50",  # (1, 1, 2)
    (((3, 1), (1, -1), (2, 1)), ((2, -1), (3, -1), (1, 1)), (0, 2), (1, 0)): "7fe7648760511f9e20ff76907d30945cdb0ac50507b395b4b53386aaa24fdd5e",  # (1, 1, 1)
    (((1, 1), (1, 1), (1, -1), (1, -1)), ((1, 1), (1, 1), (1, -1), (1, -1)), (2, 3), (0, 1)): "46cac7733f765abb45a47b9a584831284810558f71a98b8f621168860aedf902",  # (2, 2, 2)
    (((1, 1), (1, 1), (1, -1), (1, -1)), ((1, 1), (1, 1), (1, -1), (1, -1)), (0, 3), (0, 3)): "e1fc0810ba9c2c86749a0d52f376e0d80c26d6e1ae3bd6855026bf76e2f1b7f2",  # (2, 2, 2)
    (((1, 1), (2, 1), (3, -1), (2, 1), (2, -1)), ((3, -1), (1, 1), (2, 1)), (2,), (0,)): "e7efa3c689378d1922cd6f74ce98127f2f1f0aaa661f67648a360de56f3dfd5c",  # (5, 1, 9)
    (((0, 1), (3, -1), (3, 1)), ((0, -1), (2, 1), (2, -1)), (0,), (0,)): "793800ce6d9d7d24f5642f00906c088de18ec74b97512dd34a6e88bcf8352c00",  # (1, 1, 3)
    (((1, -1), (1, -1), (2, 1)), ((2, -1), (1, 1), (1, 1)), (2, 0), (0, 1)): "b0bfbe7e89cd09677bce814f2caf3ceea992e242ca438c8eae5f7e6c973f89b9",  # (1, 1, 1)
    (((2, 1), (2, 1), (2, 1), (2, -1)), ((2, 1), (2, 1), (2, 1), (2, -1)), (3,), (0,)): "ce950f20e527fdc85ec45709b267c55a480da2d853c8206a8d5e2d0185d29c02",  # (3, 3, 15)
    (((1, 1), (1, -1), (1, 1), (1, -1), (2, 1)), ((2, -1), (1, 1), (1, 1)), (4, 0), (0, 1)): "eda852eea9973994acc7d4520821bea6ad20cbb6775e1b95786155aa504bf0ec",  # (3, 1, 2)
}

def digest(array):
    data = np.ascontiguousarray(array, dtype=np.float64)
    return hashlib.sha256(repr(data.shape).encode() + data.tobytes()).hexdigest()


@pytest.mark.parametrize("case", list(RSYMBOL_SHA256), ids=str)
def test_rsymbol_bits(cache_dir, case):
    edges, permutation = case
    for _ in range(2):
        r_array, _ = zelqua.compute_rsymbol(spec_of(*edges), list(permutation))
        assert digest(r_array) == RSYMBOL_SHA256[case]


@pytest.mark.parametrize("case", list(XSYMBOL_SHA256), ids=str)
def test_xsymbol_bits(cache_dir, case):
    edges_a, edges_b, axes_a, axes_b = case
    contraction = zelqua.Contraction(list(axes_a), list(axes_b))
    for _ in range(2):
        x_array, _ = zelqua.compute_xsymbol(spec_of(*edges_a), spec_of(*edges_b), contraction)
        assert digest(x_array) == XSYMBOL_SHA256[case]
