// NPY blobs: exact bytes written, what is read (NumPy's own files included), every refusal text,
// and the header's Python-literal reader.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "builders/cache/store/npy.hpp"
#include "builders/cache/store/pyliteral.hpp"

using namespace zelqua;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each pair of hex digits into one byte. The loop stops once fewer than two characters
// remain, so an odd trailing digit is dropped: "abc" gives the single byte 0xAB. Any pair that
// std::stoi cannot read as hex makes it throw.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Appends the n low-order bytes of v, least significant first. For example, v = 0x76 with n = 2
// gives 0x76 then 0x00, the version 1.0 length field of the worked example. Bytes above n are
// dropped without any check.
void append_le(Bytes &out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

// Writes each double as the 8 little-endian bytes of its bit pattern. The values pass through
// std::bit_cast rather than a numeric conversion, so NaN payloads and the sign of -0.0 reach the
// blob unchanged.
void append_doubles(Bytes &out, const std::vector<double> &values) {
    for (double v : values) append_le(out, std::bit_cast<std::uint64_t>(v), 8);
}

/// A blob with the given header text (a line feed is appended) and elements, laid out by hand.
Bytes make_blob(std::string_view header, std::uint8_t major = 1, std::vector<double> values = {},
                std::uint8_t minor = 0) {
    // The magic is byte 0x93 followed by the ASCII letters NUMPY, then the major and minor version
    // bytes.
    Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', major, minor};
    // The stored length counts the line feed appended below. Major version 1 gets a 2-byte field;
    // every other major gets a 4-byte one. No padding to a multiple of 64 is added, so these blobs
    // are unpadded on purpose, which the UnpaddedHeader case relies on.
    append_le(out, header.size() + 1, major == 1 ? 2 : 4);
    out.insert(out.end(), header.begin(), header.end());
    out.push_back('\n');
    // With the default empty values the blob is header-only, which suits cases that must be
    // refused at or before the data-length check.
    append_doubles(out, values);
    return out;
}

// Builds the dictionary text with the key order and spacing that to_npy_bytes writes. descr and
// fortran are pasted in verbatim, so refusal cases can inject values such as 0, 'False' or [2].
std::string dict_text(std::string_view shape, std::string_view descr = "'<f8'",
                      std::string_view fortran = "False") {
    return "{'descr': " + std::string(descr) + ", 'fortran_order': " + std::string(fortran) +
           ", 'shape': " + std::string(shape) + "}";
}

// Compares doubles through their bit patterns. A plain EXPECT_EQ on doubles would fail on any NaN
// and would treat 0.0 and -0.0 as equal.
std::vector<std::uint64_t> bits_of(const std::vector<double> &v) {
    std::vector<std::uint64_t> out;
    for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
    return out;
}

// Copies n bytes starting at from as text. The caller must keep from + n within the blob; the test
// below asserts the blob size first.
std::string as_text(const Bytes &b, std::size_t from, std::size_t n) {
    return std::string(reinterpret_cast<const char *>(b.data() + from), n);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Writing

TEST(NpyWrite, WorkedExampleIsByteIdentical) {
    // 1/3 is not exactly representable, so the byte comparison checks that the whole 64-bit
    // pattern is written, not a rounded decimal.
    const std::vector<double> values = {0.5, -1.25, 3.0, 1.0 / 3.0};
    // Shape {2, 2, 1} has three axes and is written "(2, 2, 1)", with no trailing comma because
    // the rank is not 1.
    const auto blob = to_npy_bytes(NDArray::from_row_major({2, 2, 1}, values));
    ASSERT_TRUE(blob.has_value());

    const std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2, 1)}";
    // 10 prefix bytes + 60 dictionary bytes + 1 line feed = 71, and the next multiple of 64 is
    // 128, so 57 spaces pad the header. The length field is then 60 + 57 + 1 = 118 = 0x76.
    ASSERT_EQ(dict.size(), 60u);
    // 0x4E 0x55 0x4D 0x50 0x59 are the ASCII letters of NUMPY. Version 1.0 follows, then 118 as a
    // 2-byte little-endian length.
    Bytes expected = {0x93, 0x4E, 0x55, 0x4D, 0x50, 0x59, 0x01, 0x00, 0x76, 0x00};
    expected.insert(expected.end(), dict.begin(), dict.end());
    expected.insert(expected.end(), 57, ' ');
    expected.push_back('\n');
    ASSERT_EQ(expected.size(), 128u);
    append_doubles(expected, values);
    EXPECT_EQ(*blob, expected);
    // Four elements of 8 bytes each add 32 bytes after the 128-byte header block.
    EXPECT_EQ(blob->size(), 128u + 32u);
}

struct HeaderCase {
    std::string name;
    NDArray::Shape shape;
    std::string tuple;        // the shape as written
    std::size_t header_block; // prefix + header, a multiple of 64
    std::size_t spaces;
};

class NpyHeaderLayout : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(NpyHeaderLayout, DictTextPaddingAndLength) {
    const HeaderCase &c = GetParam();
    // Only the header and the byte count are checked here; the element values are never set or
    // inspected.
    const NDArray a(c.shape);
    const auto blob = to_npy_bytes(a);
    ASSERT_TRUE(blob.has_value());
    const std::string dict = dict_text(c.tuple);
    // For (3,) the dictionary is 55 bytes, so 10 + 55 + 62 + 1 = 128.
    ASSERT_EQ(10 + dict.size() + c.spaces + 1, c.header_block) << "inconsistent case";
    ASSERT_GE(blob->size(), c.header_block);
    EXPECT_EQ((*blob)[6], 1);
    EXPECT_EQ((*blob)[7], 0);
    // Every case in this suite produces version 1.0, whose header length is the 2-byte
    // little-endian value at bytes 8 and 9.
    const std::size_t h = (*blob)[8] | (std::size_t{(*blob)[9]} << 8);
    EXPECT_EQ(10 + h, c.header_block);
    EXPECT_EQ(as_text(*blob, 10, dict.size()), dict);
    EXPECT_EQ(as_text(*blob, 10 + dict.size(), c.spaces), std::string(c.spaces, ' '));
    EXPECT_EQ((*blob)[c.header_block - 1], '\n');
    // Each element adds 8 bytes. A zero-length axis makes a.size() 0, so the blob ends exactly at
    // the header block.
    EXPECT_EQ(blob->size(), c.header_block + 8 * a.size());
}

