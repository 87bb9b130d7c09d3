// Minimal string building (g++ 12 has no <format>): integers in plain decimal, texts as they are.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace zelqua {

namespace detail {
inline void append_piece(std::string &out, std::string_view s) { out.append(s); }
inline void append_piece(std::string &out, const char *s) { out.append(s); }
inline void append_piece(std::string &out, const std::string &s) { out.append(s); }
inline void append_piece(std::string &out, char c) { out.push_back(c); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append_piece(std::string &out,
                                                                             T v) {
    out.append(std::to_string(v));
}
} // namespace detail

/// Concatenates strings and integers into one string.
template <class... Args> std::string str_cat(const Args &...args) {
    std::string out;
    (detail::append_piece(out, args), ...);
    return out;
}

/// "a, b, c" from a range, each element rendered by `f`.
template <class Range, class F> std::string join(const Range &range, std::string_view sep, F f) {
    std::string out;
    bool first = true;
    for (const auto &x : range) {
        if (!first) out.append(sep);
        first = false;
        out.append(f(x));
    }
    return out;
}

} // namespace zelqua
