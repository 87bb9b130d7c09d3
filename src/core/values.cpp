// Value types: construction checks and text forms.
#include "core/values.hpp"

#include "error/strcat.hpp"

namespace zelqua {

// Negative input fails with InvalidSpin carrying the doubled value as given, so from_doubled(-3)
// prints as "Invalid spin quantum number: -3". Zero and above are accepted, which keeps Spin's
// rule that j_doubled_ >= 0.
Result<Spin> Spin::from_doubled(std::int32_t j_doubled) {
    if (j_doubled < 0) return fail(ZelquaError::invalid_spin(j_doubled));
    return Spin(j_doubled);
}

Spin Spin::unchecked(std::int32_t j_doubled) {
    // A negative value here is a broken internal invariant rather than a user error, so it throws
    // AssertionFailure instead of returning a Result.
    if (j_doubled < 0) assert_failed(str_cat("negative doubled spin ", j_doubled));
    return Spin(j_doubled);
}

std::string Spin::to_string() const {
    // Even 2j prints as the whole spin (4 gives "2"); odd 2j is already in lowest terms over 2 (3
    // gives "3/2").
    if (j_doubled_ % 2 == 0) return std::to_string(j_doubled_ / 2);
    return std::to_string(j_doubled_) + "/2";
}

Result<Direction> direction_from_sign(std::int32_t sign) {
    if (sign == 1) return Direction::Incoming;
    if (sign == -1) return Direction::Outgoing;
    // Every sign other than +1 and -1, zero included, is rejected; this is the inverse of sign().
    return fail(ZelquaError::invalid_cgt_spec(str_cat("Invalid direction sign: ", sign)));
}

const char *direction_name(Direction d) noexcept {
    // Every value other than Incoming is named "outgoing".
    return d == Direction::Incoming ? "incoming" : "outgoing";
}

Result<Contraction> Contraction::from_axes(std::vector<std::uint64_t> axes_a,
                                           std::vector<std::uint64_t> axes_b) {
    // Only the lengths are compared: axis values, duplicates and range are not checked here, and
    // two empty lists are accepted.
    if (axes_a.size() != axes_b.size())
        return fail(ZelquaError::invalid_contraction(
            str_cat("axes_a and axes_b must have the same length, got ", axes_a.size(), " and ",
                    axes_b.size())));
    return Contraction(std::move(axes_a), std::move(axes_b));
}

Contraction Contraction::create(std::vector<std::uint64_t> axes_a,
                                std::vector<std::uint64_t> axes_b) {
    // Both lengths go into the two-sided report, so sizes 2 and 3 read "left: 2" and "right: 3".
    if (axes_a.size() != axes_b.size())
        assert_eq_failed(std::to_string(axes_a.size()), std::to_string(axes_b.size()),
                         "Contraction axes must have same length");
    return Contraction(std::move(axes_a), std::move(axes_b));
}

} // namespace zelqua
