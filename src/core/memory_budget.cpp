// The memory budget: parsing ZELQUA_MEMORY_LIMIT and the process's byte account.
#include "core/memory_budget.hpp"

#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "error/process_state.hpp"

namespace zelqua {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// The factor of a unit, case-insensitive; nothing for an unknown unit.
std::optional<std::size_t> unit_factor(std::string_view unit) {
    std::string u;
    for (const char c : unit) u.push_back(lower(c));
    if (u.empty()) return 1;
    struct Unit {
        char letter;
        int power;
    };
    constexpr Unit kUnits[] = {{'k', 1}, {'m', 2}, {'g', 3}, {'t', 4}};
    for (const Unit &unit_of : kUnits) {
        if (u[0] != unit_of.letter) continue;
        // K, KiB: powers of 1024; KB: powers of 1000.
        std::size_t base = 0;
        if (u.size() == 1 || u.substr(1) == "ib") base = 1024;
        if (u.substr(1) == "b") base = 1000;
        if (base == 0) return std::nullopt;
        std::size_t factor = 1;
        for (int i = 0; i < unit_of.power; ++i) factor *= base;
        return factor;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::size_t> parse_memory_limit(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    const std::string_view unit = text.substr(digits);
    const std::optional<std::size_t> factor = unit_factor(unit);
    if (!factor) return std::nullopt;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t value = 0;
    for (const char c : text.substr(0, digits)) {
        const auto digit = static_cast<std::size_t>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value > kMax / *factor) return std::nullopt;
    return value * *factor;
}

std::size_t MemoryAccount::refresh() {
    const char *value = std::getenv("ZELQUA_MEMORY_LIMIT");
    const bool set = value != nullptr;
    std::lock_guard lock(mutex_);
    if (seen_ && set == was_set_ && (!set || text_ == value)) return limit();
    std::string text = set ? value : ""; // may throw; nothing is changed yet
    const std::optional<std::size_t> parsed =
        text.empty() ? std::nullopt : parse_memory_limit(text);
    seen_ = true;
    was_set_ = set;
    // An invalid value keeps the default, and is reported once for each text it takes.
    if (!text.empty() && !parsed && text != warned_) {
        unreported_ = true;
        pending_.store(true, std::memory_order_relaxed);
    }
    text_ = std::move(text);
    limit_.store(parsed.value_or(kDefaultMemoryLimit), std::memory_order_relaxed);
    return limit();
}

std::size_t MemoryAccount::used_total() const noexcept {
    std::size_t total = 0;
    for (const auto &bytes : used_) total += bytes.load(std::memory_order_relaxed);
    return total;
}

std::size_t MemoryAccount::room_for(MemoryHolder holder) const noexcept {
    std::size_t others = 0;
    for (std::size_t i = 0; i < kMemoryHolders; ++i) {
        if (i == index(holder)) continue;
        const std::size_t bytes = used_[i].load(std::memory_order_relaxed);
        others += bytes > kMemoryFloors[i] ? bytes - kMemoryFloors[i] : 0;
    }
    const std::size_t budget = limit();
    return others >= budget ? 0 : budget - others;
}

std::optional<std::string> MemoryAccount::take_warning() {
    std::lock_guard lock(mutex_);
    pending_.store(false, std::memory_order_relaxed);
    if (!unreported_) return std::nullopt;
    unreported_ = false;
    warned_ = text_;
    return text_;
}

namespace {

/// The core layer's process-wide state: the account, made at its first use in each process (a
/// forked child's included: the parent's lock may be held by a thread the child lacks).
struct BudgetState {
    PerProcess<MemoryAccount> account;
};

BudgetState budget;

} // namespace

MemoryAccount::MemoryAccount() { refresh(); }

MemoryAccount &memory_account() { return budget.account.get(); }

} // namespace zelqua