// Gives `ones` axes of length 1 followed by `tens` axes of length 10. Trading a 1 for a 10 keeps
// the rank and adds exactly one character to the tuple. Worked numbers: the dictionary without its
// shape is 51 bytes; 19 ones and 2 tens make a 65-byte tuple (116 in all), while 18 ones and 3
// tens make 66 (117 in all).
NDArray::Shape ones_with_tens(std::size_t ones, std::size_t tens) {
    NDArray::Shape s(ones, 1);
    s.insert(s.end(), tens, 10);
    return s;
}

// Writes Python tuple syntax with ", " between items. Only a one-item tuple gets a trailing comma,
// since "(3)" would read as a parenthesized integer; an empty shape gives "()".
std::string tuple_text(const NDArray::Shape &s) {
    std::string out = "(";
    for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + (s.size() == 1 ? ",)" : ")");
}

// The name generator returns each case's name field, so failures are reported by case name rather
// than by index.
INSTANTIATE_TEST_SUITE_P(
    Shapes, NpyHeaderLayout,
    ::testing::Values(
        HeaderCase{"OneAxisHasTrailingComma", {3}, "(3,)", 128, 128 - 10 - 55 - 1},
        // Rank 0: 10 + 53 + 1 is already 64, so a whole block of 64 spaces follows.
        HeaderCase{"RankZeroGetsSixtyFourSpaces", {}, "()", 128, 64},
        HeaderCase{"ZeroLengthAxis", {2, 0}, "(2, 0)", 128, 128 - 10 - 57 - 1},
        // A 116-byte dictionary text still fits one 128-byte block with a single space...
        HeaderCase{"DictOf116BytesOneSpace", ones_with_tens(19, 2),
                   tuple_text(ones_with_tens(19, 2)), 128, 1},
        // ...and one byte more needs 64 spaces and a 192-byte block.
        HeaderCase{"DictOf117Bytes64Spaces", ones_with_tens(18, 3),
                   tuple_text(ones_with_tens(18, 3)), 192, 64}),
    [](const auto &case_info) { return case_info.param.name; });

// The worked threshold: rank 21824 gives a 65472-byte tuple and a 65523-byte dictionary, and 10 +
// 65523 + 1 = 65534 pads to 65536, so H = 65526. One more axis makes the dictionary 65526 bytes;
// version 1 would need H = 65590, which is past 65535. Version 2 is used instead, with a 12-byte
// prefix: 12 + 65526 + 1 = 65539, padded to 65600, so H = 65588.
TEST(NpyWrite, SwitchesToVersionTwoWhenTheHeaderLengthNeedsMoreThan16Bits) {
    // Rank 21824 of ones is the last shape whose header fits version 1.0 (H = 65526).
    struct Case {
        std::size_t rank;
        // The expected major version byte.
        std::uint8_t major;
        // The expected value of the header length field.
        std::size_t h;
    };
    for (const Case c : {Case{21824, 1, 65526}, Case{21825, 2, 65588}}) {
        SCOPED_TRACE(c.rank);
        // Every axis has length 1, so there is one element whatever the rank, while the tuple
        // grows three bytes per axis.
        const NDArray a(NDArray::Shape(c.rank, 1));
        const auto blob = to_npy_bytes(a);
        ASSERT_TRUE(blob.has_value());
        EXPECT_EQ((*blob)[6], c.major);
        EXPECT_EQ((*blob)[7], 0);
        // The prefix is 6 magic bytes, 2 version bytes and the length field: 2 bytes in version 1,
        // 4 in version 2.
        const std::size_t prefix = c.major == 1 ? 10 : 12;
        std::size_t h = 0;
        // Walks the length bytes from the highest index down to 8, shifting left each time. This
        // assembles a little-endian value of either width.
        for (std::size_t i = prefix; i-- > 8;) h = (h << 8) | (*blob)[i];
        EXPECT_EQ(h, c.h);
        // The padding rule holds in both versions: prefix plus header is a multiple of 64 and ends
        // in a space followed by a line feed.
        EXPECT_EQ((prefix + h) % 64, 0u);
        EXPECT_EQ((*blob)[prefix + h - 1], '\n');
        EXPECT_EQ((*blob)[prefix + h - 2], ' ');
        // The reader must accept the large version 2 header this writer produced and give back the
        // same rank.
        const auto back = from_npy_bytes(*blob);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(back->shape(), a.shape());
    }
}

// Each view below is non-contiguous. The writer must emit elements in logical row-major index
// order, not in memory order.
TEST(NpyWrite, ElementsFollowLogicalRowMajorOrderWhateverTheLayout) {
    const NDArray base = NDArray::from_row_major({2, 3}, {1, 2, 3, 4, 5, 6});
    const std::size_t transpose[] = {1, 0};
    struct Case {
        const char *name;
        NDArray view;
        NDArray::Shape shape;
        std::vector<double> expected;
    };
    // The expected values are each view read row by row. For example, transposing [[1, 2, 3], [4,
    // 5, 6]] gives the rows (1, 4), (2, 5), (3, 6).
    const Case cases[] = {
        {"transposed", base.permuted(transpose), {3, 2}, {1, 4, 2, 5, 3, 6}},
        {"reversed rows", base.reversed_axis(0), {2, 3}, {4, 5, 6, 1, 2, 3}},
        {"reversed columns", base.reversed_axis(1), {2, 3}, {3, 2, 1, 6, 5, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // This guard makes sure each case really takes the strided path; a contiguous view would
        // pass trivially.
        ASSERT_FALSE(c.view.is_c_contiguous());
        const auto blob = to_npy_bytes(c.view);
        ASSERT_TRUE(blob.has_value());
        // The same logical array built contiguously must give a byte-identical blob, header
        // included.
        const auto contiguous = to_npy_bytes(NDArray::from_row_major(c.shape, c.expected));
        EXPECT_EQ(*blob, *contiguous);
        Bytes data;
        append_doubles(data, c.expected);
        ASSERT_GE(blob->size(), data.size());
        // The data follows the header directly, so the element bytes must be the last data.size()
        // bytes of the blob.
        EXPECT_TRUE(std::equal(data.begin(), data.end(),
                               blob->end() - static_cast<std::ptrdiff_t>(data.size())));
    }
}

TEST(NpyHostile, HeaderLengthIsCappedSoParsingMemoryStaysBounded) {
    // A header of the longest accepted length (padding included) is read; one byte more is not,
    // before any parsing happens.
    const std::string dict = dict_text("(2,)");
    // The dictionary plus padding fills exactly cap bytes before the line feed that make_blob
    // appends. Major version 2 gives the 4-byte length field.
    const std::size_t cap = kMaxNpyHeaderBytes;
    const auto a = from_npy_bytes(make_blob(dict + std::string(cap - dict.size(), ' '), 2, {1, 2}));
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(a->shape(), (NDArray::Shape{2}));

    // Repeats "1," until the shape text alone reaches the cap, so the unpadded dictionary is
    // already too long. The message reports the size of that dictionary text.
    std::string shape = "(";
    while (shape.size() < cap) shape += "1,";
    // Only one element is supplied, although the shape would need many. The refusal must come from
    // the header size, before any count or data-length check.
    const auto b = from_npy_bytes(make_blob(dict_text(shape + ")"), 2, {1}));
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(), "error parsing header: error parsing metadata dict: header of " +
                                    std::to_string(dict_text(shape + ")").size()) +
                                    " bytes is longer than the " + std::to_string(cap) +
                                    " accepted");
    // One space past the cap is enough to be refused; only the fixed start of the message is
    // checked here.
    const auto c =
        from_npy_bytes(make_blob(dict + std::string(cap - dict.size() + 1, ' '), 2, {1, 2}));
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().text().starts_with(
        "error parsing header: error parsing metadata dict: header of"))
        << c.error().text();
}

