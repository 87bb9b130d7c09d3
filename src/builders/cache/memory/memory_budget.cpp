// Parsing of the memory budget variable.
#include "builders/cache/memory/memory_budget.hpp"

#include <cstdlib>
#include <limits>
#include <utility>

namespace zelqua {

// Strips at most one suffix letter, parses the remaining digits with an overflow check, then
// shifts. For "2G": shift 30, value 2, result 2 << 30 = 2147483648. A lone "k" leaves no digits
// and yields nullopt.
std::optional<std::size_t> parse_memory_limit(std::string_view text) {
    std::size_t shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        default:
            break;
        }
        if (shift != 0) text.remove_suffix(1);
    }
    if (text.empty()) return std::nullopt;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(c - '0');
        // value * 10 + digit fits exactly when value <= (kMax - digit) / 10, so overflow is
        // rejected before it happens.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // A left shift would drop high bits silently, so any value above kMax >> shift is refused.
    if (value > (kMax >> shift)) return std::nullopt;
    return value << shift;
}

std::size_t MemoryLimitSetting::current() {
    const char *value = std::getenv("ZELQUA_MEMORY_LIMIT");
    const bool set = value != nullptr;
    // Reuses bytes_ unless the set-ness or the text changed. seen_ starts false, so the first call
    // always parses.
    if (seen_ && set == was_set_ && (!set || text_ == value)) return bytes_;
    std::string text = set ? value : ""; // may throw; nothing is changed yet
    const std::optional<std::size_t> parsed =
        text.empty() ? std::nullopt : parse_memory_limit(text);
    seen_ = true;
    was_set_ = set;
    text_ = std::move(text);
    bytes_ = parsed.value_or(kDefaultMemoryLimit);
    return bytes_;
}

} // namespace zelqua
