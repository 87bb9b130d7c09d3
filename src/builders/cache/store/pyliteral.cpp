// Python literal reader and repr() for NPY headers.
#include "builders/cache/store/pyliteral.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <unordered_map>

#include "builders/cache/store/utf8.hpp"
#include "error/strcat.hpp"

namespace zelqua::pyliteral {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
/// Non-ASCII bytes count as name characters, as Python allows non-ASCII identifiers.
bool is_name_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
// Returns the value 0 to 15 of a hex digit in either case, or -1. number() also uses it for binary
// and octal digits by comparing the result with the radix, so 'a' gives 10 and is refused in base
// 8.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// ASCII-only lowercasing that never consults the locale, so prefix letters, radix letters and the
// exponent 'e' are matched the same way on every host.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Builds the digits least significant first and then reverses them: 255 gives "552", then "255".
// Zero needs its own case because the loop would produce an empty string.
std::string u128_to_decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v != 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return std::string(out.rbegin(), out.rend());
}

// Result of inspecting the letters before a quote. Only `valid` says that a string literal starts
// here; the other flags are set only when it is true.
struct StringPrefix {
    bool valid = false; // a literal prefix (possibly empty) followed by a quote
    bool raw = false;
    bool bytes = false;
    bool format = false; // f-string: not a literal
    // Number of prefix letters, from 0 to 2, that strings() skips before string_body() sees the
    // quote.
    std::size_t length = 0;
};