// Random ranks, shapes and bit patterns are written and read back, and each must return the same
// shape, the same bits and, when written again, the same bytes.
TEST(NpyRoundTrip, ShapeAndBitsSurviveForRandomArraysAndSpecialValues) {
    std::mt19937_64 rng(20240611);
    const std::vector<double> specials = {
        0.0,
        -0.0,
        1.0 / 3.0,
        -1e-310 /* subnormal */,
        1.7976931348623157e308,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::bit_cast<double>(std::uint64_t{0x7FF8000000000123}) /* NaN with payload */,
        std::bit_cast<double>(std::uint64_t{0xFFF4000000000001}) /* signalling NaN */};
    for (int round = 0; round < 200; ++round) {
        // Rank runs from 0 to 5 and each axis from 0 to 4, so scalars and zero-length axes come up
        // often. The largest count is 4^5 = 1024, so element_count cannot fail.
        const std::size_t rank = rng() % 6;
        NDArray::Shape shape(rank);
        for (auto &d : shape) d = rng() % 5;
        std::vector<double> values(NDArray::element_count(shape).value());
        for (auto &v : values)
            v = (rng() % 4 == 0) ? specials[rng() % specials.size()] : std::bit_cast<double>(rng());
        const NDArray a = NDArray::from_row_major(shape, values);
        const auto blob = to_npy_bytes(a);
        ASSERT_TRUE(blob.has_value());
        const auto back = from_npy_bytes(*blob);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(back->shape(), shape);
        EXPECT_EQ(bits_of(back->to_row_major()), bits_of(values));
        // A blob read and then written again must match the original byte for byte.
        EXPECT_EQ(*to_npy_bytes(*back), *blob) << "a re-written blob is byte-identical";
    }
}

// ---------------------------------------------------------------------------------------------
// Reading what is accepted

struct AcceptCase {
    std::string name;
    Bytes blob;
    NDArray::Shape shape;
    // The elements in logical row-major order, whatever order the blob stores them in.
    std::vector<double> row_major;
};

class NpyAccept : public ::testing::TestWithParam<AcceptCase> {};

// Each blob must be accepted with the given shape and bit-identical elements.
TEST_P(NpyAccept, ReadsShapeAndRowMajorElements) {
    const AcceptCase &c = GetParam();
    const auto a = from_npy_bytes(c.blob);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(a->shape(), c.shape);
    EXPECT_EQ(bits_of(a->to_row_major()), bits_of(c.row_major));
}

// Blobs written once by NumPy 2.4 (numpy.lib.format.write_array) and kept as hex.
const char *const kNumpyC2x3 =
    "934e554d5059010076007b276465736372273a20273c6638272c2027666f727472616e5f6f72646572273a204661"
    "6c73652c20277368617065273a2028322c2033292c207d2020202020202020202020202020202020202020202020"
    "20202020202020202020202020202020202020202020202020202020202020202020200a00000000000000000000"
    "00000000f83f0000000000000840000000000000124000000000000018400000000000001e40";
// Used by the NumpyBigEndian case and as a mutation seed.
const char *const kNumpyBigEndian3 =
    "934e554d5059010076007b276465736372273a20273e6638272c2027666f727472616e5f6f72646572273a204661"
    "6c73652c20277368617065273a2028332c292c207d20202020202020202020202020202020202020202020202020"
    "20202020202020202020202020202020202020202020202020202020202020202020200a3ff0000000000000c004"
    "000000000000400a000000000000";
// Used by the NumpyFortranOrder case, which expects its elements back in row-major order.
const char *const kNumpyFortran2x3 =
    "934e554d5059010076007b276465736372273a20273c6638272c2027666f727472616e5f6f72646572273a205472"
    "75652c20277368617065273a2028322c2033292c207d202020202020202020202020202020202020202020202020"
    "20202020202020202020202020202020202020202020202020202020202020202020200a00000000000000000000"
    "000000000840000000000000f03f000000000000104000000000000000400000000000001440";
const char *const kNumpyV2 =
    "934e554d50590200740000007b276465736372273a20273c6638272c2027666f727472616e5f6f72646572273a20"
    "46616c73652c20277368617065273a2028322c292c207d2020202020202020202020202020202020202020202020"
    "20202020202020202020202020202020202020202020202020202020202020202020200a000000000000e03f0000"
    "000000000080";
const char *const kNumpyV3 =
    "934e554d50590300740000007b276465736372273a20273c6638272c2027666f727472616e5f6f72646572273a20"
    "46616c73652c20277368617065273a2028322c292c207d2020202020202020202020202020202020202020202020"
    "20202020202020202020202020202020202020202020202020202020202020202020200a000000000000e03f0000"
    "000000000080";
