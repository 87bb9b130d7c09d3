"""Reference hashes of the Python classes, computed in pure Python.

SipHash with zero keys over the byte image of a value; the class hashes must agree with these.
"""
import struct

_MASK = 0xFFFFFFFFFFFFFFFF


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & _MASK


def siphash(data, k0=0, k1=0, c_rounds=1, d_rounds=3):
    """SipHash-c-d of `data` (bytes) as an unsigned 64-bit integer; 1-3 by default."""
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D,
         k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & _MASK
        v[1] = _rotl(v[1], 13) ^ v[0]
        v[0] = _rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & _MASK
        v[3] = _rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & _MASK
        v[3] = _rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & _MASK
        v[1] = _rotl(v[1], 17) ^ v[2]
        v[2] = _rotl(v[2], 32)

    n = len(data)
    tail = n - n % 8
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, tail, 8)]
    blocks.append(int.from_bytes(data[tail:], "little") | ((n & 0xFF) << 56))
    for m in blocks:
        v[3] ^= m
        for _ in range(c_rounds):
            sipround()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d_rounds):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def py_hash(data):
    """The class hash of a byte image: SipHash-1-3 as signed 64 bits, -1 replaced by -2."""
    h = siphash(data)
    if h >= 1 << 63:
        h -= 1 << 64
    return -2 if h == -1 else h


def edge_image(j_doubled, outgoing):
    return struct.pack("<iQ", j_doubled, 1 if outgoing else 0)


def contraction_image(axes_a, axes_b):
    return (struct.pack("<Q", len(axes_a)) + b"".join(struct.pack("<Q", a) for a in axes_a)
            + struct.pack("<Q", len(axes_b)) + b"".join(struct.pack("<Q", b) for b in axes_b))


def cgspec_image(spins, signs):
    return b"".join(struct.pack("<ii", j, s) for j, s in zip(spins, signs))
