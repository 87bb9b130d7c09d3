// NPY (format 1.0/2.0/3.0) bytes of float64 arrays, as stored in the cache.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

/// Longest header text read. Parsing needs memory in proportion to the header (tens of bytes
/// per input byte for a long tuple), so an unbounded header would let a hostile blob exhaust
/// memory. NumPy itself never writes more than a few kilobytes for a float64 array (its arrays
/// have at most 64 axes); this still admits version 2.0 headers of this system's own writer.
inline constexpr std::size_t kMaxNpyHeaderBytes = std::size_t{1} << 20;

/// NPY bytes ('<f8', row-major), or the error text.
std::expected<std::vector<std::uint8_t>, std::string> to_npy_bytes(const NDArray &array);
/// The array held by an NPY blob, or the error text. Every blob is treated as hostile.
std::expected<NDArray, std::string> from_npy_bytes(std::span<const std::uint8_t> bytes);

} // namespace zelqua