const char *const kNumpyRank0 =
    "934e554d5059010076007b276465736372273a20273c6638272c2027666f727472616e5f6f72646572273a204661"
    "6c73652c20277368617065273a2028292c207d202020202020202020202020202020202020202020202020202020"
    "20202020202020202020202020202020202020202020202020202020202020202020200a0000000000000440";
const char *const kNumpyEmpty2x0 =
    "934e554d5059010076007b276465736372273a20273c6638272c2027666f727472616e5f6f72646572273a204661"
    "6c73652c20277368617065273a2028322c2030292c207d2020202020202020202020202020202020202020202020"
    "20202020202020202020202020202020202020202020202020202020202020202020200a";
// Used by the NumpyF4 case, which expects the reader to refuse its descriptor.
const char *const kNumpyF4 =
    "934e554d5059010076007b276465736372273a20273c6634272c2027666f727472616e5f6f72646572273a204661"
    "6c73652c20277368617065273a2028322c292c207d20202020202020202020202020202020202020202020202020"
    "20202020202020202020202020202020202020202020202020202020202020202020200a0000803f00000040";

// The header comes from make_blob at version 1.0, and each element is written most significant
// byte first, the order a '>f8' descriptor declares.
Bytes big_endian_doubles_blob(std::string_view header, const std::vector<double> &values) {
    Bytes b = make_blob(header);
    for (double v : values) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int i = 7; i >= 0; --i)
            b.push_back(static_cast<std::uint8_t>((bits >> (8 * i)) & 0xFF));
    }
    return b;
}

