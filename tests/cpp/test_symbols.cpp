// R-symbols and X-symbols: validation order, agreement with the plain index formulas, the
// identities an orthonormal basis implies, and the refusals of the contraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "basis_test_support.hpp"
#include "builders/builders/builders.hpp"
#include "builders/cache/cache.hpp"
#include "builders/rsymbol/rsymbol.hpp"
#include "builders/symbols/symbols.hpp"
#include "builders/xsymbol/xsymbol.hpp"
#include "support/arrays.hpp"
#include "support/cache_reads.hpp"

using namespace zelqua;
using namespace zelqua::testing;

namespace {

// ---------------------------------------------------------------------------------------------
// R-symbols.

// R[a, b] = sum over k of B[m, a] * P[k, b] with m[permutation[j]] = k[j], by plain indexing.
NDArray reference_rsymbol(const NDArray &b, const NDArray &p,
                          const std::vector<std::uint64_t> &permutation) {
    // The last axis of each basis, at position n, indexes its orthonormal vectors, so r is om_b by
    // om_p and each entry gathers one product per edge tuple.
    const std::size_t n = permutation.size();
    const std::size_t om_b = b.shape()[n], om_p = p.shape()[n];
    NDArray r(NDArray::Shape{om_b, om_p});
    // Dropping p's last axis leaves the shape of the edge indices alone, so for_each_index visits
    // every edge tuple k of the permuted basis, including those a basis vector leaves at zero.
    NDArray::Shape edge_shape(p.shape().begin(), p.shape().end() - 1);
    for_each_index(edge_shape, [&](const std::vector<std::size_t> &k) {
        std::vector<std::size_t> m(n + 1), kk = k;
        // Edge j of the permuted spec is edge permutation[j] of the original, so its index lands
        // in that slot; with permutation {1, 0, 2, 3}, k = (a, b, c, d) gives m = (b, a, c, d).
        for (std::size_t j = 0; j < n; ++j) m[permutation[j]] = k[j];
        // kk gains a slot for p's vector index, matching the n + 1 slots of m, and both trailing
        // slots are rewritten on every step of the loops below.
        kk.push_back(0);
        // Each pair of vector indices x, y reads the same edge tuple in both bases, so r[x, y]
        // becomes the overlap of vector x of the original basis with vector y of the permuted one.
        for (std::size_t x = 0; x < om_b; ++x)
            for (std::size_t y = 0; y < om_p; ++y) {
                m[n] = x;
                kk[n] = y;
                r.at({x, y}) += b.at(m) * p.at(kk);
            }
    });
    return r;
}

// text is what follows the "Invalid CG specification: " prefix the test adds, and name labels the
// instantiated case.
struct PermutationRefusal {
    std::string name;
    std::vector<std::uint64_t> permutation;
    std::string text;
};

class RSymbolRefusal : public WithTempCache<::testing::TestWithParam<PermutationRefusal>> {};

// Breaking the cache first means the expected refusal can only come from checks made before the
// cache is used.
TEST_P(RSymbolRefusal, PermutationIsCheckedInOrderBeforeTheCache) {
    break_cache();
    // Four external edges, so a valid permutation has length 4 and entries 0 to 3, each once.
    const CGSpec spec = make_spec({in(1), in(1), in(1), in(1)});
    auto r = compute_rsymbol(spec, GetParam().permutation);
    EXPECT_EQ(error_kind(r), ErrorKind::InvalidCGTSpec);
    EXPECT_EQ(error_text(r), "Invalid CG specification: " + GetParam().text);
}

// Entries are checked one by one, range before repetition: {5, 5, 1, 2} reports the range of 5,
// and {1, 1, 9, 0} reports the repeated 1 at position 1 before reaching the 9 at position 2. The
// largest 64-bit value is printed in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, RSymbolRefusal,
    ::testing::Values(
        PermutationRefusal{"TooShort",
                           {0, 1, 2},
                           "Permutation length 3 does not match number of external edges 4"},
        PermutationRefusal{"TooLong",
                           {0, 1, 2, 3, 4},
                           "Permutation length 5 does not match number of external edges 4"},
        PermutationRefusal{"OutOfRange", {0, 4, 1, 2}, "Permutation index 4 out of range (max 3)"},
        PermutationRefusal{"Repeated", {0, 0, 1, 2}, "Permutation index 0 appears more than once"},
        PermutationRefusal{
            "RangeTestBeforeRepeat", {5, 5, 1, 2}, "Permutation index 5 out of range (max 3)"},
        PermutationRefusal{
            "FirstFailingEntryWins", {1, 1, 9, 0}, "Permutation index 1 appears more than once"},
        PermutationRefusal{"HugeEntry",
                           {0, 1, 2, ~std::uint64_t{0}},
                           "Permutation index 18446744073709551615 out of range (max 3)"}),
    CaseName{});

