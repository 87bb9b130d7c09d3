// Copies of kept canonical bases that carry only the rows inside the magnetic sectors, for
// buffers known to hold +0.0 everywhere else.
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "builders/builders/builders.hpp"
#include "builders/sectors/sectors.hpp"
#include "error/cancel.hpp"

namespace zelqua {
namespace {

// Copies of canonical bases, as handed to callers, are the largest cost of a warm read. A
// canonical basis is zero outside its magnetic sectors (4-13% of the entries on typical specs),
// so a copy can clear the destination and copy only the conserved rows: stores alone, with no
// source read, for the zeros. That is exact only for a basis known to hold +0.0 everywhere
// else: each kept buffer is scanned once, at its first copy, and only then trusted (a row read
// from the database may have been written by anyone). The buffers known so are recorded while
// they live (a weak reference, so a freed buffer is never taken for a new one at the same
// address). Below about a megabyte, source and copy stay in the core's cache and the plain copy
// is faster.
constexpr std::size_t kSectorCopyElements = std::size_t{1} << 17; // 1 MiB

class SectorZeroBuffers {
  public:
    bool contains(const std::shared_ptr<double[]> &buffer) {
        std::lock_guard lock(mutex_);
        const auto it = known_.find(buffer.get());
        return it != known_.end() && !it->second.owner_before(buffer) &&
               !buffer.owner_before(it->second);
    }
    void add(const std::shared_ptr<double[]> &buffer) {
        std::lock_guard lock(mutex_);
        if (known_.size() >= kPruneAt)
            std::erase_if(known_, [](const auto &entry) { return entry.second.expired(); });
        known_.insert_or_assign(buffer.get(), std::weak_ptr<double[]>(buffer));
    }

  private:
    static constexpr std::size_t kPruneAt = 256;
    std::mutex mutex_;
    std::unordered_map<const double *, std::weak_ptr<double[]>> known_;
};

/// Never destroyed: arrays may be released during interpreter shutdown.
SectorZeroBuffers &sector_zero_buffers() {
    static SectorZeroBuffers *const buffers = new SectorZeroBuffers();
    return *buffers;
}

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

NDArray copy_canonical_basis(const std::vector<Edge> &edges, const NDArray &basis) {
    if (basis.size() < kSectorCopyElements || !basis.is_c_contiguous() || basis.rank() < 2)
        return basis.copy();
    SectorZeroBuffers &known = sector_zero_buffers();
    if (known.contains(basis.buffer())) return copy_sector_rows(edges, basis);
    NDArray out = basis.copy();
    if (zero_outside_sectors(edges, basis)) known.add(basis.buffer());
    return out;
}

} // namespace zelqua
