// SU(2) Clebsch-Gordan coefficients (real Condon-Shortley convention), memoised per process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelqua {

/// <j1 m1; j2 m2 | j m>, all arguments doubled (2j, 2m). Never fails; selection-rule zeros are
/// returned without touching the memo table CG_CACHE.
double clebsch_gordan(std::int32_t j1, std::int32_t m1, std::int32_t j2, std::int32_t m2,
                      std::int32_t j, std::int32_t m);

/// How a coefficient was evaluated (see cg.cpp for the exact domains).
enum class CGRoad : std::uint8_t {
    SelectionRule, ///< zero by the selection rules; never stored
    Trivial,       ///< one coupled spin is 0
    FixedOrder,    ///< the fixed-order Racah evaluation, whose bits stored bases depend on
    Exact,         ///< exact Racah sum, where the fixed order would overflow
    BeyondBudget,  ///< too many Racah terms to evaluate exactly; reported as 0.0
};

struct CGEvaluation {
    double value;
    CGRoad road;
};

/// The value clebsch_gordan returns and the road that produced it, without touching CG_CACHE
/// (for tests and accuracy drivers).
CGEvaluation evaluate_clebsch_gordan(std::int32_t j1, std::int32_t m1, std::int32_t j2,
                                     std::int32_t m2, std::int32_t j, std::int32_t m);

/// The bare fixed-order evaluation after the selection rules, overflow included (+inf, NaN or a
/// spurious 0.0 for large spins); for accuracy drivers only. Cost is linear in the spins.
double clebsch_gordan_fixed_order(std::int32_t j1, std::int32_t m1, std::int32_t j2,
                                  std::int32_t m2, std::int32_t j, std::int32_t m);

/// CG_CACHE's share of the memory budget: its floor (kCGMemoFloor) even under a budget of 0,
/// else up to an eighth of the budget, at most this many bytes.
inline constexpr std::size_t kCGMemoCeiling = std::size_t{128} << 20;
inline constexpr std::size_t kCGMemoShare = 8;

/// Number of entries in CG_CACHE.
std::size_t cg_cache_size();
/// Bytes of CG_CACHE's table.
std::size_t cg_cache_bytes();
/// Empties CG_CACHE and gives its memory back.
void clear_cg_cache();
/// Whether CG_CACHE holds the key (for tests).
bool cg_cache_contains(std::int32_t j1, std::int32_t m1, std::int32_t j2, std::int32_t m2,
                       std::int32_t j, std::int32_t m);

} // namespace zelqua