class RSymbol : public WithTempCache<> {};

// One and zero edges pass the permutation check, whose lengths match, and are refused by the basis
// builder under the same error prefix.
TEST_F(RSymbol, TooFewEdgesReachTheBasisBuilder) {
    const CGSpec one = make_spec({in(1)});
    EXPECT_EQ(error_text(compute_rsymbol(one, {0})),
              "Invalid CG specification: Cannot build canonical basis with 1 external edges "
              "(minimum is 2)");
    const CGSpec none = make_spec({});
    EXPECT_EQ(error_text(compute_rsymbol(none, {})),
              "Invalid CG specification: Cannot build canonical basis with 0 external edges "
              "(minimum is 2)");
}

// Four spin-1/2 edges give two invariant vectors, and swapping edges 0 and 1 acts on each as a
// pure sign.
TEST_F(RSymbol, SwappingTheFirstPairSignsSingletAndTriplet) {
    const CGSpec spec = make_spec({in(1), in(1), in(1), in(1)});
    RSymbolResult r = ok(compute_rsymbol(spec, {1, 0, 2, 3}));
    ASSERT_EQ(r.r_array.shape(), (NDArray::Shape{2, 2}));
    // Configuration [0, 1] couples the swapped pair to spin 0 (antisymmetric), [2, 1] to spin 1.
    EXPECT_NEAR(r.r_array.at({0, 0}), -1.0, 1e-15);
    // Off-diagonal zeros mean each basis vector maps to itself under the swap, only its sign
    // changing.
    EXPECT_NEAR(r.r_array.at({0, 1}), 0.0, 1e-15);
    EXPECT_NEAR(r.r_array.at({1, 0}), 0.0, 1e-15);
    EXPECT_NEAR(r.r_array.at({1, 1}), 1.0, 1e-15);
    // The result carries the input spec and permutation as given; with equal spins the permuted
    // spec has the same spins, though the test does not compare its directions.
    EXPECT_EQ(r.spec, spec);
    EXPECT_EQ(r.permutation, (std::vector<std::uint64_t>{1, 0, 2, 3}));
    EXPECT_EQ(r.spec_permuted.spins_doubled(), (std::vector<std::int32_t>{1, 1, 1, 1}));
}

struct PermutationCase {
    std::string name;
    std::vector<Edge> edges;
    std::vector<std::uint64_t> permutation;
};

class RSymbolValues : public WithTempCache<::testing::TestWithParam<PermutationCase>> {};

TEST_P(RSymbolValues, MatchesTheIndexFormulaAndIsOrthogonal) {
    const PermutationCase &c = GetParam();
    const CGSpec spec = make_spec(c.edges);
    RSymbolResult r = ok(compute_rsymbol(spec, c.permutation));

    // permuted[j] = edges[permutation[j]], the same relabelling reference_rsymbol applies to
    // indices, so the checked spec and the reference basis agree on edge order.
    std::vector<Edge> permuted;
    for (std::uint64_t p : c.permutation) permuted.push_back(c.edges[p]);
    EXPECT_EQ(r.spec_permuted, make_spec(permuted));

    // Both reference bases are built directly, not through compute_rsymbol, so the comparison does
    // not reuse its output.
    const NDArray b = ok(build_canonical_basis_data(c.edges));
    const NDArray p = ok(build_canonical_basis_data(permuted));
    EXPECT_LT(max_abs_diff(r.r_array, reference_rsymbol(b, p, c.permutation)), 1e-14);
    // Both bases are orthonormal bases of the same invariant space.
    ASSERT_EQ(r.r_array.shape()[0], r.r_array.shape()[1]);
    // R times its transpose equal to the identity makes R orthogonal; the squareness assertion
    // comes first because that identity only holds for a square R.
    EXPECT_LT(distance_from_identity(times_transpose(r.r_array)), 1e-13);
}

