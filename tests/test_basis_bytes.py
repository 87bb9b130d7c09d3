"""The build of canonical bases keeps the stored bytes: SHA-256 of the blob stored for each spin
list of a table (integer and half-integer spins, spin 0, OM dimensions from 1 to 91), as the
straightforward per-configuration build wrote them."""
import hashlib
import io
import sqlite3
from contextlib import closing

import numpy as np
import pytest

import zelqua
from symbols_support import canonical_spec

BLOB_SHA256 = {
    (1, 1): "536badc838cd438af31aa96e993bc202b7f1ca2d5e19e9629ad592850fc83e6a",  # om 1
    (4, 4): "21402aecf538a081a0f92c32e581971d37151c9d5b5ea9e81c6e465530ed3d9b",  # om 1
    (1, 1, 2): "735c8ea85fbd0aa060d490e2d51ab2750cfffe22215fbea7b8c8e19e4d3a55ab",  # om 1
    (3, 3, 6): "946f38bfef3715f72acdb49e3e841fa559c9d6a6721c8c28f00076c472d04735",  # om 1
    (2, 1, 3): "46e02975a92a824d061ebf3d77fa20f4ca66fec077756e547cb36e67913cf363",  # om 1
    (1, 1, 1, 1): "80390f0b75627851cbd9d32e18b121ad5e92e208a76ae9093382905934a82394",  # om 2
    (2, 2, 2, 2): "a04e5c8f9c26501064c2c4abf89558258f1a2cdafda128919de54d3c5da7d84e",  # om 3
    (1, 2, 3, 2): "576b3ea200c56680d1cf7fefa84f6e29ca83b978da304ec977a0423d7026c3cf",  # om 2
    (4, 4, 4, 4): "11f09fa2db7e3a8381468c33a28dab5c7e758757f402dbe6a5b87a382f34dc88",  # om 5
    (6, 6, 6, 6): "d36ced4400d76b57638219400428803c88828f509e85f16d70ffdcab40169d9d",  # om 7
    (10, 10, 10, 10): "e940b274e302d4cc3e33959293ecb93b098bdafea93868f4b2a3cc74403af6c3",  # om 11
    (3, 1, 2, 2, 4): "331fc11de1a7cab9d0fe0287a689aaaf175de1ac255ad581f5754c637b7cea37",  # om 5
    (2, 0, 2, 1, 1): "bfba2f94434e26e78e7c79c4f3035a403bd52b4f38f479198ade38de0c7ef5b1",  # om 2
    (1, 1, 1, 1, 1, 1): "b43af1cd341503ea2c736c4d100f995adb8101c24229935c617a0b1e6a45842a",  # om 5
    (2, 2, 2, 2, 2, 2): "690b3ecb404b81ec68990874c529ac0f1d8b5db6e4871abb29c1b10c7b8196d8",  # om 15
    (3, 3, 3, 3, 3, 3): "9184b87a9b16266e4a307112254926cad3ba1c5475ba89a019689d7a13f4e86c",  # om 34
    (4, 3, 5, 2, 2, 4): "f7b9f57a53ce1e679e35b907b7be3575fed096aef851538bea2770d1e80f213f",  # om 30
    (1, 1, 1, 1, 1, 1, 1, 1): "56996d4b024345b2e88867ccc7d9edce45d00fed08af8fc2f5f694d83a73771b",  # om 14
    (2, 2, 2, 2, 2, 2, 2, 2): "0465298f56046ac637a9d266f0235983b491c873b150b8883382eb616cf14333",  # om 91
    (1, 1, 1, 1, 1, 1, 1, 1, 1, 1): "da6fc8fa9d3edcd0dc4df2136d3bc4814d8cca5bb449411ace504e5ae1df2496",  # om 42
    (0, 3, 0, 3): "56f8890bb5faa1d3ca24dc113b6547b5c437e97bf1e8e807fee23695d71cbb77",  # om 1
    (5, 4, 7, 2, 1, 3, 2): "5bf5c42c50db0ab1b0db9d92b04e90b9e1b317563fbb7d39cc541156fd3787d4",  # om 57
}


@pytest.mark.parametrize("spins", list(BLOB_SHA256), ids=str)
def test_stored_blob_is_byte_identical(cache_dir, spins):
    basis = zelqua.canonical_basis(canonical_spec(*spins))
    key = b"".join(s.to_bytes(4, "little", signed=True) for s in spins)
    with closing(sqlite3.connect(cache_dir / "cgbasis.db")) as db:
        (blob,) = db.execute("SELECT data FROM cgbasis WHERE spins = ?", (key,)).fetchone()
    assert hashlib.sha256(blob).hexdigest() == BLOB_SHA256[spins]
    assert basis.tobytes() == np.load(io.BytesIO(blob), allow_pickle=False).tobytes()
