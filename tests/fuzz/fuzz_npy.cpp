// libFuzzer target for the NPY reader. Every input must come back as an array or as one of the
// reader's refusal texts; an accepted array must survive writing and reading back bit for bit.
// Built and run by tests/fuzz/run.sh.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "builders/cache/store/npy.hpp"

namespace {

// Prints the failure with its detail, which need not be null-terminated, then aborts.
[[noreturn]] void fault(const char *what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz_npy: %s %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// Matches by prefix, so refusals whose tail carries a key name, a value or a count are still
// recognised; any other text counts as a fault.
bool known_refusal(std::string_view e) {
    static constexpr std::string_view kPrefixes[] = {
        "I/O error: ",
        "error parsing header: start does not match magic string",
        "error parsing header: unknown version number: ",
        "error parsing header: newline missing at end of header",
        "error parsing header: non-ascii in array format string; ",
        "error parsing header: error parsing array format string as UTF-8: ",
        "error parsing header: error parsing metadata dict: ",
        "error parsing header: metadata is not a dict: ",
        "error parsing header: unknown key: ",
        "error parsing header: missing key: ",
        "error parsing header: illegal value for key ",
        "overflow computing length from shape",
        "incorrect descriptor (",
        "reached EOF before reading all data",
        "file had ",
    };
    for (std::string_view p : kPrefixes)
        if (e.starts_with(p)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The reader returns either an array or an error; both outcomes pass, provided the error text
    // is one of those listed above.
    const auto array = zelqua::from_npy_bytes({data, size});
    if (!array) {
        if (!known_refusal(array.error().text()))
            fault("unexpected refusal text:", array.error().text());
        return 0;
    }
    // An accepted array must be writable, then readable again with the same shape.
    const auto blob = zelqua::to_npy_bytes(*array);
    if (!blob) fault("cannot write an accepted array:", blob.error().text());
    const auto back = zelqua::from_npy_bytes(*blob);
    if (!back) fault("cannot read back a written array:", back.error().text());
    if (back->shape() != array->shape()) fault("shape changed on the way back");
    const auto a = array->to_row_major(), b = back->to_row_major();
    // Compares raw 64-bit patterns rather than values, so a NaN must come back as the same NaN and
    // -0.0 must stay distinct from 0.0. Equal shapes give equal lengths.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i]))
            fault("element changed");
    return 0;
}

// ---- starting points for the driver (tests/fuzz/driver.cpp) ----

#include <string>
#include <vector>

namespace {

// Builds an NPY file by hand: the leading bytes, the major version, minor version 0, a
// little-endian header length that counts the line feed (2 bytes for major 1, 4 otherwise), the
// header, then `elements` little-endian doubles. Seeds can therefore carry headers the writer
// never produces.
std::vector<std::uint8_t> framed(const std::string &header, std::uint8_t major,
                                 std::size_t elements) {
    std::vector<std::uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', major, 0};
    const std::size_t h = header.size() + 1;
    for (std::size_t i = 0; i < (major == 1 ? 2u : 4u); ++i)
        out.push_back(static_cast<std::uint8_t>((h >> (8 * i)) & 0xFF));
    out.insert(out.end(), header.begin(), header.end());
    out.push_back('\n');
    for (std::size_t i = 0; i < elements; ++i) {
        // Values step by 0.25 from -1.0: -1.0, -0.75, -0.5, and so on, with element 4 at 0.0.
        const auto bits = std::bit_cast<std::uint64_t>(0.25 * static_cast<double>(i) - 1.0);
        for (int b = 0; b < 8; ++b)
            out.push_back(static_cast<std::uint8_t>((bits >> (8 * b)) & 0xFF));
    }
    return out;
}

} // namespace

// Starts with arrays written by to_npy_bytes, including a scalar, an empty {2, 0} and a
// six-dimension shape, each filled with 1/(i+1). The .value() call requires every listed shape to
// have an element count.
std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const zelqua::NDArray::Shape &shape :
         {zelqua::NDArray::Shape{}, {3}, {2, 2, 1}, {2, 0}, {2, 3, 2}, {1, 1, 1, 1, 1, 2}}) {
        std::vector<double> values(zelqua::NDArray::element_count(shape).value());
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = 1.0 / static_cast<double>(i + 1);
        seeds.push_back(*zelqua::to_npy_bytes(zelqua::NDArray::from_row_major(shape, values)));
    }
    // The framed headers cover padding, big-endian data with Fortran order, double quotes under
    // version 2, a trailing comment with non-ASCII bytes under version 3, duplicate keys and
    // unusual literals, wrong value types, a shape whose product 2^64 overflows 64 bits, and
    // whitespace, comments and a line continuation inside the dict.
    seeds.push_back(
        framed("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }" + std::string(58, ' '),
               1, 6));
    seeds.push_back(framed("{'descr': '>f8', 'fortran_order': True, 'shape': (2, 2), }", 1, 4));
    seeds.push_back(
        framed("{\"descr\": \"<f8\", \"fortran_order\": True, \"shape\": (3,2,),}", 2, 6));
    seeds.push_back(
        framed("{'descr': '<f8', 'fortran_order': False, 'shape': (2,)} # \xc3\xa9", 3, 2));
    seeds.push_back(
        framed("{'shape': (0x2, 1_0), 'descr': '<' 'f8', 'fortran_order': False, 'descr': b'<f4'}",
               1, 20));
    seeds.push_back(framed(
        "{'descr': [('x', '<f8')], 'fortran_order': 0, 'shape': [1.5e3, -1, None, True]}", 1, 0));
    seeds.push_back(framed(
        "{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296)}", 1, 0));
    seeds.push_back(framed(
        "  {\n 'descr' :r'<f8' ,# note\n 'fortran_order':False, 'shape':( 1 ,\\\n) , }", 1, 1));
    return seeds;
}

// Tokens from the header's literal syntax: keys, descriptors, constants, brackets, string prefixes
// and escapes, and number prefixes and separators. It adds multi-byte sequences, raw byte patterns
// and a run of spaces.
std::vector<std::string> fuzz_dictionary() {
    return {"\x93NUMPY",
            "'descr'",
            "'fortran_order'",
            "'shape'",
            "'<f8'",
            "'>f8'",
            "'<f4'",
            "\"<f8\"",
            "True",
            "False",
            "None",
            "(",
            ")",
            "()",
            "(1,)",
            ",",
            ", ",
            ": ",
            "{",
            "}",
            "[",
            "]",
            "'''",
            "\"\"\"",
            "b'",
            "r'",
            "u'",
            "\\x",
            "\\u00e9",
            "\\U0001F600",
            "\\N{",
            "\\\n",
            "#",
            "0x",
            "0o",
            "0b",
            "_",
            "e+",
            "-",
            "1j",
            "\xc3\xa9",
            "\xed\xa0\x80",
            "\xf4\x90\x80\x80",
            "\x01\x00",
            "\x02\x00",
            "\x03\x00",
            "\xff\xff",
            "\xff\xff\xff\xff",
            "                "};
}
