"""Rows of a cache: key bytes, the check zelqua makes of a row it reads, and specs.

A row is keyed by its spins, each doubled spin as 4 little-endian bytes; its data is the
canonical-direction basis as NPY bytes. A row is only served by zelqua when its blob is NPY as
zelqua reads it and its array has the shape of the basis of its spins; these checks are made
here the same way, so that a row refused here is a row zelqua would refuse.
"""

from __future__ import annotations

import ast
import json
import math
import struct
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any

NPY_MAGIC = b"\x93NUMPY"
# The largest element count a header may give, so that its bytes stay within a signed 64-bit
# length.
MAX_ELEMENTS = 1 << 60
SIZE_MAX = (1 << 64) - 1
# zelqua builds no basis of more entries than this; no row holds one.
MAX_BASIS_ELEMENTS = 1 << 26


class RowError(Exception):
    """A row zelqua would refuse; the message says why."""


def encode_key(spins: Sequence[int]) -> bytes:
    return struct.pack(f"<{len(spins)}i", *spins)


def decode_key(key: bytes) -> tuple[int, ...]:
    """The doubled spins of a key; RowError when the bytes are no such list."""
    if len(key) % 4:
        raise RowError(f"its key is {len(key)} bytes long, not a multiple of 4")
    return struct.unpack(f"<{len(key) // 4}i", key)


def describe_key(key: object) -> str:
    """How a key is named in messages: its spins, and its bytes in hex."""
    if not isinstance(key, bytes):
        return f"key {key!r}"
    try:
        spins = list(decode_key(key))
    except RowError:
        return f"key {key.hex()}"
    return f"spins {spins} (key {key.hex()})"


def canonical_spec(zelqua: Any, spins: Sequence[int]) -> Any:
    edges = [zelqua.Edge.incoming(zelqua.Spin(j)) for j in spins[:-1]]
    return zelqua.CGSpec.from_edges(edges + [zelqua.Edge.outgoing(zelqua.Spin(spins[-1]))])


def basis_shape(zelqua: Any, spins: Sequence[int]) -> tuple[int, ...]:
    """The shape of the basis of the spins; RowError when they have none."""
    if len(spins) < 2:
        raise RowError(f"spins {list(spins)} have no basis (fewer than two edges)")
    if min(spins) < 0:
        raise RowError(f"spins {list(spins)} have no basis (a negative spin)")
    # Checked before the CGSpec is made: the OM configurations of spins that no key of a real
    # basis can hold may be too many to list.
    if math.prod(j + 1 for j in spins) > MAX_BASIS_ELEMENTS:
        raise RowError(f"spins {list(spins)} have no basis within zelqua's size limit")
    if len(spins) == 2 and spins[0] != spins[1]:
        raise RowError(f"spins {list(spins)} have no basis (two edges of different spins)")
    try:
        spec = canonical_spec(zelqua, spins)
    except (ValueError, OverflowError) as e:
        raise RowError(f"spins {list(spins)} have no basis ({e})") from None
    return tuple(j + 1 for j in spins) + (spec.om_dimension(),)