// Cases mix spins and directions so that each axis moves to a place whose length tells it apart,
// except where the comment below says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Cases, RSymbolValues,
    ::testing::Values(
        PermutationCase{"Identity", {in(1), in(2), out(1), in(2)}, {0, 1, 2, 3}},
        PermutationCase{"TwoEdges", {in(3), out(3)}, {1, 0}},
        PermutationCase{"ThreeEdgeCycle", {in(1), in(2), out(3)}, {1, 2, 0}},
        // A cycle whose inverse differs: a relabelling in the wrong sense would go unnoticed by
        // the axis lengths, which are all equal here.
        PermutationCase{"FourHalvesCycle", {in(1), in(1), in(1), out(1)}, {1, 2, 0, 3}},
        PermutationCase{"FourHalvesMovesLast", {in(1), out(1), in(1), out(1)}, {3, 0, 1, 2}},
        PermutationCase{"MixedSpins", {in(1), out(2), in(3), in(2)}, {2, 0, 3, 1}},
        PermutationCase{"FiveEdges", {in(2), in(2), out(2), in(1), out(1)}, {4, 2, 0, 3, 1}},
        PermutationCase{
            "SixHalvesReversed", {in(1), in(1), in(1), in(1), in(1), out(1)}, {5, 4, 3, 2, 1, 0}}),
    CaseName{});

// With no relabelling, R is the overlap of the basis with itself, which orthonormality makes the
// identity.
TEST_F(RSymbol, IdentityPermutationGivesTheIdentity) {
    const CGSpec spec = make_spec({in(2), out(2), in(2), in(2)});
    RSymbolResult r = ok(compute_rsymbol(spec, {0, 1, 2, 3}));
    EXPECT_EQ(r.spec_permuted, spec);
    EXPECT_LT(distance_from_identity(r.r_array), 1e-14);
}

// ---------------------------------------------------------------------------------------------
// X-symbols.

// X[a, b, c] = sum of BA[alpha, a] BB[beta, b] BC[gamma, c] over the index tuples that agree on
// every pair, gamma being the free indices of alpha and then of beta, by plain indexing.
NDArray reference_xsymbol(const NDArray &ba, const NDArray &bb, const NDArray &bc,
                          const std::vector<std::uint64_t> &axes_a,
                          const std::vector<std::uint64_t> &axes_b) {
    // Each rank minus one is the edge count, since the last axis indexes basis vectors; nc must
    // equal the free edges of A plus those of B.
    const std::size_t na = ba.rank() - 1, nb = bb.rank() - 1, nc = bc.rank() - 1;
    const std::size_t oa = ba.shape()[na], ob = bb.shape()[nb], oc = bc.shape()[nc];
    // Marked edges are contracted; the unmarked ones, A's in order and then B's, make up C's
    // edges, the order C's basis is indexed in.
    std::vector<bool> used_a(na, false), used_b(nb, false);
    for (auto i : axes_a) used_a[i] = true;
    for (auto i : axes_b) used_b[i] = true;
    NDArray x(NDArray::Shape{oa, ob, oc});
    NDArray::Shape sa(ba.shape().begin(), ba.shape().end() - 1);
    NDArray::Shape sb(bb.shape().begin(), bb.shape().end() - 1);
    // Every pair of full edge tuples of A and B is visited, so the cost is the product of both
    // index spaces, kept small by the cases used.
    for_each_index(sa, [&](const std::vector<std::size_t> &alpha) {
        for_each_index(sb, [&](const std::vector<std::size_t> &beta) {
            // The return leaves this lambda call only, skipping tuples that disagree on any
            // contracted pair, so it acts as a continue over beta.
            for (std::size_t i = 0; i < axes_a.size(); ++i)
                if (alpha[axes_a[i]] != beta[axes_b[i]]) return;
            std::vector<std::size_t> ia = alpha, ib = beta, ic;
            for (std::size_t t = 0; t < na; ++t)
                if (!used_a[t]) ic.push_back(alpha[t]);
            for (std::size_t t = 0; t < nb; ++t)
                if (!used_b[t]) ic.push_back(beta[t]);
            // A mismatch here means C's spec does not have one edge per free edge of A and B.
            EXPECT_EQ(ic.size(), nc);
            // Each index vector gets a trailing slot for its basis-vector index, set inside the
            // triple loop before each product.
            ia.push_back(0);
            ib.push_back(0);
            ic.push_back(0);
            for (std::size_t a = 0; a < oa; ++a)
                for (std::size_t b = 0; b < ob; ++b)
                    for (std::size_t c = 0; c < oc; ++c) {
                        ia.back() = a;
                        ib.back() = b;
                        ic.back() = c;
                        x.at({a, b, c}) += ba.at(ia) * bb.at(ib) * bc.at(ic);
                    }
        });
    });
    return x;
}

