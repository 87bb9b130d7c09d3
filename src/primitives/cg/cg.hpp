// SU(2) Clebsch-Gordan coefficients (real Condon-Shortley convention), memoised per process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelqua {

/// <j1 m1; j2 m2 | j m>, all arguments doubled (2j, 2m). Never fails; selection-rule zeros are
/// returned without touching the memo table CG_CACHE.
double clebsch_gordan(std::int32_t j1, std::int32_t m1, std::int32_t j2, std::int32_t m2,
                      std::int32_t j, std::int32_t m);

/// Number of entries in CG_CACHE (for tests).
std::size_t cg_cache_size();
/// Whether CG_CACHE holds the key (for tests).
bool cg_cache_contains(std::int32_t j1, std::int32_t m1, std::int32_t j2, std::int32_t m2,
                       std::int32_t j, std::int32_t m);

} // namespace zelqua
