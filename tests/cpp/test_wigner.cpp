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

// The six doubled-spin arguments of one 6j symbol, in the order wigner_6j takes them.
struct SixJ {
    std::int32_t a, b, c, d, e, f;
};

// Distinct symbols that pass the selection rules: {a b c; b a c} with c in a x b.
std::vector<SixJ> distinct_symbols(std::size_t count) {
    // Walks a upward from 0, b from 0 to a, and c from |a - b| to a + b in steps of 2, so a + b +
    // c is even and each triangle holds; the first symbols are (0,0,0), (1,0,1), (1,1,0), (1,1,2).
    // Since b <= a, no (a, b, c) repeats, and the loops stop as soon as count symbols exist.
    std::vector<SixJ> out;
    for (std::int32_t a = 0; out.size() < count; ++a)
        for (std::int32_t b = 0; b <= a && out.size() < count; ++b)
            for (std::int32_t c = a - b; c <= a + b && out.size() < count; c += 2)
                out.push_back({a, b, c, b, a, c});
    return out;
}

// Keeps only the value and drops the too_large flag, so a refused symbol reads as 0.0 here.
double eval(const SixJ &s) { return wigner_6j(s.a, s.b, s.c, s.d, s.e, s.f).value; }

// The environment variable is read when the fixture is constructed, which is before SetUp, and it
// is restored in TearDown, so a budget set by one test never reaches the next.
class WignerMemo : public ::testing::Test {
  protected:
    void SetUp() override { clear_wigner_memo(); }
    void TearDown() override {
        // A variable that was absent before the test is removed again rather than set to an empty
        // string.
        if (had_)
            setenv("ZELQUA_MEMORY_LIMIT", saved_.c_str(), 1);
        else
            unsetenv("ZELQUA_MEMORY_LIMIT");
        // The account is refreshed only after the variable changes, so it picks up the restored
        // limit. Clearing afterwards leaves an empty table under that limit.
        memory_account().refresh();
        clear_wigner_memo();
    }
    // Every budget change must be followed by refresh(); without it the account keeps the previous
    // limit.
    void budget(const char *value) {
        setenv("ZELQUA_MEMORY_LIMIT", value, 1);
        memory_account().refresh();
    }

  private:
    // Members initialise in declaration order, so had_ sees saved_env_ and saved_ sees had_. The
    // value is copied into saved_ because the setenv calls in budget() may overwrite the storage
    // getenv returned.
    const char *saved_env_ = std::getenv("ZELQUA_MEMORY_LIMIT");
    bool had_ = saved_env_ != nullptr;
    std::string saved_ = had_ ? saved_env_ : "";
};

// Reference bits come from the default budget. Each budget must then reproduce them bit for bit on
// both passes. bit_cast comparison also separates -0.0 from 0.0, which == would not.
TEST_F(WignerMemo, StaysWithinItsShareOfTheBudgetAndKeepsTheBits) {
    const std::vector<SixJ> symbols = distinct_symbols(3000);
    std::vector<std::uint64_t> reference;
    for (const SixJ &s : symbols) reference.push_back(std::bit_cast<std::uint64_t>(eval(s)));
    // Checked once the 3000 symbols have been evaluated under whatever limit was in force when the
    // test started.
    EXPECT_LE(wigner_memo_bytes(), kWignerMemoCapBytes);

    // A budget of 0 leaves the floor; a small one, the floor too; a large one, the cap.
    for (const char *limit : {"0", "16M", "1G"}) {
        budget(limit);
        // Cleared after the budget change, so the table refills under the new limit from empty.
        clear_wigner_memo();
        EXPECT_EQ(wigner_memo_entries(), 0U);
        // The first pass fills the table and the second reads back whatever it kept. Both must
        // match the reference, and the byte count is checked after every call.
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < symbols.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(eval(symbols[i])), reference[i])
                    << "budget " << limit << " symbol " << i;
                ASSERT_LE(wigner_memo_bytes(), kWignerMemoCapBytes);
            }
        EXPECT_GT(wigner_memo_entries(), 0U);
        EXPECT_GE(wigner_memo_bytes(), kWignerMemoFloor / 2);
        // The table's own byte count must equal what the account records for the WignerMemo
        // holder, so the two tallies never drift apart.
        EXPECT_EQ(memory_account().used(MemoryHolder::WignerMemo), wigner_memo_bytes());
    }
}