// Recursive-descent reader with one cursor `pos_` into `s_`. Each method starts at `pos_`, leaves
// it just past what it consumed, and on failure leaves it where the error message reports the
// position.
class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    // The whole input must be exactly one literal with only whitespace and comments around it. For
    // "(1, 2) x" the tuple parses and then the error points at the x.
    Result<Value> run() {
        skip();
        ZQ_ASSIGN_OR_RETURN(Value v, value(0));
        skip();
        if (pos_ != s_.size()) return fail("unexpected text after the literal");
        return v;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;

    std::unexpected<ZelquaError> fail(std::string_view what) const {
        return ::zelqua::fail(ZelquaError::cache_error(str_cat(what, " at position ", pos_)));
    }
    bool at_end() const { return pos_ >= s_.size(); }
    /// Consumes `c` if it is the next character.
    bool eat(char c) {
        if (at_end() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    // Past the end this returns '\0', which looks the same as a real null byte. That is why
    // callers that compare against a character also check has() or at_end().
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
    }
    // True when the character `ahead` places after the cursor exists.
    bool has(std::size_t ahead) const { return pos_ + ahead < s_.size(); }

    /// Whitespace (newlines included: the literal is always inside brackets or alone),
    /// comments and backslash line continuations.
    void skip() {
        while (!at_end()) {
            const char c = s_[pos_];
            // Newlines are plain whitespace here, so a dict spread over several lines parses as
            // one literal.
            if (c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (c == '#') {
                while (!at_end() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
            } else if (c == '\\' && peek(1) == '\n') {
                // A backslash before a line break joins the two lines. A backslash followed by CR
                // LF is consumed as one three-character unit.
                pos_ += 2;
            } else if (c == '\\' && peek(1) == '\r') {
                pos_ += (peek(2) == '\n') ? 3 : 2;
            } else {
                break;
            }
        }
    }

    // `depth` counts the brackets already entered. The check runs before a new bracket is entered,
    // so once depth reaches kMaxNesting the next opening bracket is refused; this keeps the
    // recursion bounded.
    Result<Value> value(std::size_t depth) {
        if (at_end()) return fail("unexpected end of text");
        const char c = s_[pos_];
        if (c == '(' || c == '[' || c == '{') {
            if (depth >= kMaxNesting) return fail("too many nested parentheses");
            if (c == '(') return paren(depth + 1);
            if (c == '[') return list(depth + 1);
            return dict(depth + 1);
        }
        if (c == '\'' || c == '"') return strings();
        if (c == '+' || c == '-') return signed_number();
        // ".5" starts a number, but a lone "." falls through to the "unexpected character" error.
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number(false);
        if (is_name_char(c)) {
            // Letters directly followed by a quote, as in rb'x', form a string prefix. Otherwise
            // they are read as a name such as True.
            if (string_prefix(pos_).valid) return strings();
            return name();
        }
        // A real null byte: at_end() was already ruled out above.
        if (c == '\0') return fail("null byte in literal");
        return fail("unexpected character");
    }

    // "()" gives an empty tuple, "(x)" gives x itself, and "(x,)" or "(x, y)" give a tuple.
    // Whether it is a tuple is decided only after the first value, by the next token.
    Result<Value> paren(std::size_t depth) {
        ++pos_;
        skip();
        Value tuple;
        tuple.kind = Kind::Tuple;
        if (eat(')')) return tuple;
        ZQ_ASSIGN_OR_RETURN(Value first, value(depth));
        skip();
        if (eat(')')) return first; // a parenthesised value, not a tuple
        if (at_end() || s_[pos_] != ',') return fail("expected ',' or ')'");
        tuple.items.push_back(std::move(first));
        // sequence_tail() is entered with the cursor on the comma after the first item.
        ZQ_TRY(sequence_tail(tuple, ')', depth));
        return tuple;
    }

    // Unlike paren(), a single bracketed item is still a list: "[1]" is a one-item list.
    Result<Value> list(std::size_t depth) {
        ++pos_;
        skip();
        Value out;
        out.kind = Kind::List;
        if (eat(']')) return out;
        ZQ_ASSIGN_OR_RETURN(Value first, value(depth));
        out.items.push_back(std::move(first));
        skip();
        if (eat(']')) return out;
        if (at_end() || s_[pos_] != ',') return fail("expected ',' or ']'");
        ZQ_TRY(sequence_tail(out, ']', depth));
        return out;
    }

    /// After "item," of a tuple or list: further items, an optional trailing comma, the closer.
    Status sequence_tail(Value &out, char closer, std::size_t depth) {
        for (;;) {
            ++pos_; // the comma
            skip();
            // A trailing comma is allowed, so "[1, 2,]" closes here with two items.
            if (eat(closer)) return {};
            ZQ_ASSIGN_OR_RETURN(Value item, value(depth));
            out.items.push_back(std::move(item));
            skip();
            if (eat(closer)) return {};
            if (at_end() || s_[pos_] != ',') return fail(str_cat("expected ',' or '", closer, "'"));
        }
    }

    // Mirrors Python's rule for dict keys: lists and dicts are refused, and so is any tuple that
    // contains one at any depth. (1, [2]) is unhashable; (1, (2,)) is accepted.
    static bool hashable(const Value &v) {
        if (v.kind == Kind::List || v.kind == Kind::Dict) return false;
        if (v.kind == Kind::Tuple)
            for (const Value &item : v.items)
                if (!hashable(item)) return false;
        return true;
    }

    // Keys and values are stored alternately in `items`, each key at an even index and its value
    // right after it. Duplicate keys are all kept here; repr_into() merges them.
    Result<Value> dict(std::size_t depth) {
        ++pos_;
        skip();
        Value out;
        out.kind = Kind::Dict;
        if (eat('}')) return out;
        for (;;) {
            const std::size_t key_pos = pos_;
            ZQ_ASSIGN_OR_RETURN(Value key, value(depth));
            skip();
            if (at_end() || s_[pos_] != ':') {
                // Only the first entry can be taken for a set. "{1}" or "{1, 2}" gives the set
                // message, while "{1: 2, 3}" only reports the missing ':'.
                if (!at_end() && (s_[pos_] == ',' || s_[pos_] == '}') && out.items.empty())
                    return fail("set literals are not supported");
                return fail("expected ':'");
            }
            if (!hashable(key)) {
                // Moves the cursor back so the reported position is the start of the offending
                // key, not the ':' after it.
                pos_ = key_pos;
                return fail(str_cat("unhashable type: '", key.kind == Kind::Dict ? "dict" : "list",
                                    "' as dict key"));
            }
            ++pos_;
            skip();
            ZQ_ASSIGN_OR_RETURN(Value val, value(depth));
            out.items.push_back(std::move(key));
            out.items.push_back(std::move(val));
            skip();
            if (eat('}')) return out;
            if (at_end() || s_[pos_] != ',') return fail("expected ',' or '}'");
            ++pos_;
            skip();
            // Accepts a trailing comma, as in "{1: 2,}".
            if (eat('}')) return out;
        }
    }

    // Reads the whole run of name characters, so "Truex" is not taken as True followed by "x".
    // None is returned as a default-constructed Value.
    Result<Value> name() {
        const std::size_t start = pos_;
        while (!at_end() && is_name_char(s_[pos_])) ++pos_;
        const std::string_view word = s_.substr(start, pos_ - start);
        Value v;
        if (word == "True" || word == "False") {
            v.kind = Kind::Bool;
            v.flag = word == "True";
            return v;
        }
        if (word == "None") return v;
        // Resets the cursor so the error position is the start of the word.
        pos_ = start;
        return fail("name is not a literal");
    }

    /// The string prefix (r, u, b, rb, br in any case; f forms recognised only to refuse them)
    /// at `at`, valid only when a quote follows it.
    StringPrefix string_prefix(std::size_t at) const {
        // Traces: for "Rb'x'", n is 2, the quote follows, and r and b are each seen once, so the
        // result is valid with raw and bytes set and length 2. "ur'x'" is refused because u
        // combines with nothing. "rr'x'" is refused as a repeated letter. "abc'" is refused
        // because three letters precede the quote.
        StringPrefix p;
        std::size_t n = 0;
        while (n < 3 && at + n < s_.size() && is_alpha(s_[at + n])) ++n;
        // The letter count stops at 3, so any run of three or more letters is rejected without
        // scanning further.
        if (n > 2 || at + n >= s_.size()) return p;
        const char q = s_[at + n];
        if (q != '\'' && q != '"') return p;
        bool r = false, b = false, u = false, f = false;
        for (std::size_t i = 0; i < n; ++i) {
            switch (lower(s_[at + i])) {
            case 'r':
                if (r) return p;
                r = true;
                break;
            case 'b':
                if (b) return p;
                b = true;
                break;
            case 'u':
                if (u) return p;
                u = true;
                break;
            case 'f':
                if (f) return p;
                f = true;
                break;
            default:
                return p;
            }
        }
        if (u && (r || b || f)) return p;
        if (b && f) return p;
        p.valid = true;
        p.raw = r;
        p.bytes = b;
        p.format = f;
        p.length = n;
        return p;
    }

    /// One or more adjacent string literals, concatenated as Python does.
    Result<Value> strings() {
        Value v;
        bool first = true;
        for (;;) {
            // The loop continues while the next token is another string literal, so 'a' "b" yields
            // "ab". Any other next character makes the prefix invalid and ends the loop.
            const StringPrefix p = string_prefix(pos_);
            if (!p.valid) break;
            if (p.format) return fail("f-strings are not literals");
            // Adjacent pieces must agree on bytes versus str: 'a' b'c' fails, as in Python.
            if (!first && p.bytes != (v.kind == Kind::Bytes))
                return fail("cannot mix bytes and nonbytes literals");
            v.kind = p.bytes ? Kind::Bytes : Kind::Str;
            first = false;
            pos_ += p.length;
            ZQ_TRY(string_body(p, v.text));
            skip();
            if (at_end()) break;
        }
        return v;
    }

    // Appends the decoded contents to `out`. For str, escapes are encoded as UTF-8 through
    // utf8::append; for bytes, each character or escape becomes a single byte.
    Status string_body(const StringPrefix &p, std::string &out) {
        const char q = s_[pos_];
        // Three equal quotes open a triple-quoted literal. '' followed by any other character is
        // an empty string instead, because the closing check below matches the second quote at
        // once.
        const bool triple = peek(1) == q && peek(2) == q && has(2);
        const std::size_t start = pos_;
        pos_ += triple ? 3 : 1;
        for (;;) {
            if (at_end()) {
                // Errors that mean the literal never ends move the cursor back to its opening
                // quote, which is where the message then points.
                pos_ = start;
                return fail("unterminated string literal");
            }
            const char c = s_[pos_];
            if (c == q && (!triple || (peek(1) == q && peek(2) == q && has(2)))) {
                pos_ += triple ? 3 : 1;
                return {};
            }
            // Only triple-quoted literals may span lines; their line breaks are kept verbatim in
            // the text.
            if (!triple && (c == '\n' || c == '\r')) {
                pos_ = start;
                return fail("unterminated string literal");
            }
            if (c == '\0') return fail("null byte in literal");
            // The source text of a bytes literal must be ASCII; values above 0x7F can be written
            // only as escapes.
            if (p.bytes && static_cast<unsigned char>(c) >= 0x80)
                return fail("bytes can only contain ASCII literal characters");
            if (c != '\\') {
                out.push_back(c);
                ++pos_;
                continue;
            }
            // A backslash as the very last character has nothing to escape, so the literal cannot
            // be closed.
            if (!has(1)) {
                pos_ = start;
                return fail("unterminated string literal");
            }
            if (p.raw) {
                // The backslash only stops the next character from closing the literal.
                const char n = s_[pos_ + 1];
                if (n == '\0') return fail("null byte in literal");
                if (p.bytes && static_cast<unsigned char>(n) >= 0x80)
                    return fail("bytes can only contain ASCII literal characters");
                // r'\n' keeps both characters, and r'\'' keeps the backslash and the quote without
                // ending the literal.
                out.push_back('\\');
                out.push_back(n);
                pos_ += 2;
                continue;
            }
            ZQ_TRY(escape(p.bytes, out));
        }
    }

    // Entered with the cursor on the backslash; the character after it exists, because
    // string_body() checked has(1). put_code stores a single byte for bytes and UTF-8 for str.
    Status escape(bool bytes, std::string &out) {
        const char n = s_[pos_ + 1];
        const auto put_code = [&](std::uint32_t cp) {
            if (bytes)
                out.push_back(static_cast<char>(cp));
            else
                utf8::append(out, cp);
        };
        switch (n) {
        // A backslash before a line break continues the literal on the next line and adds nothing
        // to it.
        case '\n':
            pos_ += 2;
            return {};
        case '\r':
            pos_ += (peek(2) == '\n') ? 3 : 2;
            return {};
        case '\\':
        case '\'':
        case '"':
            out.push_back(n);
            pos_ += 2;
            return {};
        case 'a':
            out.push_back('\a');
            pos_ += 2;
            return {};
        case 'b':
            out.push_back('\b');
            pos_ += 2;
            return {};
        case 'f':
            out.push_back('\f');
            pos_ += 2;
            return {};
        case 'n':
            out.push_back('\n');
            pos_ += 2;
            return {};
        case 'r':
            out.push_back('\r');
            pos_ += 2;
            return {};
        case 't':
            out.push_back('\t');
            pos_ += 2;
            return {};
        case 'v':
            out.push_back('\v');
            pos_ += 2;
            return {};
        default:
            break;
        }
        // Takes up to three octal digits: "\101" is 65 ('A'), "\1234" is "\123" followed by the
        // character '4'. `k` starts at 1 because peek(1) is the first digit, so `pos_ += k` also
        // skips the backslash.
        if (n >= '0' && n <= '7') {
            std::uint32_t v = 0;
            std::size_t k = 1;
            while (k <= 3 && peek(k) >= '0' && peek(k) <= '7' && has(k)) {
                v = v * 8 + static_cast<std::uint32_t>(peek(k) - '0');
                ++k;
            }
            // "\777" is 511. That fits a str, where it becomes U+01FF, but it cannot be a byte.
            if (bytes && v > 0xFF) return fail("octal escape out of range for bytes");
            put_code(v);
            pos_ += k;
            return {};
        }
        std::size_t digits = 0;
        if (n == 'x')
            digits = 2;
        else if (!bytes && n == 'u')
            digits = 4;
        else if (!bytes && n == 'U')
            digits = 8;
        else if (!bytes && n == 'N')
            return fail("\\N{...} escapes are not supported");
        // Only the backslash is consumed and kept, so the next character is then read normally:
        // "\q" stays as the two characters backslash and q.
        if (digits == 0) {
            // Unknown escapes keep their backslash, as in Python.
            out.push_back('\\');
            ++pos_;
            return {};
        }
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            // A digit position beyond the input counts as a non-hex character. "\x4" followed by
            // the closing quote therefore reports a truncated escape.
            const int h = has(2 + k) ? hex_value(s_[pos_ + 2 + k]) : -1;
            if (h < 0) return fail(str_cat("truncated \\", n, " escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        if (v > 0x10FFFF) return fail("illegal Unicode character in escape");
        put_code(v);
        pos_ += 2 + digits;
        return {};
    }

    // Whitespace may separate the sign from the number, as in "- 5". Exactly one sign is taken, so
    // "--5" fails because the second '-' is not a digit.
    Result<Value> signed_number() {
        const bool negative = s_[pos_] == '-';
        ++pos_;
        skip();
        if (!(is_digit(peek()) || (peek() == '.' && is_digit(peek(1)))))
            return fail("expected a number after the sign");
        return number(negative);
    }

    /// A run of digits accepted by `ok`, single underscores allowed between digits.
    std::string digit_run(bool (*ok)(char)) {
        std::string out;
        while (!at_end()) {
            const char c = s_[pos_];
            if (ok(c)) {
                out.push_back(c);
                ++pos_;
            } else if (c == '_' && !out.empty() && ok(peek(1)) && has(1)) {
                ++pos_;
            } else {
                break;
            }
        }
        return out;
    }

    // Rejects a number that runs straight into a name character, as in "12abc", and reports
    // complex literals such as "1j" separately.
    Status refuse_name_after_number() {
        if (!at_end() && is_name_char(s_[pos_])) {
            if (lower(s_[pos_]) == 'j') return fail("complex literals are not supported");
            return fail("invalid number literal");
        }
        return {};
    }

    // Integers with a 0x, 0o or 0b prefix accumulate in 128 bits. Decimal integers are kept as
    // digit text, so they have no fixed-width limit. Floats are converted with strtod_l.
    Result<Value> number(bool negative) {
        Value v;
        if (s_[pos_] == '0' &&
            (lower(peek(1)) == 'x' || lower(peek(1)) == 'o' || lower(peek(1)) == 'b')) {
            const char radix_char = lower(peek(1));
            const unsigned radix = radix_char == 'x' ? 16 : radix_char == 'o' ? 8 : 2;
            pos_ += 2;
            if (peek() == '_') ++pos_; // Python allows one underscore right after the prefix
            unsigned __int128 acc = 0;
            const unsigned __int128 limit = ~static_cast<unsigned __int128>(0);
            std::size_t count = 0;
            while (!at_end()) {
                const char c = s_[pos_];
                const int d = hex_value(c);
                if (d >= 0 && static_cast<unsigned>(d) < radix) {
                    // This tests acc * radix + d <= limit without overflowing, by rearranging it
                    // as acc <= (limit - d) / radix with integer division.
                    if (acc > (limit - static_cast<unsigned>(d)) / radix)
                        return fail("integer literal too large");
                    acc = acc * radix + static_cast<unsigned>(d);
                    ++count;
                    ++pos_;
                } else if (c == '_' && count > 0 && has(1) && hex_value(peek(1)) >= 0 &&
                           static_cast<unsigned>(hex_value(peek(1))) < radix) {
                    ++pos_;
                } else {
                    break;
                }
            }
            // "0x" alone, or "0b2", has no valid digit after the prefix.
            if (count == 0) return fail("invalid number literal");
            ZQ_TRY(refuse_name_after_number());
            v.kind = Kind::Int;
            // The value is stored as decimal text, so 0xff becomes "255". A minus sign before zero
            // is dropped, giving a plain "0".
            v.text = u128_to_decimal(acc);
            v.flag = negative && v.text != "0";
            return v;
        }

        const std::size_t start = pos_;
        std::string mantissa = digit_run(is_digit);
        bool is_float = false;
        std::string literal = mantissa;
        // A dot makes the literal a float even with no digits after it: "1." and "1.e5" are both
        // floats.
        if (peek() == '.' && !at_end()) {
            is_float = true;
            ++pos_;
            literal.push_back('.');
            if (is_digit(peek())) literal += digit_run(is_digit);
        }
        if (lower(peek()) == 'e' && !at_end()) {
            // `save` lets the error point at the 'e' when no digits follow it, as in "1e" or
            // "1e+".
            const std::size_t save = pos_;
            ++pos_;
            std::string exp = "e";
            if (peek() == '+' || peek() == '-') exp.push_back(s_[pos_++]);
            if (!is_digit(peek()) || at_end()) {
                pos_ = save;
                return fail("invalid number literal");
            }
            exp += digit_run(is_digit);
            literal += exp;
            is_float = true;
        }
        ZQ_TRY(refuse_name_after_number());
        if (is_float) {
            // strtod in the "C" locale: the decimal point must not depend on the host's locale.
            static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
            v.kind = Kind::Float;
            v.number = strtod_l(literal.c_str(), nullptr, c_locale);
            // The sign is applied after the conversion, because `literal` holds only the unsigned
            // digits.
            if (negative) v.number = -v.number;
            return v;
        }
        // "000" is accepted and normalised to "0", but "007" is refused, as in Python. The error
        // position is the start of the number.
        const std::size_t first_nonzero = mantissa.find_first_not_of('0');
        if (first_nonzero == std::string::npos) {
            mantissa = "0";
        } else if (first_nonzero != 0) {
            pos_ = start;
            return fail("leading zeros in decimal integer literals are not permitted");
        }
        // Caps the length of the decimal text; prefixed integers are capped by the 128-bit check
        // instead.
        if (mantissa.size() > kMaxDecimalDigits) {
            pos_ = start;
            return fail(str_cat("integer literal longer than ", kMaxDecimalDigits, " digits"));
        }
        v.kind = Kind::Int;
        v.text = std::move(mantissa);
        v.flag = negative && v.text != "0";
        return v;
    }
};

// ---- repr ----

/// Code points Python shows as escapes even though they are not control characters: separators,
/// format characters, private use and non-characters. An approximation of the Unicode tables
/// that covers what matters for error texts.
bool printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
        (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF)
        return false;
    if (cp >= 0xD800 && cp <= 0xF8FF) return false; // surrogates and private use
    // The mask catches the last two code points of every plane, for example U+FFFE, U+FFFF and
    // U+1FFFE.
    if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFFF0 && cp <= 0xFFFB)) return false;
    // Planes 15 and 16 are private use.
    if (cp >= 0xF0000) return false;
    return true;
}

/// Decodes text that this module produced (valid UTF-8, possibly with lone surrogates).
char32_t next_code_point(std::string_view s, std::size_t &i) {
    // Gives the low six bits of a continuation byte, or 0 past the end of the text, so truncated
    // input is never read out of range. Trace: C3 A9 gives (0x03 << 6) | 0x29, which is 0xE9 (é).
    const auto b = [&](std::size_t k) -> char32_t {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3Fu : 0;
    };
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
    } else if (b0 < 0xE0) {
        cp = ((b0 & 0x1Fu) << 6) | b(1);
        len = 2;
    } else if (b0 < 0xF0) {
        cp = ((b0 & 0x0Fu) << 12) | (b(1) << 6) | b(2);
        len = 3;
    } else {
        cp = ((b0 & 0x07u) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
        len = 4;
    }
    i += len;
    return cp;
}

// Writes `width` lowercase hex digits, most significant first: kind 'x', value 7 and width 2 give
// "\x07".
void append_hex(std::string &out, char kind, std::uint32_t v, int width) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('\\');
    out.push_back(kind);
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(digits[(v >> shift) & 0xF]);
}

// Uses single quotes unless the text contains a single quote and no double quote, which is
// Python's repr rule.
char choose_quote(std::string_view s) {
    return (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"'
                                                                                             : '\'';
}

// "it's" is written as "it's" in double quotes. A text with both kinds of quote is single-quoted,
// with \' escaped.
void repr_str(std::string &out, std::string_view s) {
    const char q = choose_quote(s);
    out.push_back(q);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(s, i);
        if (cp == static_cast<char32_t>(q) || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            append_hex(out, 'x', cp, 2);
        } else if (cp < 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else if (printable(cp)) {
            // Printable non-ASCII is copied as its original UTF-8 bytes, not re-encoded.
            out.append(s.substr(start, i - start));
        } else if (cp <= 0xFF) {
            append_hex(out, 'x', cp, 2);
        } else if (cp <= 0xFFFF) {
            append_hex(out, 'u', cp, 4);
        } else {
            append_hex(out, 'U', cp, 8);
        }
    }
    out.push_back(q);
}

// Works byte by byte with no decoding: every byte from 0x7F upward, like every control byte other
// than tab, newline and carriage return, is written as \x.
void repr_bytes(std::string &out, std::string_view s) {
    const char q = choose_quote(s);
    out.push_back('b');
    out.push_back(q);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == static_cast<unsigned char>(q) || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            append_hex(out, 'x', c, 2);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back(q);
}

/// Python's float repr: shortest round-trip digits, positional for exponents -4 <= e < 16.
void repr_float(std::string &out, double x) {
    if (x != x) {
        out += "nan";
        return;
    }
    if (std::signbit(x)) {
        out.push_back('-');
        x = -x;
    }
    // After the sign has been removed, only positive infinity can remain.
    if (x == __builtin_inf()) {
        out += "inf";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same double:
    // 1234.5 gives "1.2345e+03", so `digits` is "12345", the exponent is 3 and decpt is 4, which
    // yields "1234.5".
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    // The '+' is skipped because from_chars does not accept a leading plus sign.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    const int decpt = exponent + 1; // digits d1 d2 ... stand for 0.d1d2... x 10^decpt
    const int n = static_cast<int>(digits.size());
    // 1e15 gives decpt 16 and is written as "1000000000000000.0"; 1e16 gives decpt 17 and is
    // written as "1e+16". 0.0001 (decpt -3) becomes "0.0001", and 0.00001 (decpt -4) becomes
    // "1e-05". Zero arrives as "0e+00" and becomes "0.0".
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(decpt - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(decpt));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int mag = exponent < 0 ? -exponent : exponent;
    // The exponent always has at least two digits, as in Python's "1e-05".
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
}

/// A text that is equal for keys Python treats as the same dict key (1, 1.0 and True; equal
/// strings; element-wise equal tuples).
std::string key_identity(const Value &v) {
    switch (v.kind) {
    case Kind::None:
        return "n";
    case Kind::Bool:
        // True and False map to the same text as the integers 1 and 0.
        return v.flag ? "i1" : "i0";
    case Kind::Int:
        return str_cat("i", v.flag ? "-" : "", v.text);
    case Kind::Float: {
        const double x = v.number;
        // An integral float such as 2.0 gets the same text as the integer 2, and -0.0 maps to
        // "i0". The largest finite double has 309 integer digits, so the 400-byte buffer is
        // enough.
        if (std::isfinite(x) && std::trunc(x) == x) {
            char buf[400];
            const auto res =
                std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::fixed, 0);
            std::string mag(buf, res.ptr);
            return str_cat("i", (x < 0 && mag != "0") ? "-" : "", mag);
        }
        std::string r = "f";
        repr_float(r, x);
        return r;
    }
    case Kind::Str:
        return str_cat("s", v.text);
    case Kind::Bytes:
        return str_cat("b", v.text);
    // The element count and the length of each element's text are written in, so different splits
    // cannot collide: ('ab',) gives "t1:3:sab".
    case Kind::Tuple: {
        std::string out = str_cat("t", v.items.size(), ":");
        for (const Value &item : v.items) {
            const std::string k = key_identity(item);
            out += str_cat(k.size(), ":", k);
        }
        return out;
    }
    case Kind::List:
    case Kind::Dict:
        break; // never keys
    }
    return "?";
}

void repr_into(std::string &out, const Value &v) {
    switch (v.kind) {
    case Kind::None:
        out += "None";
        return;
    case Kind::Bool:
        out += v.flag ? "True" : "False";
        return;
    case Kind::Int:
        if (v.flag) out.push_back('-');
        out += v.text;
        return;
    case Kind::Float:
        repr_float(out, v.number);
        return;
    case Kind::Str:
        repr_str(out, v.text);
        return;
    case Kind::Bytes:
        repr_bytes(out, v.text);
        return;
    case Kind::Tuple:
    case Kind::List: {
        const bool tuple = v.kind == Kind::Tuple;
        out.push_back(tuple ? '(' : '[');
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i) out += ", ";
            repr_into(out, v.items[i]);
        }
        // A one-item tuple needs its trailing comma, as in "(1,)".
        if (tuple && v.items.size() == 1) out.push_back(',');
        out.push_back(tuple ? ')' : ']');
        return;
    }
    case Kind::Dict: {
        // A repeated key keeps its first place and takes its last value, as in a Python dict.
        std::vector<std::size_t> order;
        std::vector<std::size_t> value_of;
        std::unordered_map<std::string, std::size_t> slot;
        for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
            auto [it, inserted] = slot.try_emplace(key_identity(v.items[i]), order.size());
            if (inserted) {
                order.push_back(i);
                value_of.push_back(i + 1);
            } else {
                value_of[it->second] = i + 1;
            }
        }
        out.push_back('{');
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k) out += ", ";
            repr_into(out, v.items[order[k]]);
            out += ": ";
            repr_into(out, v.items[value_of[k]]);
        }
        out.push_back('}');
        return;
    }
    }
}

} // namespace

// Rejects negative values and texts longer than 20 digits. from_chars also fails on 20-digit
// values above 2^64 - 1, which then give nullopt as well.
std::optional<std::uint64_t> Value::as_u64() const {
    if (kind != Kind::Int || flag || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// A fresh Parser per call, so parsing holds no state between calls.
Result<Value> parse(std::string_view source) { return Parser(source).run(); }

std::string repr(const Value &value) {
    std::string out;
    repr_into(out, value);
    return out;
}

} // namespace zelqua::pyliteral
