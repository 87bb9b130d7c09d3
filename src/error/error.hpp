// The single error type of the core, and the exception used for broken internal invariants.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>

namespace zelqua {

/// Error kinds in declaration order; the numeric values are stable.
enum class ErrorKind : std::uint8_t {
    InvalidSpin = 0,
    TriangleViolation = 1,
    InvalidMagneticNumber = 2,
    InvalidContraction = 3,
    EdgeNotFound = 4,
    IncompatibleEdges = 5,
    InvalidCGTSpec = 6,
    DimensionMismatch = 7,
    IndexOutOfBounds = 8,
    CacheError = 9,
};

/// A tagged error value. Which fields are meaningful depends on the kind:
///   InvalidSpin: i0 | TriangleViolation: i0, i1, i2 | InvalidMagneticNumber: j = i0, m = i1
///   InvalidContraction, EdgeNotFound, InvalidCGTSpec, CacheError: text
///   IncompatibleEdges: i0, i1 | DimensionMismatch: expected = text, actual = text2
///   IndexOutOfBounds: index = u0, count = u1
class ZelquaError {
  public:
    static ZelquaError invalid_spin(std::int32_t value);
    static ZelquaError triangle_violation(std::int32_t j1, std::int32_t j2, std::int32_t j3);
    static ZelquaError invalid_magnetic_number(std::int32_t j, std::int32_t m);
    static ZelquaError invalid_contraction(std::string message);
    static ZelquaError edge_not_found(std::string edge);
    static ZelquaError incompatible_edges(std::int32_t j1, std::int32_t j2);
    static ZelquaError invalid_cgt_spec(std::string message);
    static ZelquaError dimension_mismatch(std::string expected, std::string actual);
    static ZelquaError index_out_of_bounds(std::uint64_t index, std::uint64_t count);
    static ZelquaError cache_error(std::string message);

    ErrorKind kind() const noexcept { return kind_; }
    std::int32_t int0() const noexcept { return i0_; }
    std::int32_t int1() const noexcept { return i1_; }
    std::int32_t int2() const noexcept { return i2_; }
    std::uint64_t index() const noexcept { return u0_; }
    std::uint64_t count() const noexcept { return u1_; }
    /// The message text (or `expected` for DimensionMismatch).
    const std::string &text() const noexcept { return text_; }
    /// `actual` for DimensionMismatch.
    const std::string &text2() const noexcept { return text2_; }

    /// The display form, one fixed template per kind.
    std::string to_string() const;

    friend bool operator==(const ZelquaError &, const ZelquaError &) = default;

  private:
    explicit ZelquaError(ErrorKind kind) : kind_(kind) {}

    ErrorKind kind_;
    std::int32_t i0_ = 0, i1_ = 0, i2_ = 0;
    std::uint64_t u0_ = 0, u1_ = 0;
    std::string text_, text2_;
};

/// A value or exactly one ZelquaError, with std::expected's interface. Must be used: a call whose
/// result is discarded would drop its error unseen, so discarding one fails the build.
template <class T> class [[nodiscard]] Result : public std::expected<T, ZelquaError> {
    using Base = std::expected<T, ZelquaError>;

  public:
    using Base::Base;
    Result() = default;
    /// From the std::expected that the monadic members (and_then, transform) return.
    Result(Base base) : Base(std::move(base)) {}
};
/// Success or exactly one ZelquaError; must be used like Result.
using Status = Result<void>;

inline std::unexpected<ZelquaError> fail(ZelquaError e) { return std::unexpected(std::move(e)); }

/// A broken internal invariant. Only the binding boundary catches it; it never crosses into
/// ordinary error handling.
class AssertionFailure : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

/// Raised by the array facility when a shape's element count overflows or exceeds the hard cap,
/// so that no request can ask the allocator for an absurd amount of memory.
class ArrayTooLarge : public std::length_error {
  public:
    using std::length_error::length_error;
};

/// Throws AssertionFailure with the two-sided report used for equality assertions.
[[noreturn]] void assert_eq_failed(const std::string &left, const std::string &right,
                                   const std::string &message);
/// Throws AssertionFailure with "assertion failed: {message}".
[[noreturn]] void assert_failed(const std::string &message);

} // namespace zelqua

/// Propagate an error from an expression of type Result<T> / Status.
#define ZQ_TRY(expr)                                                                               \
    do {                                                                                           \
        if (auto zq_status_ = (expr); !zq_status_)                                                 \
            return ::zelqua::fail(std::move(zq_status_).error());                                  \
    } while (0)

#define ZQ_CONCAT_INNER_(a, b) a##b
#define ZQ_CONCAT_(a, b) ZQ_CONCAT_INNER_(a, b)
/// `ZQ_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define ZQ_ASSIGN_OR_RETURN(decl, expr)                                                            \
    ZQ_ASSIGN_OR_RETURN_IMPL_(ZQ_CONCAT_(zq_res_, __LINE__), decl, expr)
#define ZQ_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)                                                 \
    auto tmp = (expr);                                                                             \
    if (!tmp) return ::zelqua::fail(std::move(tmp).error());                                       \
    decl = std::move(tmp).value()
