// The memory budget variable: the texts accepted, and what an invalid one means.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "core/memory_budget.hpp"

using namespace zelqua;

namespace {

// bytes is nullopt for a text that must be rejected.
struct LimitCase {
    const char *text;
    std::optional<std::size_t> bytes;
};

class MemoryLimitText : public testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimitText, ParsesToBytesOrNothing) {
    EXPECT_EQ(parse_memory_limit(GetParam().text), GetParam().bytes) << GetParam().text;
}

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Single letters and the iB forms are binary (64k is 65536); the B forms are decimal (5kB is
// 5000).
constexpr std::size_t kKi = std::size_t{1} << 10, kMi = kKi << 10, kGi = kMi << 10;

// The overflow cases: the first 20-digit text is kMax + 1, 17179869184 is 2^34 so its G is 2^64,
// and 18446744073709552 thousand exceeds kMax.
INSTANTIATE_TEST_SUITE_P(
    Texts, MemoryLimitText,
    testing::Values(
        LimitCase{"0", 0}, LimitCase{"0K", 0}, LimitCase{"1", 1}, LimitCase{"1000000", 1000000},
        LimitCase{"64k", 64 * kKi}, LimitCase{"512M", 512 * kMi}, LimitCase{"512m", 512 * kMi},
        LimitCase{"1G", kGi}, LimitCase{"3g", 3 * kGi}, LimitCase{"007M", 7 * kMi},
        LimitCase{"2T", 2 * kGi *kKi},
        // Binary units spelled out, decimal ones; any case; spaces around.
        LimitCase{"64MiB", 64 * kMi}, LimitCase{"64mib", 64 * kMi}, LimitCase{"1KiB", kKi},
        LimitCase{"1TiB", kGi *kKi}, LimitCase{"4GB", 4000000000}, LimitCase{"4gb", 4000000000},
        LimitCase{"5kB", 5000}, LimitCase{"1MB", 1000000}, LimitCase{"1TB", 1000000000000},
        LimitCase{" 64M", 64 * kMi}, LimitCase{"64M ", 64 * kMi}, LimitCase{"\t64MiB\n", 64 * kMi},
        LimitCase{"64 M", std::nullopt}, LimitCase{"100B", std::nullopt},
        LimitCase{"18446744073709551615", kMax}, LimitCase{"18446744073709551616", std::nullopt},
        LimitCase{"17179869184G", std::nullopt}, LimitCase{"18446744073709552KB", std::nullopt},
        LimitCase{"", std::nullopt}, LimitCase{" ", std::nullopt}, LimitCase{"G", std::nullopt},
        LimitCase{"-1", std::nullopt}, LimitCase{"+1", std::nullopt},
        LimitCase{"1.5G", std::nullopt}, LimitCase{"1e6", std::nullopt},
        LimitCase{"0x10", std::nullopt}, LimitCase{"1 000", std::nullopt},
        LimitCase{"1GBB", std::nullopt}, LimitCase{"1Gi", std::nullopt},
        LimitCase{"1P", std::nullopt}, LimitCase{"1 M B", std::nullopt},
        LimitCase{"lots", std::nullopt}));

// The test changes the process environment, so the old value is saved here and put back at the
// end.
TEST(MemoryAccount, FollowsTheVariableAndReportsEachInvalidTextOnce) {
    const char *saved = std::getenv("ZELQUA_MEMORY_LIMIT");
    const std::string restore = saved != nullptr ? saved : "";
    MemoryAccount account;
    // Each call sets or removes the variable, then returns what refresh() derives from it.
    const auto set = [&](const char *value) {
        if (value != nullptr)
            setenv("ZELQUA_MEMORY_LIMIT", value, 1);
        else
            unsetenv("ZELQUA_MEMORY_LIMIT");
        return account.refresh();
    };
    // Unset gives the default and no warning; an invalid text also gives the default, but queues
    // one warning carrying the text.
    EXPECT_EQ(set(nullptr), kDefaultMemoryLimit);
    EXPECT_FALSE(account.take_warning());
    EXPECT_EQ(set("2M"), std::size_t{2} << 20);
    EXPECT_EQ(set("0"), 0u);
    EXPECT_EQ(set("4.5G"), kDefaultMemoryLimit);
    EXPECT_TRUE(account.warning_pending());
    EXPECT_EQ(account.take_warning(), "4.5G");
    EXPECT_FALSE(account.warning_pending());
    // Setting the same invalid text again queues no new warning, while empty counts as unset and
    // warns about nothing.
    EXPECT_EQ(set("4.5G"), kDefaultMemoryLimit);
    EXPECT_FALSE(account.take_warning()) << "one value, one warning";
    EXPECT_EQ(set(""), kDefaultMemoryLimit);
    EXPECT_FALSE(account.take_warning()) << "empty means unset";
    EXPECT_EQ(set("lots"), kDefaultMemoryLimit);
    EXPECT_EQ(account.take_warning(), "lots");
    EXPECT_EQ(set("3K"), std::size_t{3} << 10);

    // The budget is shared beyond the floors: what one holder keeps past its floor is no room
    // for the others.
    account.set_used(MemoryHolder::CGMemo, kCGMemoFloor + 1000);
    account.set_used(MemoryHolder::Layers, 500);
    EXPECT_EQ(account.used_total(), kCGMemoFloor + 1500u);
    EXPECT_EQ(account.room_for(MemoryHolder::Layers), 3072u - 1000u);
    EXPECT_EQ(account.room_for(MemoryHolder::CGMemo), 3072u - 500u);
    account.set_used(MemoryHolder::WignerMemo, kWignerMemoFloor);
    EXPECT_EQ(account.room_for(MemoryHolder::Layers), 3072u - 1000u) << "a floor is no debt";
    // 4000 past the Wigner floor plus CGMemo's 1000 exceed 3072, and the room reported is 0.
    account.set_used(MemoryHolder::WignerMemo, kWignerMemoFloor + 4000);
    EXPECT_EQ(account.room_for(MemoryHolder::Layers), 0u);

    if (saved != nullptr)
        setenv("ZELQUA_MEMORY_LIMIT", restore.c_str(), 1);
    else
        unsetenv("ZELQUA_MEMORY_LIMIT");
}

} // namespace
