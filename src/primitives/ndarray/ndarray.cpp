// The n-dimensional array facility and its matrix-product contraction.
#include "primitives/ndarray/ndarray.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "error/cancel.hpp"
#include "error/error.hpp"
#include "error/process_state.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

// Products of the axis lengths, a zero-length axis counted as 1.
template <class Int> std::vector<Int> row_major_strides_of(std::span<const std::size_t> shape) {
    std::vector<Int> strides(shape.size());
    Int s = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = s;
        s *= static_cast<Int>(std::max<std::size_t>(shape[i], 1));
    }
    return strides;
}

std::size_t checked_count(std::span<const std::size_t> shape) {
    auto count = NDArray::element_count(shape);
    // Strides are products of the axis lengths (zero-length axes counted as 1), so they must stay
    // representable even when a zero-length axis makes the count itself 0.
    std::size_t extent = 1;
    bool extent_fits = true;
    for (std::size_t d : shape)
        extent_fits =
            extent_fits && !__builtin_mul_overflow(extent, std::max<std::size_t>(d, 1), &extent);
    extent_fits = extent_fits && extent <= static_cast<std::size_t>(PTRDIFF_MAX);
    if (!count || *count > kMaxArrayElements || !extent_fits)
        throw ArrayTooLarge(str_cat("array of shape ", shape_text(shape), " exceeds the limit of ",
                                    kMaxArrayElements, " elements"));
    return *count;
}

// Large uninitialised buffers are recycled. A result of a few hundred KiB handed to Python is
// freed when the caller drops it, and the allocator returns blocks that large to the system, so
// the next one would come from fresh pages: faulting them in costs more than filling them. The
// pool keeps a few freed buffers and hands them out again; it never holds more than kMaxBytes.
//
// The pool is the unit's process-wide state: `mutex_` guards `free_` and `bytes_`, held for one
// take or give (a leaf: nothing else is taken or waited for under it), taken plainly. A forked
// child makes a pool of its own (the parent's mutex may be held by a thread the child lacks).
class BufferPoolState {
  public:
    static constexpr std::size_t kMinElements = std::size_t{1} << 14; // 128 KiB
    static constexpr std::size_t kMaxElements = std::size_t{1} << 20; // 8 MiB
    static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
    static constexpr std::size_t kMaxEntries = 8;

    BufferPoolState() { free_.reserve(kMaxEntries); } // give() must never allocate

    /// A buffer of at least `count` elements and its capacity: a recycled one that is not more
    /// than twice too large, else a fresh one.
    std::pair<double *, std::size_t> take(std::size_t count) {
        {
            std::lock_guard lock(mutex_);
            std::size_t best = free_.size();
            for (std::size_t i = 0; i < free_.size(); ++i) {
                const std::size_t cap = free_[i].second;
                if (cap >= count && cap / 2 <= count &&
                    (best == free_.size() || cap < free_[best].second))
                    best = i;
            }
            if (best != free_.size()) {
                const auto entry = free_[best];
                free_[best] = free_.back();
                free_.pop_back();
                bytes_ -= entry.second * sizeof(double);
                return entry;
            }
        }
        return {new double[count], count};
    }

    void give(double *p, std::size_t capacity) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < kMaxEntries && bytes_ + capacity * sizeof(double) <= kMaxBytes) {
                free_.emplace_back(p, capacity);
                bytes_ += capacity * sizeof(double);
                return;
            }
        }
        delete[] p;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<double *, std::size_t>> free_;
    std::size_t bytes_ = 0;
};

/// Never destroyed: buffers held by Python objects may be freed during interpreter shutdown.
PerProcess<BufferPoolState> pool;

BufferPoolState &buffer_pool() { return pool.get(); }

} // namespace

void copy_polled(void *dst, const void *src, std::size_t count) {
    auto *to = static_cast<unsigned char *>(dst);
    const auto *from = static_cast<const unsigned char *>(src);
    for (std::size_t i = 0; i < count; i += kPollChunkElements) {
        const std::size_t n = std::min(kPollChunkElements, count - i);
        std::memcpy(to + i * sizeof(double), from + i * sizeof(double), n * sizeof(double));
        poll_cancel(static_cast<std::int64_t>(n));
    }
}

void fill_polled(double *dst, std::size_t count, double value) {
    for (std::size_t i = 0; i < count; i += kPollChunkElements) {
        const std::size_t n = std::min(kPollChunkElements, count - i);
        std::fill_n(dst + i, n, value);
        poll_cancel(static_cast<std::int64_t>(n));
    }
}

std::string shape_text(std::span<const std::size_t> shape) {
    return "[" + join(shape, ", ", [](std::size_t d) { return std::to_string(d); }) + "]";
}

std::optional<std::size_t> NDArray::element_count(std::span<const std::size_t> shape) {
    std::size_t count = 1;
    for (std::size_t d : shape)
        if (__builtin_mul_overflow(count, d, &count)) return std::nullopt;
    return count;
}

NDArray::NDArray(const Shape &shape, Uninitialized) : shape_(shape), size_(checked_count(shape)) {
    // Only after the size check: it also guarantees that the strides are representable.
    strides_ = row_major_strides_of<std::ptrdiff_t>(shape);
}

NDArray::NDArray(const Shape &shape) : NDArray(uninitialized(shape)) {
    // Zero-filled in blocks, so that clearing a basis of hundreds of MiB can still be
    // interrupted. The buffer may be a recycled one: filling it costs less than faulting in
    // fresh pages, which the kernel would zero anyway.
    fill_polled(buffer_.get(), std::max<std::size_t>(size_, 1), 0.0);
}