// The entry count is taken after the first call has stored its key. Each later call must find that
// key and return the identical double without adding an entry.
TEST_F(WignerMemo, ServesRepeatedAndSymmetricArgumentsFromTheTable) {
    const double v = wigner_6j(8, 6, 4, 6, 8, 10).value;
    const std::size_t entries = wigner_memo_entries();
    // Column permutations and an upper/lower exchange in two columns: the same key.
    EXPECT_EQ(wigner_6j(6, 8, 4, 8, 6, 10).value, v);
    EXPECT_EQ(wigner_6j(4, 6, 8, 10, 8, 6).value, v);
    EXPECT_EQ(wigner_6j(6, 8, 4, 8, 6, 10).value, v);
    EXPECT_EQ(wigner_memo_entries(), entries);
}

// The error carries -3, the first negative spin in array order, not the later -1.
TEST(WignerSpins, NegativeSpinsAreTheInvalidSpinError) {
    const std::int32_t ok[] = {0, 1, 2}, bad[] = {0, -3, -1};
    EXPECT_TRUE(check_wigner_spins(ok));
    const Status s = check_wigner_spins(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidSpin);
    EXPECT_EQ(s.error().int0(), -3);
}

// A symbol over the budget is flagged rather than computed, and its value is exactly 0.0.
TEST(WignerBudget, RefusesOnlyBeyondTheBudget) {
    EXPECT_FALSE(wigner_6j(20000, 20000, 20000, 20000, 20000, 20000).too_large);
    const WignerValue huge = wigner_6j(400000, 400000, 400000, 400000, 400000, 400000);
    EXPECT_TRUE(huge.too_large);
    EXPECT_EQ(huge.value, 0.0);
}

} // namespace

// The double-word fast path gives the exact path's bits, or leaves the symbol to it.
class WignerFastPath : public ::testing::Test {
  protected:
    // A zero cap keeps every value out of the memo, so the exact pass cannot return values stored
    // by the fast pass and both passes really compute.
    void SetUp() override { set_wigner_memo_cap(0); }
    void TearDown() override {
        set_wigner_fast_path(true);
        set_wigner_memo_cap(kWignerMemoCapBytes);
    }
};

/// Seeded doubled spins: next(top) in [0, top]; in(a, b) a doubled spin that couples a and b.
class SeededSpins {
  public:
    explicit SeededSpins(std::uint64_t seed) : state_(seed) {}
    std::int32_t next(std::int32_t top) {
        // One 64-bit linear congruential step. The top 31 bits, reduced modulo top + 1, give a
        // value in [0, top]; top must not be negative.
        state_ = state_ * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::int32_t>((state_ >> 33) % static_cast<std::uint64_t>(top + 1));
    }
    std::int32_t in(std::int32_t a, std::int32_t b) {
        // Returns lo + 2k for k in [0, (a + b - lo) / 2], which lies between |a - b| and a + b
        // with the parity of a + b. For a = 3, b = 5: lo = 2 and the result is 2, 4, 6 or 8.
        const std::int32_t lo = a > b ? a - b : b - a;
        return lo + 2 * next((a + b - lo) / 2);
    }

  private:
    std::uint64_t state_;
};

// symbols runs twice and must build the same list both times, so each lambda seeds its generator
// inside. The value returned by set_wigner_fast_path is treated as a running count, and its growth
// over the fast pass is the number of symbols the fast path decided itself.
template <class F> void expect_same_bits(F &&symbols, std::size_t min_decided_percent) {
    std::vector<double> fast, exact;
    const std::size_t before = set_wigner_fast_path(true);
    symbols(fast);
    const std::size_t decided = set_wigner_fast_path(false) - before;
    symbols(exact);
    ASSERT_EQ(fast.size(), exact.size());
    for (std::size_t i = 0; i < fast.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(fast[i]), std::bit_cast<std::uint64_t>(exact[i]))
            << "symbol " << i << ": " << fast[i] << " against " << exact[i];
    // Multiplying instead of dividing avoids integer truncation. For example, 60000 values at 90
    // percent need decided >= 54000.
    EXPECT_GE(decided * 100, fast.size() * min_decided_percent) << decided << " of " << fast.size();
}

TEST_F(WignerFastPath, EverySixJUpToDoubledSpinTwelveAndSamplesToSixty) {
    expect_same_bits(
        [](std::vector<double> &out) {
            // All 13^6 = 4826809 argument sets are tried. Zero results, which include every symbol
            // failing a selection rule, are dropped, so only nonzero values are compared and
            // counted.
            for (std::int32_t a = 0; a <= 12; ++a)
                for (std::int32_t b = 0; b <= 12; ++b)
                    for (std::int32_t c = 0; c <= 12; ++c)
                        for (std::int32_t d = 0; d <= 12; ++d)
                            for (std::int32_t e = 0; e <= 12; ++e)
                                for (std::int32_t f = 0; f <= 12; ++f) {
                                    const WignerValue w = wigner_6j(a, b, c, d, e, f);
                                    if (w.value != 0.0) out.push_back(w.value);
                                }
            SeededSpins rng(12345);
            const auto next = [&](std::int32_t top) { return rng.next(top); };
            for (int i = 0; i < 400000; ++i) {
                const std::int32_t v[6] = {next(60), next(60), next(60),
                                           next(60), next(60), next(60)};
                const WignerValue w = wigner_6j(v[0], v[1], v[2], v[3], v[4], v[5]);
                if (w.value != 0.0) out.push_back(w.value);
            }
        },
        90);
}

