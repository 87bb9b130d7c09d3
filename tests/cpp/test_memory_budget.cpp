// The memory budget variable: the texts accepted, and what an invalid one means.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "builders/cache/memory/memory_budget.hpp"

using namespace zelqua;

namespace {

struct LimitCase {
    const char *text;
    std::optional<std::size_t> bytes;
};

class MemoryLimitText : public testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimitText, ParsesToBytesOrNothing) {
    EXPECT_EQ(parse_memory_limit(GetParam().text), GetParam().bytes) << GetParam().text;
}

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Texts, MemoryLimitText,
    testing::Values(
        LimitCase{"0", 0}, LimitCase{"0K", 0}, LimitCase{"1", 1}, LimitCase{"1000000", 1000000},
        LimitCase{"64k", 64 << 10}, LimitCase{"512M", std::size_t{512} << 20},
        LimitCase{"512m", std::size_t{512} << 20}, LimitCase{"1G", std::size_t{1} << 30},
        LimitCase{"3g", std::size_t{3} << 30}, LimitCase{"007M", std::size_t{7} << 20},
        LimitCase{"18446744073709551615", kMax}, LimitCase{"18446744073709551616", std::nullopt},
        LimitCase{"17179869184G", std::nullopt}, LimitCase{"", std::nullopt},
        LimitCase{"G", std::nullopt}, LimitCase{"-1", std::nullopt}, LimitCase{"+1", std::nullopt},
        LimitCase{" 1M", std::nullopt}, LimitCase{"1M ", std::nullopt},
        LimitCase{"1.5G", std::nullopt}, LimitCase{"1GB", std::nullopt},
        LimitCase{"1MiB", std::nullopt}, LimitCase{"1T", std::nullopt},
        LimitCase{"0x10", std::nullopt}, LimitCase{"1e9", std::nullopt}));

TEST(MemoryLimitSetting, FollowsTheVariableAndIgnoresInvalidValues) {
    const char *saved = std::getenv("ZELQUA_MEMORY_LIMIT");
    const std::string restore = saved != nullptr ? saved : "";
    MemoryLimitSetting setting;
    unsetenv("ZELQUA_MEMORY_LIMIT");
    EXPECT_EQ(setting.current(), kDefaultMemoryLimit);
    setenv("ZELQUA_MEMORY_LIMIT", "2M", 1);
    EXPECT_EQ(setting.current(), std::size_t{2} << 20);
    setenv("ZELQUA_MEMORY_LIMIT", "0", 1);
    EXPECT_EQ(setting.current(), 0u);
    setenv("ZELQUA_MEMORY_LIMIT", "lots", 1);
    EXPECT_EQ(setting.current(), kDefaultMemoryLimit);
    setenv("ZELQUA_MEMORY_LIMIT", "", 1);
    EXPECT_EQ(setting.current(), kDefaultMemoryLimit);
    setenv("ZELQUA_MEMORY_LIMIT", "3K", 1);
    EXPECT_EQ(setting.current(), std::size_t{3} << 10);
    if (saved != nullptr)
        setenv("ZELQUA_MEMORY_LIMIT", restore.c_str(), 1);
    else
        unsetenv("ZELQUA_MEMORY_LIMIT");
}

} // namespace