// Unlike the R-symbol cases, text is the whole message and kind is checked, since refusals of
// several kinds occur.
struct ContractionRefusal {
    std::string name;
    std::vector<Edge> a, b;
    std::vector<std::uint64_t> axes_a, axes_b;
    ErrorKind kind;
    std::string text;
};

class XSymbolRefusal : public WithTempCache<::testing::TestWithParam<ContractionRefusal>> {};

TEST_P(XSymbolRefusal, ChecksRunPairByPairBeforeTheCache) {
    break_cache();
    const ContractionRefusal &c = GetParam();
    // The contraction pairs axes_a[i] of A with axes_b[i] of B.
    auto r =
        compute_xsymbol(make_spec(c.a), make_spec(c.b), Contraction::create(c.axes_a, c.axes_b));
    EXPECT_EQ(error_kind(r), c.kind);
    EXPECT_EQ(error_text(r), c.text);
}

// In these specs the number is twice the spin: kA is 1/2, 1/2, 1 and kB is 1, 1/2, 1/2, so edge 2
// of A and edge 0 of B are the only equal spins.
const std::vector<Edge> kA{in(1), in(1), out(2)};
const std::vector<Edge> kB{in(2), out(1), out(1)};

// Pairs are checked in order, A's index before B's and bounds before spins, as the out-of-range
// cases show; the later-pair spin case also names B's edge 0 twice and still reports spins, and
// the last case refuses C's spins 1/2, 1, 1 before any basis is sought.
INSTANTIATE_TEST_SUITE_P(
    Cases, XSymbolRefusal,
    ::testing::Values(ContractionRefusal{"AIndexOutOfRange",
                                         kA,
                                         kB,
                                         {5},
                                         {0},
                                         ErrorKind::IndexOutOfBounds,
                                         "Edge index 5 out of bounds (number of edges: 3)"},
                      ContractionRefusal{"BIndexOutOfRange",
                                         kA,
                                         kB,
                                         {2},
                                         {3},
                                         ErrorKind::IndexOutOfBounds,
                                         "Edge index 3 out of bounds (number of edges: 3)"},
                      ContractionRefusal{"PairZeroBeforePairOne",
                                         kA,
                                         kB,
                                         {0, 9},
                                         {5, 0},
                                         ErrorKind::IndexOutOfBounds,
                                         "Edge index 5 out of bounds (number of edges: 3)"},
                      ContractionRefusal{"AIndexBeforeBIndex",
                                         kA,
                                         kB,
                                         {7},
                                         {8},
                                         ErrorKind::IndexOutOfBounds,
                                         "Edge index 7 out of bounds (number of edges: 3)"},
                      ContractionRefusal{"SpinsDiffer",
                                         kA,
                                         kB,
                                         {0},
                                         {0},
                                         ErrorKind::IncompatibleEdges,
                                         "Incompatible edge spins for contraction: J1=1, J2=2"},
                      ContractionRefusal{"SpinsOfALaterPairDiffer",
                                         kA,
                                         kB,
                                         {2, 0},
                                         {0, 0},
                                         ErrorKind::IncompatibleEdges,
                                         "Incompatible edge spins for contraction: J1=1, J2=2"},
                      // C = (1/2, 1, 1) admits no configuration; no basis is asked for.
                      ContractionRefusal{
                          "CWithoutConfiguration",
                          {in(1), out(2)},
                          {in(2), in(2), out(2)},
                          {1},
                          {0},
                          ErrorKind::InvalidCGTSpec,
                          "Invalid CG specification: Edge spins [\"1/2\", \"1\", \"1\"] do not "
                          "satisfy SU(2) angular momentum conservation. Cannot construct valid "
                          "fusion tree coupling to j=0. Common causes: an odd number of "
                          "half-integer spins or incompatible spin values."}),
    CaseName{});