NDArray NDArray::uninitialized(const Shape &shape) {
    NDArray out(shape, Uninitialized{});
    // One spare element keeps data() valid for empty arrays.
    if (out.size_ < BufferPoolState::kMinElements || out.size_ > BufferPoolState::kMaxElements) {
        out.buffer_ = std::make_shared_for_overwrite<double[]>(std::max<std::size_t>(out.size_, 1));
        return out;
    }
    const auto [data, capacity] = buffer_pool().take(out.size_);
    // Should the control block fail to allocate, shared_ptr calls the deleter itself.
    out.buffer_ = std::shared_ptr<double[]>(data, [capacity](double *p) noexcept {
        // A forked child makes its pool at its first use, which may fail for want of memory.
        try {
            buffer_pool().give(p, capacity);
        } catch (const std::bad_alloc &) {
            delete[] p;
        }
    });
    return out;
}

NDArray NDArray::from_row_major(const Shape &shape, std::vector<double> values) {
    NDArray out(shape);
    if (values.size() != out.size_)
        assert_eq_failed(std::to_string(values.size()), std::to_string(out.size_),
                         "value count must match the shape");
    if (!values.empty())
        std::memcpy(out.buffer_.get(), values.data(), values.size() * sizeof(double));
    return out;
}

bool NDArray::is_c_contiguous() const noexcept {
    if (offset_ != 0) return false;
    std::ptrdiff_t s = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        if (shape_[i] != 1 && strides_[i] != s) return false;
        s *= static_cast<std::ptrdiff_t>(shape_[i]);
    }
    return true;
}

std::vector<std::size_t> NDArray::row_major_strides() const {
    return row_major_strides_of<std::size_t>(shape_);
}

std::ptrdiff_t NDArray::offset_of(std::span<const std::size_t> index) const {
    if (index.size() != shape_.size())
        assert_eq_failed(std::to_string(index.size()), std::to_string(shape_.size()),
                         "index rank must match array rank");
    std::ptrdiff_t off = offset_;
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index[i] >= shape_[i])
            assert_failed(str_cat("index ", index[i], " out of range for axis ", i, " of length ",
                                  shape_[i]));
        off += static_cast<std::ptrdiff_t>(index[i]) * strides_[i];
    }
    return off;
}

double &NDArray::at(std::span<const std::size_t> index) { return buffer_[offset_of(index)]; }
double NDArray::at(std::span<const std::size_t> index) const { return buffer_[offset_of(index)]; }

std::vector<double> NDArray::to_row_major() const {
    std::vector<double> out;
    out.reserve(size_);
    const double *base = buffer_.get();
    for_each_offset([&](std::ptrdiff_t off) { out.push_back(base[off]); });
    return out;
}

NDArray NDArray::copy() const {
    NDArray out = uninitialized(shape_);
    double *dst = out.buffer_.get();
    if (is_c_contiguous()) {
        copy_polled(dst, data(), size_);
        return out;
    }
    const double *base = buffer_.get();
    std::size_t i = 0;
    for_each_offset([&](std::ptrdiff_t off) { dst[i++] = base[off]; });
    return out;
}

NDArray NDArray::reversed_axis(std::size_t axis) const {
    if (axis >= shape_.size())
        assert_failed(str_cat("axis ", axis, " out of range for rank ", shape_.size()));
    NDArray out = *this;
    if (shape_[axis] > 1) {
        out.offset_ += strides_[axis] * static_cast<std::ptrdiff_t>(shape_[axis] - 1);
        out.strides_[axis] = -strides_[axis];
    }
    return out;
}

NDArray NDArray::permuted(std::span<const std::size_t> order) const {
    const std::size_t r = shape_.size();
    if (order.size() != r)
        assert_eq_failed(std::to_string(order.size()), std::to_string(r),
                         "axis order must name every axis");
    std::vector<bool> seen(r, false);
    NDArray out = *this;
    for (std::size_t j = 0; j < r; ++j) {
        if (order[j] >= r || seen[order[j]])
            assert_failed(str_cat("axis order is not a permutation (entry ", order[j], ")"));
        seen[order[j]] = true;
        out.shape_[j] = shape_[order[j]];
        out.strides_[j] = strides_[order[j]];
    }
    return out;
}

void matmul(const double *a, const double *b, double *c, std::size_t rows, std::size_t k,
            std::size_t cols) {
    // Blocked over the shared and the column dimension so that a panel of B (64 x 256 values,
    // 128 KiB) stays in cache while every row of A passes over it. Each C[i, j] still sums its
    // terms in ascending t, so blocking changes no result.
    constexpr std::size_t kPanelRows = 64, kPanelCols = 256;
    for (std::size_t j0 = 0; j0 < cols; j0 += kPanelCols) {
        const std::size_t j1 = std::min(cols, j0 + kPanelCols);
        for (std::size_t t0 = 0; t0 < k; t0 += kPanelRows) {
            const std::size_t t1 = std::min(k, t0 + kPanelRows);
            for (std::size_t i = 0; i < rows; ++i) {
                double *crow = c + i * cols;
                const double *arow = a + i * k;
                for (std::size_t t = t0; t < t1; ++t) {
                    const double x = arow[t];
                    if (x == 0.0) continue;
                    add_scaled(crow + j0, x, b + t * cols + j0, j1 - j0);
                }
            }
        }
    }
}

std::optional<std::size_t> repeated_axis(std::span<const std::size_t> axes, std::size_t rank) {
    std::vector<bool> seen(rank, false);
    for (std::size_t ax : axes) {
        if (seen[ax]) return ax;
        seen[ax] = true;
    }
    return std::nullopt;
}

} // namespace zelqua
