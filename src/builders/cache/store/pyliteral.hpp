// A small reader for the Python literals found in NPY headers, and their repr() text.
//
// Covers what a header can hold: dict, tuple, list, str, bytes, int, float, True, False and
// None, with Python's quoting, escapes, prefixes, implicit string concatenation, underscores in
// numbers, a single unary sign, comments, line continuations and trailing commas. Sets and
// complex numbers are refused. It is not Python: nothing is evaluated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace zelqua::pyliteral {

enum class Kind : std::uint8_t { None, Bool, Int, Float, Str, Bytes, Tuple, List, Dict };

struct Value {
    Kind kind = Kind::None;
    bool flag = false;        ///< Bool: the value. Int: negative.
    double number = 0.0;      ///< Float.
    std::string text;         ///< Int: decimal magnitude, no leading zeros. Str: UTF-8. Bytes: raw.
    std::vector<Value> items; ///< Tuple, List. Dict: key, value, key, value, ... in source order.

    /// The value of a non-negative Int that fits 64 bits.
    std::optional<std::uint64_t> as_u64() const;
    bool is_str(std::string_view s) const { return kind == Kind::Str && text == s; }
};

/// Deepest bracket nesting accepted; keeps parsing, printing and destruction off deep recursion.
inline constexpr std::size_t kMaxNesting = 200;
/// Longest decimal integer literal accepted (Python refuses longer ones as well).
inline constexpr std::size_t kMaxDecimalDigits = 4300;

/// Parses one literal, surrounded by optional whitespace and comments. A refusal is a
/// CacheError (the reader serves the cache's NPY headers) whose text says what and where.
Result<Value> parse(std::string_view source);

/// Python's repr() of the value (strings in single quotes unless they hold one and no double).
std::string repr(const Value &value);

} // namespace zelqua::pyliteral