class XSymbol : public WithTempCache<> {};

// A and B each have one invariant vector, and C, four spin-1/2 edges, has two, giving shape {1, 1,
// 2}.
TEST_F(XSymbol, ContractingAThreeEdgeTensorWithItsMirror) {
    XSymbolResult r =
        ok(compute_xsymbol(make_spec(kA), make_spec(kB), Contraction::create({2}, {0})));
    EXPECT_EQ(r.x_array.shape(), (NDArray::Shape{1, 1, 2}));
    // C keeps A's free edges 0 and 1 and then B's free edges 1 and 2, each with its own direction.
    EXPECT_EQ(r.spec_c.edges(), (std::vector<Edge>{in(1), in(1), out(1), out(1)}));
    EXPECT_EQ(r.spec_a, make_spec(kA));
    EXPECT_EQ(r.spec_b, make_spec(kB));
}

struct ContractionCase {
    std::string name;
    std::vector<Edge> a, b;
    std::vector<std::uint64_t> axes_a, axes_b;
    std::vector<Edge> c;
};

class XSymbolValues : public WithTempCache<::testing::TestWithParam<ContractionCase>> {};

TEST_P(XSymbolValues, MatchesTheIndexFormula) {
    const ContractionCase &c = GetParam();
    const CGSpec sa = make_spec(c.a), sb = make_spec(c.b);
    XSymbolResult r = ok(compute_xsymbol(sa, sb, Contraction::create(c.axes_a, c.axes_b)));
    EXPECT_EQ(r.spec_c, make_spec(c.c));
    // The symbol has one axis per spec, each as long as that spec's number of invariant vectors.
    EXPECT_EQ(r.x_array.shape(),
              (NDArray::Shape{sa.om_dimension(), sb.om_dimension(), r.spec_c.om_dimension()}));
    const NDArray ba = ok(build_canonical_basis_data(c.a));
    const NDArray bb = ok(build_canonical_basis_data(c.b));
    const NDArray bc = ok(build_canonical_basis_data(c.c));
    EXPECT_LT(max_abs_diff(r.x_array, reference_xsymbol(ba, bb, bc, c.axes_a, c.axes_b)), 1e-14);
}

