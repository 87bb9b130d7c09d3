// NPY (format 1.0/2.0/3.0) bytes of float64 arrays, as stored in the cache.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

/// Longest header text read. Parsing needs memory in proportion to the header (tens of bytes
/// per input byte for a long tuple), so an unbounded header would let a hostile blob exhaust
/// memory. NumPy itself never writes more than a few kilobytes for a float64 array (its arrays
/// have at most 64 axes); this still admits version 2.0 headers of this system's own writer.
inline constexpr std::size_t kMaxNpyHeaderBytes = std::size_t{1} << 20;

/// NPY bytes ('<f8', row-major). A failure is a CacheError whose text is the writer's
/// description alone; the caller puts its own context in front.
Result<std::vector<std::uint8_t>> to_npy_bytes(const NDArray &array);
/// to_npy_bytes into `out`, whose capacity is reused: its contents become exactly the blob.
Status write_npy_bytes(const NDArray &array, std::vector<std::uint8_t> &out);
/// The array held by an NPY blob. Every blob is treated as hostile; a refusal is a CacheError
/// whose text is the reader's description alone.
Result<NDArray> from_npy_bytes(std::span<const std::uint8_t> bytes);

} // namespace zelqua
