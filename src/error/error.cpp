// Construction and display of ZelquaError.
#include "error/error.hpp"

#include "error/strcat.hpp"

namespace zelqua {

ZelquaError ZelquaError::invalid_spin(std::int32_t value) {
    // Each factory starts from the kind-only constructor, with every number zero and both texts
    // empty, and sets only its kind's fields. The unused fields stay at their defaults, so the
    // defaulted operator== compares two errors of one kind by their meaningful fields alone.
    ZelquaError e(ErrorKind::InvalidSpin);
    e.i0_ = value;
    return e;
}
ZelquaError ZelquaError::triangle_violation(std::int32_t j1, std::int32_t j2, std::int32_t j3) {
    ZelquaError e(ErrorKind::TriangleViolation);
    // The three spins are kept in argument order in i0, i1 and i2, and to_string labels them j1,
    // j2 and j3 in that order.
    e.i0_ = j1;
    e.i1_ = j2;
    e.i2_ = j3;
    return e;
}
ZelquaError ZelquaError::invalid_magnetic_number(std::int32_t j, std::int32_t m) {
    ZelquaError e(ErrorKind::InvalidMagneticNumber);
    // j goes into i0 and m into i1, but to_string prints m first: (3, 5) reads "Magnetic number 5
    // out of range for spin J=3".
    e.i0_ = j;
    e.i1_ = m;
    return e;
}
ZelquaError ZelquaError::invalid_contraction(std::string message) {
    ZelquaError e(ErrorKind::InvalidContraction);
    e.text_ = std::move(message);
    return e;
}
ZelquaError ZelquaError::edge_not_found(std::string edge) {
    ZelquaError e(ErrorKind::EdgeNotFound);
    e.text_ = std::move(edge);
    return e;
}
ZelquaError ZelquaError::incompatible_edges(std::int32_t j1, std::int32_t j2) {
    ZelquaError e(ErrorKind::IncompatibleEdges);
    e.i0_ = j1;
    e.i1_ = j2;
    return e;
}
ZelquaError ZelquaError::invalid_cgt_spec(std::string message) {
    ZelquaError e(ErrorKind::InvalidCGTSpec);
    e.text_ = std::move(message);
    return e;
}
ZelquaError ZelquaError::dimension_mismatch(std::string expected, std::string actual) {
    ZelquaError e(ErrorKind::DimensionMismatch);
    // The expected shape goes into text_ and the actual shape into text2_. They are printed in
    // that order after "expected" and "got".
    e.text_ = std::move(expected);
    e.text2_ = std::move(actual);
    return e;
}
ZelquaError ZelquaError::index_out_of_bounds(std::uint64_t index, std::uint64_t count) {
    ZelquaError e(ErrorKind::IndexOutOfBounds);
    // Index and count are unsigned 64-bit values, so this kind uses u0 and u1 rather than the
    // signed int fields.
    e.u0_ = index;
    e.u1_ = count;
    return e;
}
ZelquaError ZelquaError::cache_error(std::string message) {
    ZelquaError e(ErrorKind::CacheError);
    e.text_ = std::move(message);
    return e;
}

std::string ZelquaError::to_string() const {
    // Each of the ten kinds has its own return, so the fallback after the switch is reached only
    // by a kind value outside the enumerators.
    switch (kind_) {
    case ErrorKind::InvalidSpin:
        return str_cat("Invalid spin quantum number: ", i0_);
    case ErrorKind::TriangleViolation:
        return str_cat("Triangle inequality violated: j1=", i0_, ", j2=", i1_, ", j3=", i2_);
    case ErrorKind::InvalidMagneticNumber:
        return str_cat("Magnetic number ", i1_, " out of range for spin J=", i0_);
    case ErrorKind::InvalidContraction:
        return "Invalid contraction: " + text_;
    case ErrorKind::EdgeNotFound:
        return "Edge ID not found: " + text_;
    case ErrorKind::IncompatibleEdges:
        return str_cat("Incompatible edge spins for contraction: J1=", i0_, ", J2=", i1_);
    case ErrorKind::InvalidCGTSpec:
        return "Invalid CG specification: " + text_;
    case ErrorKind::DimensionMismatch:
        return str_cat("Tensor shape mismatch: expected ", text_, ", got ", text2_);
    case ErrorKind::IndexOutOfBounds:
        return str_cat("Edge index ", u0_, " out of bounds (number of edges: ", u1_, ")");
    case ErrorKind::CacheError:
        return "Cache error: " + text_;
    }
    return "Unknown error";
}

void assert_eq_failed(const std::string &left, const std::string &right,
                      const std::string &message) {
    // Produces "assertion `left == right` failed: {message}", followed by a "  left: " line and a
    // " right: " line.
    throw AssertionFailure(str_cat("assertion `left == right` failed: ", message,
                                   "\n  left: ", left, "\n right: ", right));
}

void assert_failed(const std::string &message) {
    // Throws rather than returns, as its [[noreturn]] declaration requires.
    throw AssertionFailure("assertion failed: " + message);
}

} // namespace zelqua