// With no pairs C is A's edges followed by B's; two incoming edges may be paired; in the two-pair
// case A keeps edges 2 and 3 and B keeps 0 and 1, giving out(1), in(2), out(2), in(1).
INSTANTIATE_TEST_SUITE_P(
    Cases, XSymbolValues,
    ::testing::Values(
        ContractionCase{"OnePair", kA, kB, {2}, {0}, {in(1), in(1), out(1), out(1)}},
        ContractionCase{"NoPairsIsTheOuterProduct",
                        {in(1), out(1)},
                        {in(2), in(1), out(1)},
                        {},
                        {},
                        {in(1), out(1), in(2), in(1), out(1)}},
        ContractionCase{"BothIncomingPair",
                        {in(1), in(1), in(2)},
                        {in(2), in(2), in(2)},
                        {2},
                        {1},
                        {in(1), in(1), in(2), in(2)}},
        ContractionCase{"TwoPairsAcrossTheLists",
                        {in(1), in(2), out(1), in(2)},
                        {out(2), in(1), out(2), in(1)},
                        {1, 0},
                        {2, 3},
                        {out(1), in(2), out(2), in(1)}},
        // One MPS step: A(j_L in, 1/2 in, j_M out) . B(j_M in, 1/2 in, j_R out) over j_M.
        ContractionCase{"MatrixProductStateStep",
                        {in(2), in(1), out(3)},
                        {in(3), in(1), out(2)},
                        {2},
                        {0},
                        {in(2), in(1), in(1), out(2)}},
        ContractionCase{"ThreePairsLeaveTwoEdges",
                        {in(1), in(1), in(1), out(1)},
                        {in(1), out(1), in(1), out(1)},
                        {3, 1, 2},
                        {0, 2, 3},
                        {in(1), out(1)}}),
    CaseName{});

TEST_F(XSymbol, ReorderingThePairsChangesNothing) {
    // Every order of three pairs, the same reordering applied to both lists.
    const CGSpec sa = make_spec({in(1), in(2), out(1), in(2)});
    const CGSpec sb = make_spec({out(2), in(1), out(2), in(1), out(2), in(2)});
    // The three pairs are (1, 2), (0, 3) and (3, 4).
    const std::vector<std::uint64_t> axes_a{1, 0, 3}, axes_b{2, 3, 4};
    const XSymbolResult base = ok(compute_xsymbol(sa, sb, Contraction::create(axes_a, axes_b)));
    std::vector<std::size_t> order{0, 1, 2};
    // next_permutation from the sorted order yields the five other orders, and base already holds
    // the first, so all six are covered.
    while (std::next_permutation(order.begin(), order.end())) {
        std::vector<std::uint64_t> ra, rb;
        for (std::size_t i : order) {
            ra.push_back(axes_a[i]);
            rb.push_back(axes_b[i]);
        }
        const XSymbolResult r = ok(compute_xsymbol(sa, sb, Contraction::create(ra, rb)));
        // Reordering pairs changes neither C's edges nor the values, since C's edges follow the
        // free edges of A and B, not the pair order.
        EXPECT_EQ(r.spec_c, base.spec_c);
        EXPECT_LT(max_abs_diff(r.x_array, base.x_array), 1e-14);
    }
}

// For pairs that join an outgoing edge with an incoming one the contracted tensor is itself
// invariant, so the X-symbol reconstructs it in C's orthonormal basis.
TEST_F(XSymbol, ReconstructsTheContractedBasisForOrientedPairs) {
    const std::vector<Edge> a{in(2), in(1), out(3)}, b{in(3), in(1), out(2)};
    XSymbolResult r =
        ok(compute_xsymbol(make_spec(a), make_spec(b), Contraction::create({2}, {0})));
    const NDArray ba = ok(build_canonical_basis_data(a));
    const NDArray bb = ok(build_canonical_basis_data(b));
    const NDArray bc = ok(build_canonical_basis_data(r.spec_c.edges()));
    const std::vector<std::size_t> ax{2}, bx{0};
    // t holds A's free axes and vector axis, then B's, so i[2] and i[5] are the vector indices of
    // A and B.
    const NDArray t = contract(ba, bb, ax, bx); // [jL, 1/2, om_a, 1/2, jR, om_b]
    const std::size_t om_a = ba.shape().back(), om_b = bb.shape().back(), om_c = bc.shape().back();
    double worst = 0.0;
    // Each entry of t is compared with the sum over C's vectors of X times C's basis at the four
    // free edge indices; worst keeps the largest deviation.
    for_each_index(t.shape(), [&](const std::vector<std::size_t> &i) {
        double sum = 0.0;
        for (std::size_t c = 0; c < om_c; ++c)
            sum += r.x_array.at({i[2], i[5], c}) * bc.at({i[0], i[1], i[3], i[4], c});
        worst = std::max(worst, std::abs(sum - t.at(i)));
    });
    EXPECT_LT(worst, 1e-14);
    // These confirm the positions the loop above relies on for the two vector axes.
    EXPECT_EQ(t.shape()[2], om_a);
    EXPECT_EQ(t.shape()[5], om_b);
}

