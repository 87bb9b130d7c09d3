// Copies of kept canonical bases that carry only the rows inside the magnetic sectors, for
// buffers known to hold +0.0 everywhere else.
#include <atomic>
#include <bit>
#include <cstring>

#include "builders/builders/builders.hpp"
#include "builders/sectors/sectors.hpp"
#include "error/cancel.hpp"

namespace zelqua {
namespace {

// Copies of canonical bases, as handed to callers, are the largest cost of a warm read. A
// canonical basis is zero outside its magnetic sectors (4-13% of the entries on typical specs),
// so a copy can clear the destination and copy only the conserved rows: stores alone, with no
// source read, for the zeros. That is exact only for a basis known to hold +0.0 everywhere
// else: a kept basis is scanned once, at its first copy, and the verdict lives on its entry in
// the cache's memory layer, with the buffer it describes (a row read from the database may
// have been written by anyone). Below about a megabyte, source and copy stay in the core's
// cache and the plain copy is faster.
constexpr std::size_t kSectorCopyElements = std::size_t{1} << 17; // 1 MiB

/// Whether every element outside the conserved rows is +0.0, bit for bit.
bool zero_outside_sectors(const std::vector<Edge> &edges, const NDArray &basis) {
    const std::size_t om = basis.shape().back();
    const double *data = basis.data();
    std::uint64_t bits = 0; // the union of every bit set outside the sectors
    std::size_t next = 0;   // first element not yet looked at
    const auto look = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) bits |= std::bit_cast<std::uint64_t>(data[i]);
        poll_cancel(static_cast<std::int64_t>(to - from));
    };
    for_each_conserved_row(edges, basis, [&](std::size_t row) {
        look(next, row);
        next = row + om;
    });
    look(next, basis.size());
    return bits == 0;
}

/// A fresh copy of a contiguous canonical-direction basis that is zero outside its sectors.
NDArray copy_sector_rows(const std::vector<Edge> &edges, const NDArray &basis) {
    NDArray out = NDArray::zeros(basis.shape());
    const std::size_t om = basis.shape().back();
    const double *src = basis.data();
    double *dst = out.data();
    for_each_conserved_row(edges, basis, [&](std::size_t row) {
        std::memcpy(dst + row, src + row, om * sizeof(double));
        poll_cancel(static_cast<std::int64_t>(om));
    });
    return out;
}

} // namespace

NDArray copy_canonical_basis(const std::vector<Edge> &edges, const StoredBasis &stored) {
    const NDArray &basis = stored.basis;
    // A basis that is not kept is seen once: scanning it would only cost.
    if (stored.sector_zeros == nullptr || basis.size() < kSectorCopyElements ||
        !basis.is_c_contiguous() || basis.rank() < 2)
        return basis.copy();
    std::atomic<SectorZeros> &verdict = *stored.sector_zeros;
    switch (verdict.load(std::memory_order_acquire)) {
    case SectorZeros::Yes:
        return copy_sector_rows(edges, basis);
    case SectorZeros::No:
        return basis.copy();
    case SectorZeros::Unknown:
        break;
    }
    NDArray out = basis.copy();
    verdict.store(zero_outside_sectors(edges, basis) ? SectorZeros::Yes : SectorZeros::No,
                  std::memory_order_release);
    return out;
}

} // namespace zelqua
