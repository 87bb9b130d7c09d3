// Wigner symbols: the byte cap of the memo table, and values that do not depend on it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "primitives/wigner/wigner.hpp"

using namespace zelqua;

namespace {

struct SixJ {
    std::int32_t a, b, c, d, e, f;
};

// Distinct symbols that pass the selection rules: {a b c; b a c} with c in a x b.
std::vector<SixJ> distinct_symbols(std::size_t count) {
    std::vector<SixJ> out;
    for (std::int32_t a = 0; out.size() < count; ++a)
        for (std::int32_t b = 0; b <= a && out.size() < count; ++b)
            for (std::int32_t c = a - b; c <= a + b && out.size() < count; c += 2)
                out.push_back({a, b, c, b, a, c});
    return out;
}

double eval(const SixJ &s) { return wigner_6j(s.a, s.b, s.c, s.d, s.e, s.f).value; }

class WignerMemo : public ::testing::Test {
  protected:
    void TearDown() override { set_wigner_memo_cap(kWignerMemoCapBytes); }
};

TEST_F(WignerMemo, StaysWithinItsByteCapAndKeepsTheBits) {
    const std::vector<SixJ> symbols = distinct_symbols(3000);
    set_wigner_memo_cap(kWignerMemoCapBytes);
    std::vector<std::uint64_t> reference;
    for (const SixJ &s : symbols) reference.push_back(std::bit_cast<std::uint64_t>(eval(s)));
    EXPECT_LE(wigner_memo_bytes(), kWignerMemoCapBytes);

    for (const std::size_t cap : {std::size_t{0}, kWignerMemoEntryBytes - 1,
                                  16 * kWignerMemoEntryBytes, 1000 * kWignerMemoEntryBytes + 7}) {
        set_wigner_memo_cap(cap);
        EXPECT_EQ(wigner_memo_entries(), 0U);
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < symbols.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(eval(symbols[i])), reference[i])
                    << "cap " << cap << " symbol " << i;
                ASSERT_LE(wigner_memo_bytes(), cap);
            }
        EXPECT_LE(wigner_memo_entries() * kWignerMemoEntryBytes, cap);
        if (cap >= kWignerMemoEntryBytes) {
            EXPECT_GT(wigner_memo_entries(), 0U);
        }
    }
}

TEST_F(WignerMemo, ServesRepeatedAndSymmetricArgumentsFromTheTable) {
    set_wigner_memo_cap(kWignerMemoCapBytes);
    const double v = wigner_6j(8, 6, 4, 6, 8, 10).value;
    const std::size_t entries = wigner_memo_entries();
    // Column permutations and an upper/lower exchange in two columns: the same key.
    EXPECT_EQ(wigner_6j(6, 8, 4, 8, 6, 10).value, v);
    EXPECT_EQ(wigner_6j(4, 6, 8, 10, 8, 6).value, v);
    EXPECT_EQ(wigner_6j(6, 8, 4, 8, 6, 10).value, v);
    EXPECT_EQ(wigner_memo_entries(), entries);
}

TEST(WignerSpins, NegativeSpinsAreTheInvalidSpinError) {
    const std::int32_t ok[] = {0, 1, 2}, bad[] = {0, -3, -1};
    EXPECT_TRUE(check_wigner_spins(ok));
    const Status s = check_wigner_spins(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidSpin);
    EXPECT_EQ(s.error().int0(), -3);
}

TEST(WignerBudget, RefusesOnlyBeyondTheBudget) {
    EXPECT_FALSE(wigner_6j(20000, 20000, 20000, 20000, 20000, 20000).too_large);
    const WignerValue huge = wigner_6j(400000, 400000, 400000, 400000, 400000, 400000);
    EXPECT_TRUE(huge.too_large);
    EXPECT_EQ(huge.value, 0.0);
}

} // namespace
