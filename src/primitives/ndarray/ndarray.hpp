// A small n-dimensional float64 array: dynamic rank, row-major by default, shared buffer, views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelqua {

/// Hard cap on the element count of any one array (2 GiB of float64). Anything larger is
/// refused with ArrayTooLarge before allocation.
inline constexpr std::size_t kMaxArrayElements = std::size_t{1} << 28;

/// Elements that the chunked copy and fill move between two cancellation polls: about a tenth
/// of a millisecond of work, so that arrays of hundreds of MiB can still be interrupted.
inline constexpr std::size_t kPollChunkElements = std::size_t{1} << 15;

/// memcpy of `count` doubles (8 bytes each, any alignment: NPY blobs need not be aligned) in
/// chunks of kPollChunkElements, polling for cancellation after each.
void copy_polled(void *dst, const void *src, std::size_t count);
/// std::fill_n of `count` doubles with `value`, chunked and polled like copy_polled.
void fill_polled(double *dst, std::size_t count, double value);

/// Float64 array of dynamic rank. Shape and strides are in elements; strides may be negative
/// (reversed axes). Views share the buffer; every operation that computes values returns an
/// array with a fresh buffer.
class NDArray {
  public:
    using Shape = std::vector<std::size_t>;

    NDArray() : NDArray(Shape{}) {}
    /// Zero-filled, row-major. Throws ArrayTooLarge when the count overflows or exceeds the cap.
    explicit NDArray(const Shape &shape);
    static NDArray zeros(const Shape &shape) { return NDArray(shape); }
    /// Row-major with unspecified contents, for a caller that writes every element before any is
    /// read: large results then skip a zero-fill pass that would only be overwritten.
    static NDArray uninitialized(const Shape &shape);
    /// Takes over row-major values; their number must match the shape.
    static NDArray from_row_major(const Shape &shape, std::vector<double> values);

    /// Product of the entries, or nullopt on overflow. 1 for rank 0.
    static std::optional<std::size_t> element_count(std::span<const std::size_t> shape);

    std::size_t rank() const noexcept { return shape_.size(); }
    const Shape &shape() const noexcept { return shape_; }
    const std::vector<std::ptrdiff_t> &strides() const noexcept { return strides_; }
    std::size_t size() const noexcept { return size_; }
    bool is_c_contiguous() const noexcept;
    /// The strides (in elements) of a row-major array of this shape, whatever this array's own.
    std::vector<std::size_t> row_major_strides() const;
    /// This array when it is row-major contiguous, else a contiguous copy; for reading.
    NDArray contiguous() const { return is_c_contiguous() ? *this : copy(); }

    /// Pointer to the logical first element (index 0 on every axis).
    double *data() noexcept { return buffer_.get() + offset_; }
    const double *data() const noexcept { return buffer_.get() + offset_; }
    /// The shared buffer, kept alive by whoever holds it (the Python owner object).
    const std::shared_ptr<double[]> &buffer() const noexcept { return buffer_; }

    /// Bounds-checked element access; a bad index is an AssertionFailure.
    double &at(std::span<const std::size_t> index);
    double at(std::span<const std::size_t> index) const;
    double &at(std::initializer_list<std::size_t> index) {
        return at(std::span<const std::size_t>(index.begin(), index.size()));
    }
    double at(std::initializer_list<std::size_t> index) const {
        return at(std::span<const std::size_t>(index.begin(), index.size()));
    }

    /// Calls f(offset_in_elements) for every element in row-major order of logical indices.
    template <class F> void for_each_offset(F &&f) const;

    /// A row-major contiguous copy with a fresh buffer.
    NDArray copy() const;
    /// Row-major values of the logical elements.
    std::vector<double> to_row_major() const;
    /// View with `axis` reversed (index k shows what index d-1-k held).
    NDArray reversed_axis(std::size_t axis) const;
    /// View whose axis j is this array's axis order[j]; `order` must be a permutation.
    NDArray permuted(std::span<const std::size_t> order) const;

  private:
    struct Uninitialized {};
    /// Checked shape and strides, no buffer yet.
    NDArray(const Shape &shape, Uninitialized);

    std::shared_ptr<double[]> buffer_;
    std::ptrdiff_t offset_ = 0;
    Shape shape_;
    std::vector<std::ptrdiff_t> strides_;
    std::size_t size_ = 1;

    std::ptrdiff_t offset_of(std::span<const std::size_t> index) const;
};

/// "[2, 3, 4]": a shape as error messages show it.
std::string shape_text(std::span<const std::size_t> shape);

