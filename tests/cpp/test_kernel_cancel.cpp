// Cancellation of the long loops of the basis build and the symbol contractions: a stop asked
// for by the host unwinds as Cancelled, stores nothing, and leaves every later call working.
#include <gtest/gtest.h>

#include <vector>

#include "basis_test_support.hpp"
#include "builders/builders/builders.hpp"
#include "builders/cache/cache.hpp"
#include "builders/rsymbol/rsymbol.hpp"
#include "builders/symbols/symbols.hpp"
#include "builders/xsymbol/xsymbol.hpp"
#include "error/cancel.hpp"
#include "support/cache_reads.hpp"

using namespace zelqua;
using namespace zelqua::testing;

namespace {

bool always_stop() { return true; }

// Installs the stopping hook for its lifetime.
struct StopRequested {
    StopRequested() { set_cancel_hook(&always_stop); }
    ~StopRequested() { set_cancel_hook(nullptr); }
    StopRequested(const StopRequested &) = delete;
    StopRequested &operator=(const StopRequested &) = delete;
};

class KernelCancel : public WithTempCache<> {};

// Eight spin-1 edges: 91 configurations, 6561 x 91 entries, far more work than one poll.
const std::vector<Edge> kEdges{in(2), in(2), in(2), in(2), in(2), in(2), in(2), out(2)};

TEST_F(KernelCancel, InterruptedBuildStoresNothingAndTheNextCallBuilds) {
    {
        StopRequested stop;
        EXPECT_THROW((void)canonical_direction_basis(make_spec(kEdges)), Cancelled);
    }
    EXPECT_FALSE(ok(query_canonical_basis(spins_of(kEdges))).has_value());
    const NDArray basis = ok(canonical_direction_basis(make_spec(kEdges)));
    EXPECT_TRUE(ok(query_canonical_basis(spins_of(kEdges))).has_value());
    EXPECT_EQ(basis.shape().back(), 91u);
}

TEST_F(KernelCancel, SymbolContractionsStopAndTheNextCallsAgree) {
    const CGSpec spec = make_spec(kEdges);
    std::vector<Edge> mirror;
    for (auto it = kEdges.rbegin(); it != kEdges.rend(); ++it)
        mirror.push_back({it->j, flip(it->dir)});
    const CGSpec spec_b = make_spec(mirror);
    const Contraction c = Contraction::create({7, 6, 5, 4}, {0, 1, 2, 3});
    const std::vector<std::uint64_t> reverse{7, 6, 5, 4, 3, 2, 1, 0};
    // Every basis is cached first, so that the contractions are what the stop interrupts.
    const RSymbolResult r = ok(compute_rsymbol(spec, reverse));
    const XSymbolResult x = ok(compute_xsymbol(spec, spec_b, c));
    clear_memory(); // the bases are read again; the symbols are computed again
    {
        StopRequested stop;
        EXPECT_THROW((void)compute_rsymbol(spec, reverse), Cancelled);
        EXPECT_THROW((void)compute_xsymbol(spec, spec_b, c), Cancelled);
    }
    EXPECT_EQ(ok(compute_rsymbol(spec, reverse)).r_array.to_row_major(), r.r_array.to_row_major());
    EXPECT_EQ(ok(compute_xsymbol(spec, spec_b, c)).x_array.to_row_major(),
              x.x_array.to_row_major());
}

} // namespace
