// Depth-first walk over the internal spins of the fusion tree.
//
// The walk is pruned: a partial path is only extended when its last internal spin can still
// couple with the remaining edge spins to total spin 0 (the polygon rule: the spins sum to an
// even number and none exceeds the sum of the others). Pruning drops only branches that yield
// nothing, so the result and its order are those of the plain walk, but the work is
// proportional to the output instead of to the (possibly enormous) tree.
#include "builders/om_basis/om_basis.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "error/cancel.hpp"

namespace zelqua {
namespace {

struct Walk {
    const std::vector<Spin> &spins;
    std::vector<std::int64_t> suffix_sum; ///< suffix_sum[i] = s_i + ... + s_(n-1)
    std::vector<std::int64_t> suffix_max; ///< suffix_max[i] = max(s_i ... s_(n-1))
    std::size_t max_configs;
    std::size_t max_entries;
    std::vector<OMConfig> out;
    bool exceeded = false;

    /// Candidate internal spins at `depth` (the edge spin coupled in is s_depth), given the
    /// previous internal spin: the triangle series narrowed to the viable interval.
    bool candidates(std::int64_t prev, std::size_t depth, std::int64_t &lo,
                    std::int64_t &hi) const {
        const std::int64_t s = spins[depth].twice();
        lo = prev > s ? prev - s : s - prev;
        hi = prev + s;
        const std::int64_t rest_sum = suffix_sum[depth + 1];
        const std::int64_t rest_max = suffix_max[depth + 1];
        // Viable a: a + rest_sum even, a <= rest_sum and a >= 2 * rest_max - rest_sum.
        if (((lo + rest_sum) & 1) != 0) return false;
        const std::int64_t need = 2 * rest_max - rest_sum;
        if (need > lo) lo = need + ((need - lo) & 1); // keep lo's parity
        hi = std::min(hi, rest_sum);
        return lo <= hi;
    }
};

} // namespace

std::optional<std::vector<OMConfig>> enumerate_alpha_bounded(const std::vector<Spin> &spins,
                                                             std::size_t max_configs,
                                                             std::size_t max_entries) {
    const std::size_t n = spins.size();
    if (n <= 2) return std::vector<OMConfig>{OMConfig{}};

    Walk walk{spins,
              std::vector<std::int64_t>(n + 1, 0),
              std::vector<std::int64_t>(n + 1, 0),
              max_configs,
              max_entries,
              {},
              false};
    for (std::size_t i = n; i-- > 0;) {
        walk.suffix_sum[i] = walk.suffix_sum[i + 1] + spins[i].twice();
        walk.suffix_max[i] = std::max<std::int64_t>(walk.suffix_max[i + 1], spins[i].twice());
    }
    // Iterative depth-first walk (no recursion, so thousands of edges cannot exhaust the
    // stack). Level k chooses a_(k+1), coupling the previous internal spin (s_0 for k = 0)
    // with s_(k+1); candidates ascend, so configurations come out in lexicographic order.
    const std::size_t levels = n - 2;
    std::vector<std::int64_t> cur(levels), top(levels);
    std::int64_t lo = 0, hi = 0;
    if (walk.candidates(spins[0].twice(), 1, lo, hi)) {
        std::size_t k = 0;
        cur[0] = lo;
        top[0] = hi;
        for (;;) {
            poll_cancel();
            if (cur[k] > top[k]) {
                if (k == 0) break;
                --k;
                cur[k] += 2;
                continue;
            }
            if (k + 1 == levels) {
                // Coupling with the last edge gives 0 exactly when the spins are equal.
                if (cur[k] == spins[n - 1].twice()) {
                    if (walk.out.size() >= walk.max_configs ||
                        (walk.out.size() + 1) * levels > walk.max_entries) {
                        walk.exceeded = true;
                        break;
                    }
                    poll_cancel(static_cast<std::int64_t>(levels));
                    OMConfig config;
                    config.reserve(levels);
                    for (std::size_t i = 0; i < levels; ++i)
                        config.push_back(Spin::unchecked(static_cast<std::int32_t>(cur[i])));
                    walk.out.push_back(std::move(config));
                }
                cur[k] += 2;
                continue;
            }
            if (walk.candidates(cur[k], k + 2, lo, hi)) {
                ++k;
                cur[k] = lo;
                top[k] = hi;
            } else {
                cur[k] += 2;
            }
        }
    }
    if (walk.exceeded) return std::nullopt;
    // The walk already yields ascending lexicographic order; the sort states the contract.
    std::stable_sort(walk.out.begin(), walk.out.end(), [](const OMConfig &x, const OMConfig &y) {
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });
    return std::move(walk.out);
}

std::vector<OMConfig> enumerate_alpha(const std::vector<Spin> &spins) {
    return *enumerate_alpha_bounded(spins, std::numeric_limits<std::size_t>::max(),
                                    std::numeric_limits<std::size_t>::max());
}

} // namespace zelqua