def npy_shape(blob: bytes) -> tuple[int, ...]:
    """The shape of the float64 array an NPY blob holds, checked as zelqua reads it."""

    def need(n: int) -> None:
        if len(blob) < n:
            raise RowError("blob is not NPY: it ends before its header is complete")

    need(6)
    if blob[:6] != NPY_MAGIC:
        raise RowError("blob is not NPY: start does not match magic string")
    need(8)
    version = (blob[6], blob[7])
    if version not in ((1, 0), (2, 0), (3, 0)):
        raise RowError(f"blob is not NPY: unknown version number: {version[0]}.{version[1]}")
    width = 2 if version == (1, 0) else 4
    need(8 + width)
    length = int.from_bytes(blob[8:8 + width], "little")
    start = 8 + width
    need(start + length)
    header = blob[start:start + length]
    if not header or header[-1:] != b"\n":
        raise RowError("blob is not NPY: newline missing at end of header")
    try:
        text = header[:-1].decode("utf-8" if version == (3, 0) else "ascii")
        literal = ast.literal_eval(text.strip(" \t\r\n\f\v"))
    except (UnicodeDecodeError, ValueError, TypeError, SyntaxError, MemoryError,
            RecursionError) as e:
        raise RowError(f"blob is not NPY: its header is no Python literal ({e})") from None
    if not isinstance(literal, dict):
        raise RowError("blob is not NPY: metadata is not a dict")
    keys = {"descr", "fortran_order", "shape"}
    for key in literal:
        if key not in keys:
            raise RowError(f"blob is not NPY: unknown key: {key!r}")
    for key in sorted(keys):
        if key not in literal:
            raise RowError(f"blob is not NPY: missing key: {key}")
    if type(literal["fortran_order"]) is not bool:
        raise RowError("blob is not NPY: illegal value for key fortran_order")
    shape = literal["shape"]
    if type(shape) is not tuple or any(type(n) is not int or not 0 <= n <= SIZE_MAX
                                       for n in shape):
        raise RowError("blob is not NPY: illegal value for key shape")
    count = 1
    for n in shape:
        count *= n
        if count > SIZE_MAX:
            raise RowError("blob is not NPY: overflow computing length from shape")
    if count >= MAX_ELEMENTS:
        raise RowError("blob is not NPY: overflow computing length from shape")
    if type(literal["descr"]) is not str or literal["descr"] not in ("<f8", ">f8"):
        raise RowError(f"blob holds no float64 array: incorrect descriptor "
                       f"({literal['descr']!r})")
    data = len(blob) - start - length
    if data != 8 * count:
        raise RowError(f"blob holds {data} data bytes, its header says {8 * count}")
    return shape


def check_row(zelqua: Any, key: object, data: object) -> None:
    """RowError unless zelqua would serve this row for its key."""
    if not isinstance(key, bytes):
        raise RowError(f"its key is {type(key).__name__}, not a BLOB")
    if not isinstance(data, bytes):
        raise RowError(f"its data is {type(data).__name__}, not a BLOB")
    spins = decode_key(key)
    expected = basis_shape(zelqua, spins)
    stored = npy_shape(data)
    if stored != expected:
        raise RowError(f"its array has shape {stored}, the basis of its spins {expected}")


@dataclass(frozen=True)
class SpecLine:
    line: int
    spins: tuple[int, ...]


def read_spec_file(path: str) -> Iterator[SpecLine]:
    """The specs of a spec file, one JSON object per line ({"edges": [[2, "in"], ...]}); blank
    lines are skipped. ValueError names the line of the first bad one."""
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            if not text.strip():
                continue
            try:
                yield SpecLine(number, parse_spec(json.loads(text)))
            except (ValueError, RecursionError) as e:
                raise ValueError(f"{path}:{number}: {e}") from None


def parse_spec(value: object) -> tuple[int, ...]:
    if not isinstance(value, dict) or not isinstance(value.get("edges"), list):
        raise ValueError('expected an object {"edges": [[2, "in"], ...]}')
    spins = []
    for edge in value["edges"]:
        if (not isinstance(edge, list) or len(edge) != 2 or type(edge[0]) is not int
                or edge[1] not in ("in", "out")):
            raise ValueError(f'an edge is [doubled spin, "in" or "out"], not {edge!r}')
        if not 0 <= edge[0] < 2**31:
            raise ValueError(f"doubled spin {edge[0]} out of range")
        spins.append(edge[0])
    return tuple(spins)


def basis_elements(zelqua: Any, spins: Sequence[int]) -> int:
    """The entries of the basis of the spins; ValueError when zelqua builds none for them."""
    try:
        elements = math.prod(basis_shape(zelqua, spins))
    except RowError as e:
        raise ValueError(str(e)) from None
    if elements > MAX_BASIS_ELEMENTS:
        raise ValueError(f"the basis of spins {list(spins)} has {elements} entries, more than "
                         f"zelqua's limit of {MAX_BASIS_ELEMENTS}")
    return elements