// Besides NumPy's own files, these blobs cover header spellings the reader must accept: no
// padding, double quotes, any key order, comments, line breaks, trailing commas, repeated keys
// (the later entry wins), concatenated strings, hex and underscore numbers, column-major data,
// big-endian data, a UTF-8 comment under version 3, and a zero count next to a huge axis.
INSTANTIATE_TEST_SUITE_P(
    Blobs, NpyAccept,
    ::testing::Values(
        AcceptCase{
            "NumpyTrailingCommaSpace", from_hex(kNumpyC2x3), {2, 3}, {0, 1.5, 3, 4.5, 6, 7.5}},
        AcceptCase{"NumpyBigEndian", from_hex(kNumpyBigEndian3), {3}, {1.0, -2.5, 3.25}},
        AcceptCase{"NumpyFortranOrder", from_hex(kNumpyFortran2x3), {2, 3}, {0, 1, 2, 3, 4, 5}},
        AcceptCase{"NumpyVersion2", from_hex(kNumpyV2), {2}, {0.5, -0.0}},
        AcceptCase{"NumpyVersion3", from_hex(kNumpyV3), {2}, {0.5, -0.0}},
        AcceptCase{"NumpyRank0", from_hex(kNumpyRank0), {}, {2.5}},
        AcceptCase{"NumpyZeroLengthAxis", from_hex(kNumpyEmpty2x0), {2, 0}, {}},
        AcceptCase{"UnpaddedHeader", make_blob(dict_text("(2,)"), 1, {1, 2}), {2}, {1, 2}},
        AcceptCase{
            "DoubleQuotesAndOtherKeyOrder",
            make_blob(R"({"shape": (1, 2), "fortran_order": False, "descr": "<f8"})", 1, {7, 8}),
            {1, 2},
            {7, 8}},
        AcceptCase{"WhitespaceNewlinesCommentsTrailingCommas",
                   make_blob("  {\n 'descr' :'<f8' ,\t'fortran_order':False,# note\n"
                             " 'shape':( 2 , ) , }   ",
                             1, {3, 4}),
                   {2},
                   {3, 4}},
        AcceptCase{
            "RepeatedKeyLaterEntryCounts",
            make_blob("{'descr': '<f4', 'fortran_order': True, 'shape': (9,), 'descr': '<f8', "
                      "'fortran_order': False, 'shape': (2,)}",
                      1, {5, 6}),
            {2},
            {5, 6}},
        AcceptCase{
            "ConcatenatedStringsAndNumberSpellings",
            make_blob("{'descr': '<' \"f8\", 'fortran_order': False, 'shape': (0x2, 3, 1_0,)}", 1,
                      std::vector<double>(60, 0.25)),
            {2, 3, 10},
            std::vector<double>(60, 0.25)},
        AcceptCase{"FortranOrderRank3",
                   make_blob(dict_text("(2, 3, 2)", "'<f8'", "True"), 1,
                             // column-major: element (i, j, k) is stored at i + 2 j + 6 k
                             {0, 6, 2, 8, 4, 10, 1, 7, 3, 9, 5, 11}),
                   {2, 3, 2},
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        AcceptCase{"BigEndianFortran",
                   big_endian_doubles_blob(dict_text("(2, 2)", "'>f8'", "True"), {1, 3, 2, 4}),
                   {2, 2},
                   {1, 2, 3, 4}},
        AcceptCase{
            "Version3Utf8Comment",
            make_blob("{'descr': '<f8', 'fortran_order': False, 'shape': (1,)} # \xc3\xa9t\xc3\xa9",
                      3, {9}),
            {1},
            {9}},
        AcceptCase{"ZeroCountWithLargeAxis",
                   make_blob(dict_text("(0, 1000000000000)")),
                   {0, 1000000000000},
                   {}}),
    [](const auto &case_info) { return case_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Refusals: each text, and the order in which the checks run

struct RefuseCase {
    std::string name;
    Bytes blob;
    // The whole expected message, or only its fixed start when prefix_only is set.
    std::string text;
    bool prefix_only = false; // the literal reader's own description follows the fixed part
};

class NpyRefuse : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(NpyRefuse, GivesItsText) {
    const RefuseCase &c = GetParam();
    const auto a = from_npy_bytes(c.blob);
    // The streamed message is only evaluated when the assertion fails, that is when a holds an
    // array, so a->rank() is valid there.
    ASSERT_FALSE(a.has_value()) << "accepted, rank " << a->rank();
    if (c.prefix_only) {
        // Only the fixed start is compared; the line after it requires the reader's own
        // description to follow.
        EXPECT_EQ(a.error().text().substr(0, c.text.size()), c.text) << a.error().text();
        EXPECT_GT(a.error().text().size(), c.text.size()) << "the reader's description is missing";
    } else {
        EXPECT_EQ(a.error().text(), c.text);
    }
}

// drop must not exceed b.size(), or resize is given a wrapped-around size.
Bytes truncated(Bytes b, std::size_t drop) {
    b.resize(b.size() - drop);
    return b;
}
// Appends n zero bytes after the data, for the extra-bytes refusals.
Bytes with_extra(Bytes b, std::size_t n) {
    b.insert(b.end(), n, 0);
    return b;
}
// Overwrites one byte, for example the version byte at index 6 or 7; at must lie within the blob.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
}
Bytes raw(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }
/// A blob whose header bytes are given verbatim (final line feed included or not).
Bytes header_bytes(std::string_view header, std::uint8_t major = 1) {
    Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', major, 0};
    append_le(out, header.size(), major == 1 ? 2 : 4);
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

const std::string kEof = "I/O error: unexpected end of data";
const std::string kParse = "error parsing header: ";
const std::string kNonAscii =
    "error parsing header: non-ascii in array format string; this is not supported in .npy format versions 1.0 and 2.0";
// A valid dictionary for shape (2,); with the values {1, 2} it forms a complete, accepted blob.
const std::string kValid2 = dict_text("(2,)");

// Wraps "1" in depth pairs of parentheses. Inside the dictionary braces, nested(201) is refused as
// too deep.
std::string nested(std::size_t depth) {
    return std::string(depth, '(') + "1" + std::string(depth, ')');
}

// The groups follow the order the checks run in. Three bytes give end-of-data rather than a magic
// mismatch, so the length is checked first. ShapeCheckedBeforeDescr, OverflowBeforeDescr and
// DescrBeforeDataLength pin later steps: shape values come before the count, the count before the
// descriptor, and the descriptor before the data length. A header length near 2^32 against a
// 13-byte blob must give end-of-data, not an allocation.
INSTANTIATE_TEST_SUITE_P(
    Blobs, NpyRefuse,
    ::testing::Values(
        // premature end
        RefuseCase{"Empty", {}, kEof},
        RefuseCase{"ShortEvenIfNotMagic", raw({'x', 'y', 'z'}), kEof},
        RefuseCase{"FiveMagicBytes", raw({0x93, 'N', 'U', 'M', 'P'}), kEof},
        RefuseCase{"NoVersion", raw({0x93, 'N', 'U', 'M', 'P', 'Y'}), kEof},
        RefuseCase{"HalfVersion", raw({0x93, 'N', 'U', 'M', 'P', 'Y', 1}), kEof},
        RefuseCase{"HalfLengthV1", raw({0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 0x10}), kEof},
        RefuseCase{"ShortLengthV2", raw({0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0x10, 0, 0}), kEof},
        RefuseCase{"HeaderCutShort", truncated(make_blob(kValid2, 1, {1, 2}), 40), kEof},
        RefuseCase{"HeaderLengthFarBeyondBlobV3",
                   raw({0x93, 'N', 'U', 'M', 'P', 'Y', 3, 0, 0xFF, 0xFF, 0xFF, 0xFF, '{'}), kEof},
        // magic and version
        RefuseCase{"WrongMagic", raw({0x93, 'N', 'U', 'M', 'P', 'X', 1, 0}),
                   kParse + "start does not match magic string"},
        RefuseCase{"SixBytesOfText", raw({'S', 'Q', 'L', 'i', 't', 'e'}),
                   kParse + "start does not match magic string"},
        RefuseCase{"Version4", with_byte(make_blob(kValid2, 1, {1, 2}), 6, 4),
                   kParse + "unknown version number: 4.0"},
        RefuseCase{"Version1Minor1", with_byte(make_blob(kValid2, 1, {1, 2}), 7, 1),
                   kParse + "unknown version number: 1.1"},
        RefuseCase{"Version0", raw({0x93, 'N', 'U', 'M', 'P', 'Y', 0, 0}),
                   kParse + "unknown version number: 0.0"},
        RefuseCase{"Version255Minor7", raw({0x93, 'N', 'U', 'M', 'P', 'Y', 255, 7}),
                   kParse + "unknown version number: 255.7"},
        // header framing and encoding
        RefuseCase{"EmptyHeader", header_bytes(""), kParse + "newline missing at end of header"},
        RefuseCase{"NoFinalNewline", header_bytes(kValid2 + " "),
                   kParse + "newline missing at end of header"},
        RefuseCase{"NonAsciiVersion1", header_bytes("{'descr': '\xc3\xa9'}\n"), kNonAscii},
        RefuseCase{"NonAsciiVersion2", header_bytes(kValid2 + "\x80\n", 2), kNonAscii},
        RefuseCase{
            "BadUtf8Version3", header_bytes("{'descr': '\xc3('}\n", 3),
            kParse +
                "error parsing array format string as UTF-8: invalid UTF-8 sequence at byte 11"},
        RefuseCase{
            "OverlongUtf8Version3", header_bytes("\xc0\xaf\n", 3),
            kParse +
                "error parsing array format string as UTF-8: invalid UTF-8 sequence at byte 0"},
        RefuseCase{
            "SurrogateUtf8Version3", header_bytes("{\xed\xa0\x80}\n", 3),
            kParse +
                "error parsing array format string as UTF-8: invalid UTF-8 sequence at byte 1"},
        RefuseCase{
            "CutUtf8Version3", header_bytes("{'a': 1} #\xe2\x82\n", 3),
            kParse +
                "error parsing array format string as UTF-8: invalid UTF-8 sequence at byte 10"},
        // the literal
        RefuseCase{"UnclosedDict", make_blob("{'descr': '<f8'"),
                   kParse + "error parsing metadata dict: ", true},
        RefuseCase{"NotALiteral", make_blob("dict(descr='<f8')"),
                   kParse + "error parsing metadata dict: ", true},
        RefuseCase{"TwoLiterals", make_blob(kValid2 + " {}"),
                   kParse + "error parsing metadata dict: ", true},
        RefuseCase{"NulByte", header_bytes(std::string("{'descr'\0: 1}\n", 14)),
                   kParse + "error parsing metadata dict: ", true},
        RefuseCase{"DeepNesting", make_blob("{'shape': " + nested(201) + "}"),
                   kParse + "error parsing metadata dict: too many nested parentheses", true},
        RefuseCase{"VeryDeepNesting", make_blob(std::string(60000, '[')),
                   kParse + "error parsing metadata dict: too many nested parentheses", true},
        // the dictionary and its keys
        RefuseCase{"ListNotDict", make_blob("[1, 'a']"),
                   kParse + "metadata is not a dict: [1, 'a']"},
        RefuseCase{"TupleNotDict", make_blob("('descr',)"),
                   kParse + "metadata is not a dict: ('descr',)"},
        RefuseCase{"StringNotDict", make_blob(R"("it's")"),
                   kParse + R"(metadata is not a dict: "it's")"},
        RefuseCase{"UnknownKey",
                   make_blob("{'descr': '<f8', 'fortran_order': False, 'shape': (), 'extra': 1}"),
                   kParse + "unknown key: 'extra'"},
        RefuseCase{"NonStringKey", make_blob("{1: 2}"), kParse + "unknown key: 1"},
        RefuseCase{"UnknownKeyBeforeMissingOnes", make_blob("{b'descr': '<f8'}"),
                   kParse + "unknown key: b'descr'"},
        RefuseCase{"EmptyDict", make_blob("{}"), kParse + "missing key: descr"},
        RefuseCase{"MissingFortranOrder", make_blob("{'descr': '<f8', 'shape': ()}"),
                   kParse + "missing key: fortran_order"},
        RefuseCase{"MissingShape", make_blob("{'descr': '<f8', 'fortran_order': False}"),
                   kParse + "missing key: shape"},
        RefuseCase{"FortranOrderInt", make_blob(dict_text("()", "'<f8'", "0")),
                   kParse + "illegal value for key fortran_order: 0"},
        RefuseCase{"FortranOrderString", make_blob(dict_text("()", "'<f8'", "'False'")),
                   kParse + "illegal value for key fortran_order: 'False'"},
        RefuseCase{"ShapeList", make_blob(dict_text("[2]")),
                   kParse + "illegal value for key shape: [2]"},
        RefuseCase{"ShapeInt", make_blob(dict_text("2")),
                   kParse + "illegal value for key shape: 2"},
        RefuseCase{"ShapeNegative", make_blob(dict_text("(2, -1)")),
                   kParse + "illegal value for key shape: (2, -1)"},
        RefuseCase{"ShapeFloat", make_blob(dict_text("(2.0,)")),
                   kParse + "illegal value for key shape: (2.0,)"},
        RefuseCase{"ShapeBool", make_blob(dict_text("(True,)")),
                   kParse + "illegal value for key shape: (True,)"},
        RefuseCase{"ShapeNone", make_blob(dict_text("None")),
                   kParse + "illegal value for key shape: None"},
        RefuseCase{"ShapeBeyond64Bits", make_blob(dict_text("(18446744073709551616,)")),
                   kParse + "illegal value for key shape: (18446744073709551616,)"},
        RefuseCase{"ShapeNested", make_blob(dict_text("((1,),)")),
                   kParse + "illegal value for key shape: ((1,),)"},
        RefuseCase{"ShapeCheckedBeforeDescr", make_blob(dict_text("(-1,)", "'<f4'")),
                   kParse + "illegal value for key shape: (-1,)"},
        // element count
        RefuseCase{"CountOverflows64Bits", make_blob(dict_text("(4294967296, 4294967296)")),
                   "overflow computing length from shape"},
        RefuseCase{"CountReaches2To60", make_blob(dict_text("(1152921504606846976,)")),
                   "overflow computing length from shape"},
        RefuseCase{"OverflowBeforeDescr", make_blob(dict_text("(4294967296, 4294967296)", "'<f4'")),
                   "overflow computing length from shape"},
        RefuseCase{"OverflowEvenWithALaterZero",
                   make_blob(dict_text("(4294967296, 4294967296, 0)")),
                   "overflow computing length from shape"},
        // descriptor
        RefuseCase{"NumpyF4", from_hex(kNumpyF4), "incorrect descriptor ('<f4') for this type"},
        RefuseCase{"DescrNative", make_blob(dict_text("()", "'=f8'"), 1, {1}),
                   "incorrect descriptor ('=f8') for this type"},
        RefuseCase{"DescrPipe", make_blob(dict_text("()", "'|f8'"), 1, {1}),
                   "incorrect descriptor ('|f8') for this type"},
        RefuseCase{"DescrBare", make_blob(dict_text("()", "\"f8\""), 1, {1}),
                   "incorrect descriptor ('f8') for this type"},
        RefuseCase{"DescrBytes", make_blob(dict_text("()", "b'<f8'"), 1, {1}),
                   "incorrect descriptor (b'<f8') for this type"},
        RefuseCase{"DescrStructured", make_blob(dict_text("()", "[('x', '<f8')]"), 1, {1}),
                   "incorrect descriptor ([('x', '<f8')]) for this type"},
        RefuseCase{"DescrInt", make_blob(dict_text("()", "8"), 1, {1}),
                   "incorrect descriptor (8) for this type"},
        RefuseCase{"DescrBeforeDataLength", make_blob(dict_text("(1000000,)", "'<f4'")),
                   "incorrect descriptor ('<f4') for this type"},
        // data length
        RefuseCase{"LastByteCut", truncated(make_blob(kValid2, 1, {1, 2}), 1),
                   "reached EOF before reading all data"},
        RefuseCase{"NoData", make_blob(kValid2), "reached EOF before reading all data"},
        RefuseCase{"HugeCountTinyBlob", make_blob(dict_text("(1099511627776,)"), 1, {1}),
                   "reached EOF before reading all data"},
        RefuseCase{"CountJustBelow2To60", make_blob(dict_text("(1152921504606846975,)")),
                   "reached EOF before reading all data"},
        RefuseCase{"OneExtraByte", with_extra(make_blob(kValid2, 1, {1, 2}), 1),
                   "file had 1 extra bytes before EOF"},
        RefuseCase{"NineExtraBytes", with_extra(make_blob(kValid2, 1, {1, 2}), 9),
                   "file had 9 extra bytes before EOF"},
        RefuseCase{"DataForZeroCount", make_blob(dict_text("(3, 0)"), 1, {1}),
                   "file had 8 extra bytes before EOF"},
        // Beyond what the array facility can represent: a zero-count shape whose other axes
        // multiply past the signed 64-bit range.
        RefuseCase{"ZeroCountWithUnrepresentableAxes",
                   make_blob(dict_text("(0, 4294967296, 4294967296)")),
                   "overflow computing length from shape"}),
    [](const auto &case_info) { return case_info.param.name; });

// ---------------------------------------------------------------------------------------------
// The header's literal reader on its own

struct LiteralCase {
    // Python source text for one literal.
    std::string source;
    // What repr of the parsed value must print.
    std::string repr;
};

class PyLiteralAccept : public ::testing::TestWithParam<LiteralCase> {};

// A parse followed by repr must reproduce Python's repr text exactly.
TEST_P(PyLiteralAccept, ParsesAndShowsAsPython) {
    const auto v = pyliteral::parse(GetParam().source);
    ASSERT_TRUE(v.has_value()) << GetParam().source << ": " << v.error().text();
    EXPECT_EQ(pyliteral::repr(*v), GetParam().repr) << GetParam().source;
}

// Expected texts are what Python's repr(ast.literal_eval(source)) prints.
INSTANTIATE_TEST_SUITE_P(
    Literals, PyLiteralAccept,
    ::testing::Values(
        // containers
        LiteralCase{"()", "()"}, LiteralCase{"( 1 , )", "(1,)"}, LiteralCase{"(1)", "1"},
        LiteralCase{"((1, 2),)", "((1, 2),)"}, LiteralCase{"[]", "[]"},
        LiteralCase{"[1, [2,], ]", "[1, [2]]"}, LiteralCase{"{}", "{}"},
        LiteralCase{"{'a': (1,), 'b': [],}", "{'a': (1,), 'b': []}"},
        LiteralCase{"{1: 'a', True: 'b', 1.0: 'c'}", "{1: 'c'}"},
        LiteralCase{"{(1, 'x'): None, (1.0, 'x'): False, 'x': 0}", "{(1, 'x'): False, 'x': 0}"},
        LiteralCase{"{0: 1, -0.0: 2, 0.5: 3}", "{0: 2, 0.5: 3}"},
        // strings
        LiteralCase{"'a' \"b\"", "'ab'"}, LiteralCase{R"("it's")", R"("it's")"},
        LiteralCase{R"('both \' and "')", R"('both \' and "')"},
        LiteralCase{R"('\t\n\r\\\x00\x7f\101\u00e9\U0001F600')",
                    "'\\t\\n\\r\\\\\\x00\\x7fA\xc3\xa9\xf0\x9f\x98\x80'"},
        LiteralCase{R"('\q')", R"('\\q')"}, LiteralCase{R"(r'\n\'')", R"("\\n\\'")"},
        LiteralCase{"'''a\n'b'''", R"("a\n'b")"},
        LiteralCase{"'\xc2\xa0\xe2\x80\x8b\xc3\xa9'", "'\\xa0\\u200b\xc3\xa9'"},
        LiteralCase{R"('\ud800')", R"('\ud800')"},
        LiteralCase{"b'\\x00\\xff a'", R"(b'\x00\xff a')"},
        LiteralCase{"Rb'\\d' B\"\\x41\"", R"(b'\\dA')"}, LiteralCase{"u'x'", "'x'"},
        LiteralCase{"'a\\\nb'", "'ab'"},
        // numbers
        LiteralCase{"0", "0"}, LiteralCase{"000", "0"}, LiteralCase{"-0", "0"},
        LiteralCase{"- 7", "-7"}, LiteralCase{"+7", "7"}, LiteralCase{"1_000", "1000"},
        LiteralCase{"0xFF", "255"}, LiteralCase{"0o_17", "15"}, LiteralCase{"0b101", "5"},
        LiteralCase{"0xffffffffffffffffffffffffffffffff",
                    "340282366920938463463374607431768211455"},
        LiteralCase{"123456789012345678901234567890", "123456789012345678901234567890"},
        LiteralCase{"1.0", "1.0"}, LiteralCase{"1.", "1.0"}, LiteralCase{".5", "0.5"},
        LiteralCase{"0.1", "0.1"}, LiteralCase{"1e16", "1e+16"},
        LiteralCase{"1e15", "1000000000000000.0"}, LiteralCase{"0.0001", "0.0001"},
        LiteralCase{"0.00001", "1e-05"}, LiteralCase{"-0.0", "-0.0"},
        LiteralCase{"1_0.5e-1_0", "1.05e-09"}, LiteralCase{"1e999", "inf"},
        LiteralCase{"-1e999", "-inf"}, LiteralCase{"123456789.125", "123456789.125"},
        LiteralCase{"2.5E300", "2.5e+300"}, LiteralCase{"1e-400", "0.0"},
        // names, whitespace, comments, continuations
        LiteralCase{"True", "True"}, LiteralCase{"None", "None"},
        LiteralCase{"  # lead\n ( 1 , # one\n 2 )  # tail", "(1, 2)"},
        LiteralCase{"(1, \\\n 2)", "(1, 2)"}));

class PyLiteralRefuse : public ::testing::TestWithParam<std::string> {};

TEST_P(PyLiteralRefuse, FailsWithAPositionedMessage) {
    const auto v = pyliteral::parse(GetParam());
    // The message is only built when v holds a value, so *v is valid there.
    ASSERT_FALSE(v.has_value()) << GetParam() << " parsed as " << pyliteral::repr(*v);
    // Every refusal must say where it happened, through " at position " in its text.
    EXPECT_NE(v.error().text().find(" at position "), std::string::npos) << v.error().text();
}

// Each is also refused by Python's ast.literal_eval (sets and complex numbers are Python
// literals, but not ones an NPY header can use).
INSTANTIATE_TEST_SUITE_P(Literals, PyLiteralRefuse,
                         ::testing::Values("", "   ", "(", "(1", "(1,", "(,)", "[,]", "{,}",
                                           "{'a' 1}", "{'a': 1, 2}", "{[1]: 2}", "{(1, [2]): 3}",
                                           "{{}: 1}", "1 2", "'abc", "'a\nb'", "'''abc''", "'\\x4'",
                                           "'\\u12'", "'\\U00110000'", "'\\N{DASH}'", "b'\xc3\xa9'",
                                           "'a' b'b'", "f'x'", "rf'x'", "ub'x'", "01", "0_7", "0x",
                                           "0b2", "1__0", "1_", "1e", "1e+", "--1", "-True", "-'a'",
                                           "nan", "inf", "x", "\xc3\xa9", std::string("(1,\0)", 5),
                                           "1 # comment\n 2", "'\\"));

TEST(PyLiteral, SetsAndComplexNumbersAreRefused) {
    // "set()" is a call, not a literal, so it is refused along with set displays and imaginary
    // numbers.
    for (const char *s : {"{1, 2}", "{1}", "1j", "1.5J", "set()"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(pyliteral::parse(s).has_value());
    }
}

TEST(PyLiteral, NestingIsBoundedWithoutExhaustingTheStack) {
    // kMaxNesting brackets deep still parses, and its repr is one "[" and one "]" per level, 2 *
    // limit characters.
    const std::size_t limit = pyliteral::kMaxNesting;
    const auto at_limit = pyliteral::parse(std::string(limit, '[') + std::string(limit, ']'));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text();
    EXPECT_EQ(pyliteral::repr(*at_limit).size(), 2 * limit);
    // One level past the limit is refused. So are 2^20 unclosed parentheses or braces, which must
    // fail on depth rather than run until the input ends.
    for (const std::string &s : {std::string(limit + 1, '(') + "1" + std::string(limit + 1, ')'),
                                 std::string(1 << 20, '('), std::string(1 << 20, '{')}) {
        const auto v = pyliteral::parse(s);
        ASSERT_FALSE(v.has_value());
        EXPECT_NE(v.error().text().find("too many nested parentheses"), std::string::npos)
            << v.error().text();
    }
}

TEST(PyLiteral, IntegerSizesAreBounded) {
    // kMaxDecimalDigits nines are the longest accepted decimal integer and survive repr unchanged;
    // one more digit is refused.
    const std::string longest(pyliteral::kMaxDecimalDigits, '9');
    const auto ok = pyliteral::parse(longest);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(pyliteral::repr(*ok), longest);
    EXPECT_FALSE(pyliteral::parse(longest + "9").has_value());
    // "0x1" followed by 32 zeros is 16^32 = 2^128, one past the largest 128-bit value.
    EXPECT_FALSE(pyliteral::parse("0x1" + std::string(32, '0')).has_value()) << "beyond 128 bits";

    struct Case {
        const char *source;
        // Empty when the literal is not an integer in the range 0 to 2^64 - 1.
        std::optional<std::uint64_t> value;
    };
    // 2^64 - 1 fits and 2^64 does not. -1 is negative, while -0 is the integer 0. True and 1.0
    // give no value, though Python treats them as equal to 1.
    for (const Case c : {Case{"18446744073709551615", 18446744073709551615u},
                         Case{"18446744073709551616", std::nullopt}, Case{"-1", std::nullopt},
                         Case{"-0", 0}, Case{"True", std::nullopt}, Case{"1.0", std::nullopt}}) {
        SCOPED_TRACE(c.source);
        // Each source here parses, so dereferencing the result before as_u64 is valid.
        EXPECT_EQ(pyliteral::parse(c.source)->as_u64(), c.value);
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile blobs: a short seeded mutation run (tests/fuzz holds the long, coverage-guided one)

TEST(NpyHostile, MutatedBlobsGiveAnArrayOrAKnownRefusal) {
    // The last seed already has a count that overflows, so mutations also start close to the
    // refusal paths.
    const std::vector<Bytes> seeds = {
        *to_npy_bytes(NDArray::from_row_major({2, 2, 1}, {1, 2, 3, 4})),
        *to_npy_bytes(NDArray(NDArray::Shape{})),
        from_hex(kNumpyC2x3),
        from_hex(kNumpyBigEndian3),
        from_hex(kNumpyFortran2x3),
        from_hex(kNumpyV3),
        make_blob("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296)}"),
    };
    // Every refusal text must begin with one of these prefixes.
    const std::string_view known[] = {"I/O error: ",
                                      "error parsing header: ",
                                      "overflow computing length from shape",
                                      "incorrect descriptor (",
                                      "reached EOF before reading all data",
                                      "file had "};
    // Tokens chosen to produce syntax-level changes: brackets, quotes, a comment sign, a
    // backslash, a big-endian descriptor, and the boundary counts 2^60 and 2^64.
    const std::string tokens[] = {"(",
                                  ")",
                                  ",",
                                  "'",
                                  "\"",
                                  "\n",
                                  "0",
                                  "9",
                                  "-",
                                  "1152921504606846976",
                                  "18446744073709551616",
                                  "'>f8'",
                                  "True",
                                  "[",
                                  "{",
                                  "}",
                                  "#",
                                  "\\"};
    // A fixed seed makes the run, and any failure, reproducible.
    std::mt19937_64 rng(7);
    std::size_t accepted = 0;
    for (int i = 0; i < 40000; ++i) {
        Bytes b = seeds[rng() % seeds.size()];
        // Applies one to four mutations. Stopping on an empty blob avoids rng() % b.size() with a
        // zero divisor after a truncation to nothing.
        for (int m = 1 + static_cast<int>(rng() % 4); m > 0 && !b.empty(); --m) {
            const std::size_t at = rng() % b.size();
            switch (rng() % 5) {
            case 0:
                // Flips one random bit of the chosen byte.
                b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                b[at] = static_cast<std::uint8_t>(rng());
                break;
            case 2:
                // Deletes one byte, which shifts everything after it, including the data.
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 3:
                // Keeps only the bytes before at; when at is 0 this empties the blob and ends the
                // mutations.
                b.resize(at);
                break;
            default: {
                const std::string &t = tokens[rng() % std::size(tokens)];
                // Inserts a whole token at the chosen position, before the byte there.
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
            }
            }
        }
        const auto a = from_npy_bytes(b);
        // Any accepted array must survive writing and reading again with the same bits.
        if (a) {
            ++accepted;
            EXPECT_EQ(bits_of(from_npy_bytes(*to_npy_bytes(*a))->to_row_major()),
                      bits_of(a->to_row_major()));
            continue;
        }
        bool ok = false;
        // The text is accepted if it starts with any known prefix.
        for (std::string_view k : known) ok = ok || a.error().text().starts_with(k);
        ASSERT_TRUE(ok) << "unexpected text: " << a.error().text();
    }
    // At least one mutated blob must be accepted, so the round-trip branch above is actually
    // exercised.
    EXPECT_GT(accepted, 0u);
}