// Random arguments rarely couple: these are built to, and reach the tables' ends (doubled spins
// to 200 put factorial arguments near 300) and past them.
TEST_F(WignerFastPath, AdmissibleSixJSamplesToDoubledSpinTwoHundred) {
    expect_same_bits(
        [](std::vector<double> &out) {
            SeededSpins rng(2026);
            const auto next = [&](std::int32_t top) { return rng.next(top); };
            const auto in = [&](std::int32_t a, std::int32_t b) { return rng.in(a, b); };
            const auto triad = [](std::int32_t a, std::int32_t b, std::int32_t c) {
                return (a + b + c) % 2 == 0 && c <= a + b && c >= (a > b ? a - b : b - a);
            };
            // Each top yields 100000 admissible symbols and two values per symbol, 400000 values
            // in all.
            for (const std::int32_t top : {40, 200}) {
                for (int found = 0; found < 100000;) {
                    const std::int32_t a = next(top), b = next(top), e = next(top);
                    // Coupling c to a and b, f to a and e, and d to b and f makes three of the
                    // four triads hold by construction. Only (d, e, c) is left to chance and
                    // checked. c, d and f may exceed top.
                    const std::int32_t c = in(a, b), f = in(a, e), d = in(b, f);
                    if (!triad(d, e, c)) continue;
                    ++found;
                    // Both the memo's form and the arguments as given.
                    out.push_back(wigner_6j(a, b, c, d, e, f).value);
                    out.push_back(wigner_6j(a, b, c, d, e, f, WignerMemoUse::Skip).value);
                }
            }
        },
        90);
}

TEST_F(WignerFastPath, ThreeJSamplesToDoubledSpinHundred) {
    expect_same_bits(
        [](std::vector<double> &out) {
            SeededSpins rng(777);
            const auto next = [&](std::int32_t top) { return rng.next(top); };
            // The loop stops at 300000 values or 2000000 draws, whichever comes first.
            for (int i = 0; i < 2000000 && out.size() < 300000; ++i) {
                const std::int32_t j1 = next(100), j2 = next(100), j3 = next(100);
                // 2 * next(j1) - j1 runs from -j1 to j1 in steps of 2, and m3 = -m1 - m2 keeps the
                // m sum at zero. j3 is drawn freely, so many draws fail the triangle and are
                // dropped as zeros.
                const std::int32_t m1 = 2 * next(j1) - j1, m2 = 2 * next(j2) - j2;
                const WignerValue w = wigner_3j(j1, j2, j3, m1, m2, -m1 - m2);
                if (w.value != 0.0) out.push_back(w.value);
            }
        },
        90);
}

TEST_F(WignerFastPath, NineJSamplesToDoubledSpinTwenty) {
    expect_same_bits(
        [](std::vector<double> &out) {
            SeededSpins rng(4242);
            const auto next = [&](std::int32_t top) { return rng.next(top); };
            // Rows and columns that couple: j3 in j1 x j2, and so on.
            const auto in = [&](std::int32_t a, std::int32_t b) { return rng.in(a, b); };
            for (int i = 0; i < 3000000 && out.size() < 60000; ++i) {
                const std::int32_t j1 = next(20), j2 = next(20), j4 = next(20), j5 = next(20);
                // The row triads (j1, j2, j3) and (j4, j5, j6) and the column triads (j1, j4, j7)
                // and (j2, j5, j8) hold by construction.
                const std::int32_t j3 = in(j1, j2), j6 = in(j4, j5), j7 = in(j1, j4),
                                   j8 = in(j2, j5);
                // With j9 coupled to j3 and j6, only (j7, j8, j9) is left unchecked. Draws that
                // fail it give zero and are dropped.
                const std::int32_t j9 = in(j3, j6);
                const std::int32_t j[9] = {j1, j2, j3, j4, j5, j6, j7, j8, j9};
                const WignerValue w = wigner_9j(j);
                if (w.value != 0.0) out.push_back(w.value);
            }
        },
        90);
}
