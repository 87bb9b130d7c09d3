// The small immutable value types of the domain: Spin, Direction, Edge, Contraction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace zelqua {

/// An SU(2) spin j held as the integer 2j, so labels, keys and hashes never see a float.
class Spin {
  public:
    /// Fails with InvalidSpin for a negative doubled value.
    static Result<Spin> from_doubled(std::int32_t j_doubled);
    /// For values already known to be valid (non-negative); asserts otherwise.
    static Spin unchecked(std::int32_t j_doubled);

    double value() const noexcept { return static_cast<double>(j_doubled_) * 0.5; }
    std::int32_t twice() const noexcept { return j_doubled_; }
    std::uint64_t dimension() const noexcept { return static_cast<std::uint64_t>(j_doubled_) + 1; }
    bool is_integer() const noexcept { return j_doubled_ % 2 == 0; }
    bool is_half_integer() const noexcept { return j_doubled_ % 2 != 0; }
    /// "0", "1/2", "1", "3/2", ...
    std::string to_string() const;

    friend bool operator==(Spin, Spin) = default;
    friend auto operator<=>(Spin a, Spin b) { return a.j_doubled_ <=> b.j_doubled_; }

  private:
    explicit Spin(std::int32_t j) : j_doubled_(j) {}
    std::int32_t j_doubled_; ///< 2j, always >= 0.
};

/// Orientation of a tensor leg. The enumerator values are the positions fed into hashes.
enum class Direction : std::uint8_t { Incoming = 0, Outgoing = 1 };

inline std::int32_t sign(Direction d) noexcept { return d == Direction::Incoming ? 1 : -1; }
inline Direction flip(Direction d) noexcept {
    return d == Direction::Incoming ? Direction::Outgoing : Direction::Incoming;
}
/// +1 -> Incoming, -1 -> Outgoing, anything else InvalidCGTSpec.
Result<Direction> direction_from_sign(std::int32_t sign);
/// "incoming" / "outgoing".
const char *direction_name(Direction d) noexcept;

/// One leg of a Clebsch-Gordan tensor.
struct Edge {
    Spin j;
    Direction dir;

    static Edge incoming(Spin s) noexcept { return Edge{s, Direction::Incoming}; }
    static Edge outgoing(Spin s) noexcept { return Edge{s, Direction::Outgoing}; }
    bool is_incoming() const noexcept { return dir == Direction::Incoming; }
    bool is_outgoing() const noexcept { return dir == Direction::Outgoing; }
    friend bool operator==(const Edge &, const Edge &) = default;
};

/// Which legs of two tensors are joined: pair i joins axes_a[i] with axes_b[i].
class Contraction {
  public:
    /// InvalidContraction when the two lists differ in length: a user's request, checked.
    static Result<Contraction> from_axes(std::vector<std::uint64_t> axes_a,
                                         std::vector<std::uint64_t> axes_b);
    /// For lists the caller has made equal in length; throws AssertionFailure otherwise.
    static Contraction create(std::vector<std::uint64_t> axes_a, std::vector<std::uint64_t> axes_b);

    const std::vector<std::uint64_t> &axes_a() const noexcept { return axes_a_; }
    const std::vector<std::uint64_t> &axes_b() const noexcept { return axes_b_; }
    friend bool operator==(const Contraction &, const Contraction &) = default;

  private:
    Contraction(std::vector<std::uint64_t> a, std::vector<std::uint64_t> b)
        : axes_a_(std::move(a)), axes_b_(std::move(b)) {}
    std::vector<std::uint64_t> axes_a_; ///< Same length as axes_b_.
    std::vector<std::uint64_t> axes_b_;
};

} // namespace zelqua
