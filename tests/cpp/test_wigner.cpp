// Wigner symbols: the byte cap of the memo table, and values that do not depend on it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/memory_budget.hpp"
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
    void SetUp() override { clear_wigner_memo(); }
    void TearDown() override {
        if (had_)
            setenv("ZELQUA_MEMORY_LIMIT", saved_.c_str(), 1);
        else
            unsetenv("ZELQUA_MEMORY_LIMIT");
        memory_account().refresh();
        clear_wigner_memo();
    }
    void budget(const char *value) {
        setenv("ZELQUA_MEMORY_LIMIT", value, 1);
        memory_account().refresh();
    }

  private:
    const char *saved_env_ = std::getenv("ZELQUA_MEMORY_LIMIT");
    bool had_ = saved_env_ != nullptr;
    std::string saved_ = had_ ? saved_env_ : "";
};

TEST_F(WignerMemo, StaysWithinItsShareOfTheBudgetAndKeepsTheBits) {
    const std::vector<SixJ> symbols = distinct_symbols(3000);
    std::vector<std::uint64_t> reference;
    for (const SixJ &s : symbols) reference.push_back(std::bit_cast<std::uint64_t>(eval(s)));
    EXPECT_LE(wigner_memo_bytes(), kWignerMemoCapBytes);

    // A budget of 0 leaves the floor; a small one, the floor too; a large one, the cap.
    for (const char *limit : {"0", "16M", "1G"}) {
        budget(limit);
        clear_wigner_memo();
        EXPECT_EQ(wigner_memo_entries(), 0U);
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < symbols.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(eval(symbols[i])), reference[i])
                    << "budget " << limit << " symbol " << i;
                ASSERT_LE(wigner_memo_bytes(), kWignerMemoCapBytes);
            }
        EXPECT_GT(wigner_memo_entries(), 0U);
        EXPECT_GE(wigner_memo_bytes(), kWignerMemoFloor / 2);
        EXPECT_EQ(memory_account().used(MemoryHolder::WignerMemo), wigner_memo_bytes());
    }
}

TEST_F(WignerMemo, ServesRepeatedAndSymmetricArgumentsFromTheTable) {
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