/// The one multiply-accumulate of every contraction in the system (matrix products, fusion-tree
/// steps, sector sums): c[j] = c[j] + x * b[j], one rounded product and one rounded sum per
/// term (no fused multiply-add), each c[j] summing its terms in the order the caller presents
/// them, from +0.0.
///
/// Zero rule, the same everywhere: a term whose scalar factor x is zero contributes nothing and
/// is skipped, so 0 * inf and 0 * NaN count as 0 (the convention of sparse storage, where a zero
/// is never read). The entries of the row b are always multiplied, so an infinite or NaN x
/// meeting a zero in b gives NaN. Other non-finite values propagate. Since a sum that starts at
/// +0.0 is never -0.0, a skipped finite term would not have changed a single bit, so skipping zeros
/// never changes a result of finite operands.
///
/// add_scaled_terms applies several terms to one row in the order given: for t = 0, 1, ...,
/// c[j] = c[j] + x[t] * rows[t][j], terms with x[t] == 0 skipped. It holds a slice of c in
/// registers across all terms and works on two lanes at a time; each lane performs exactly the
/// scalar operations in the scalar order, so the bits are those of the plain loop. c must not
/// overlap any row.
inline void add_scaled_terms(double *c, std::size_t n, const double *x, const double *const *rows,
                             std::size_t terms) noexcept;

inline void add_scaled(double *c, double x, const double *b, std::size_t n) noexcept {
    add_scaled_terms(c, n, &x, &b, 1);
}

/// The first entry of `axes` that an earlier entry already named, or nothing. Every entry must
/// be below `rank` (checked by the caller first).
std::optional<std::size_t> repeated_axis(std::span<const std::size_t> axes, std::size_t rank);

/// Row-major matrix product C = A (rows x k) * B (k x cols) into zeroed `c`: every C[i, j]
/// sums A[i, t] * B[t, j] in ascending t with the rule of add_scaled (zero A[i, t] skipped).
void matmul(const double *a, const double *b, double *c, std::size_t rows, std::size_t k,
            std::size_t cols);

namespace detail {

// Two float64 lanes; plain element-wise arithmetic, so SSE2 on x86-64 and NEON on arm64 without
// any target flag, and no lane ever sees a fused multiply-add under -ffp-contract=off.
using Lanes2 = double __attribute__((vector_size(16)));

inline Lanes2 load_lanes(const double *p) noexcept {
    Lanes2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_lanes(double *p, Lanes2 v) noexcept { std::memcpy(p, &v, sizeof v); }

// c[0 .. 2V) through every term, the slice held in V registers of two lanes.
template <std::size_t V>
inline void add_scaled_slice(double *c, const double *x, const double *const *rows,
                             std::size_t terms, std::size_t j) noexcept {
    // Fully unrolled, so that acc lives in registers rather than on the stack.
    Lanes2 acc[V];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) acc[v] = load_lanes(c + 2 * v);
    for (std::size_t t = 0; t < terms; ++t) {
        if (x[t] == 0.0) continue;
        const Lanes2 xv = {x[t], x[t]};
        const double *b = rows[t] + j;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v) acc[v] = acc[v] + xv * load_lanes(b + 2 * v);
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) store_lanes(c + 2 * v, acc[v]);
}

// Widest slices first; each narrower width runs at most once, on what is left.
[[gnu::noinline]] inline void add_scaled_slices(double *c, std::size_t n, const double *x,
                                                const double *const *rows,
                                                std::size_t terms) noexcept {
    std::size_t j = 0;
    for (; j + 16 <= n; j += 16) detail::add_scaled_slice<8>(c + j, x, rows, terms, j);
    if (j + 8 <= n) {
        detail::add_scaled_slice<4>(c + j, x, rows, terms, j);
        j += 8;
    }
    if (j + 4 <= n) {
        detail::add_scaled_slice<2>(c + j, x, rows, terms, j);
        j += 4;
    }
    if (j + 2 <= n) {
        detail::add_scaled_slice<1>(c + j, x, rows, terms, j);
        j += 2;
    }
    if (j < n) {
        double acc = c[j];
        for (std::size_t t = 0; t < terms; ++t)
            if (x[t] != 0.0) acc = acc + x[t] * rows[t][j];
        c[j] = acc;
    }
}

} // namespace detail

inline void add_scaled_terms(double *c, std::size_t n, const double *x, const double *const *rows,
                             std::size_t terms) noexcept {
    // A short row costs more in dispatching over slice widths than in arithmetic: the plain
    // loop, inline, with the same bits.
    if (n < 8) {
        for (std::size_t t = 0; t < terms; ++t) {
            if (x[t] == 0.0) continue;
            for (std::size_t j = 0; j < n; ++j) c[j] = c[j] + x[t] * rows[t][j];
        }
        return;
    }
    detail::add_scaled_slices(c, n, x, rows, terms);
}

template <class F> void NDArray::for_each_offset(F &&f) const {
    if (size_ == 0) return;
    const std::size_t r = shape_.size();
    std::vector<std::size_t> idx(r, 0);
    std::ptrdiff_t off = offset_;
    for (;;) {
        f(off);
        std::size_t ax = r;
        for (;;) {
            if (ax == 0) return;
            --ax;
            if (++idx[ax] < shape_[ax]) {
                off += strides_[ax];
                break;
            }
            off -= strides_[ax] * static_cast<std::ptrdiff_t>(shape_[ax] - 1);
            idx[ax] = 0;
        }
    }
}

} // namespace zelqua