// Pairing both edges leaves C with no edges, which the basis builder refuses only after A and B
// have been handled.
TEST_F(XSymbol, ContractingEveryEdgeFailsForCAfterStoringAAndB) {
    const std::vector<Edge> a{in(1), out(1)}, b{in(1), out(1)};
    auto r = compute_xsymbol(make_spec(a), make_spec(b), Contraction::create({0, 1}, {1, 0}));
    EXPECT_EQ(error_text(r), "Invalid CG specification: Cannot build canonical basis with 0 "
                             "external edges (minimum is 2)");
    // b has the same spins as a, so this one query finds the basis stored for A and B before C
    // failed.
    EXPECT_TRUE(ok(query_canonical_basis(spins_of(a))).has_value());
}

TEST_F(XSymbol, RepeatedAxisIsAnInvalidContractionBeforeAnyBasisIsBuilt) {
    const std::vector<Edge> a{in(2), in(2), in(2), out(2)}, b{in(2), out(2)};
    // A repeated axis is refused with its own kind, in either list, and names the repeated edge.
    auto r = compute_xsymbol(make_spec(a), make_spec(b), Contraction::create({0, 0}, {0, 1}));
    EXPECT_EQ(error_kind(r), ErrorKind::InvalidContraction);
    EXPECT_EQ(error_text(r), "Invalid contraction: axes_a names edge 0 more than once");
    r = compute_xsymbol(make_spec(b), make_spec(a), Contraction::create({0, 1}, {3, 3}));
    EXPECT_EQ(error_text(r), "Invalid contraction: axes_b names edge 3 more than once");
    // The pair checks come first: an incompatible pair is reported, not the repetition.
    r = compute_xsymbol(make_spec(a), make_spec({in(1), out(1)}),
                        Contraction::create({0, 0}, {0, 0}));
    EXPECT_EQ(error_kind(r), ErrorKind::IncompatibleEdges);
    // No database file exists, so none of these refusals opened the cache.
    EXPECT_FALSE(std::filesystem::exists(db_file()));
}

TEST_F(XSymbol, PastTheBasisLimitIsRecoupledWithoutAnyBasis) {
    // A and B (322 x 322 x 643 elements each) fit; C, four edges of spin 321/2, does not. The
    // symbol comes from fusion-tree algebra: no basis is built or stored.
    const std::vector<Edge> a{in(321), in(321), out(642)}, b{in(642), out(321), out(321)};
    const XSymbolResult r =
        ok(compute_xsymbol(make_spec(a), make_spec(b), Contraction::create({2}, {0})));
    // A and B each have one invariant vector and C has 322.
    EXPECT_EQ(r.x_array.shape(), (NDArray::Shape{1, 1, 322}));
    EXPECT_FALSE(std::filesystem::exists(db_file()));
}

TEST_F(XSymbol, TwoPairsOfSpinTwoEdgesMatchTheIndexFormula) {
    // The dense A.B would hold 5^4 entries per OM pair; the sector contraction holds one
    // om_a x om_b block and must still agree with the index formula.
    const std::vector<Edge> a{in(4), in(4), in(4), out(4)};
    const XSymbolResult r =
        ok(compute_xsymbol(make_spec(a), make_spec(a), Contraction::create({2, 3}, {0, 1})));
    const NDArray ba = ok(build_canonical_basis_data(a));
    const NDArray bc = ok(build_canonical_basis_data(r.spec_c.edges()));
    EXPECT_LT(max_abs_diff(r.x_array, reference_xsymbol(ba, ba, bc, {2, 3}, {0, 1})), 1e-14);
}

} // namespace
