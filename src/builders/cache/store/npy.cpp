// NPY writer (always '<f8', C order, version 1.0 or 2.0) and a reader that treats every blob as
// hostile: nothing is allocated for the elements before their bytes are known to be present.
#include "builders/cache/store/npy.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "builders/cache/store/pyliteral.hpp"
#include "builders/cache/store/utf8.hpp"
#include "error/cancel.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

constexpr std::uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
/// Keeps 8 x count inside the signed 64-bit range.
constexpr std::uint64_t kCountLimit = std::uint64_t{1} << 60;
/// Elements copied between two looks at the cancellation hook: about a tenth of a millisecond
/// of copying, so that a blob of hundreds of megabytes can be interrupted.
constexpr std::size_t kCopyChunk = std::size_t{1} << 15;

std::unexpected<ZelquaError> refuse(std::string text) {
    return fail(ZelquaError::cache_error(std::move(text)));
}
std::unexpected<ZelquaError> header_error(std::string_view inner) {
    return refuse(str_cat("error parsing header: ", inner));
}
std::unexpected<ZelquaError> premature_end() { return refuse("I/O error: unexpected end of data"); }
std::unexpected<ZelquaError> overflow() { return refuse("overflow computing length from shape"); }

/// memcpy of `count` elements in chunks, polling for cancellation between them.
void copy_elements(void *dst, const void *src, std::size_t count) {
    auto *to = static_cast<unsigned char *>(dst);
    const auto *from = static_cast<const unsigned char *>(src);
    while (count != 0) {
        const std::size_t n = std::min(count, kCopyChunk);
        std::memcpy(to, from, 8 * n);
        to += 8 * n;
        from += 8 * n;
        count -= n;
        poll_cancel(static_cast<std::int64_t>(n));
    }
}

std::uint64_t read_le(const std::uint8_t *p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

/// The three header entries, once checked.
struct Header {
    const pyliteral::Value *descr = nullptr;
    bool fortran_order = false;
    NDArray::Shape shape;
};

Result<Header> check_dict(const pyliteral::Value &dict) {
    using pyliteral::Kind;
    if (dict.kind != Kind::Dict)
        return header_error(str_cat("metadata is not a dict: ", pyliteral::repr(dict)));
    const pyliteral::Value *descr = nullptr, *fortran = nullptr, *shape = nullptr;
    // Source order, so a repeated key ends up with its later value.
    for (std::size_t i = 0; i + 1 < dict.items.size(); i += 2) {
        const pyliteral::Value &key = dict.items[i];
        const pyliteral::Value *value = &dict.items[i + 1];
        if (key.is_str("descr"))
            descr = value;
        else if (key.is_str("fortran_order"))
            fortran = value;
        else if (key.is_str("shape"))
            shape = value;
        else
            return header_error(str_cat("unknown key: ", pyliteral::repr(key)));
    }
    if (!descr) return header_error("missing key: descr");
    if (!fortran) return header_error("missing key: fortran_order");
    if (!shape) return header_error("missing key: shape");

    Header h;
    h.descr = descr;
    if (fortran->kind != Kind::Bool)
        return header_error(
            str_cat("illegal value for key fortran_order: ", pyliteral::repr(*fortran)));
    h.fortran_order = fortran->flag;

    bool shape_ok = shape->kind == Kind::Tuple;
    if (shape_ok) {
        h.shape.reserve(shape->items.size());
        for (const pyliteral::Value &entry : shape->items) {
            const auto n = entry.as_u64();
            if (!n || *n > std::numeric_limits<std::size_t>::max()) {
                shape_ok = false;
                break;
            }
            h.shape.push_back(static_cast<std::size_t>(*n));
        }
    }
    if (!shape_ok)
        return header_error(str_cat("illegal value for key shape: ", pyliteral::repr(*shape)));
    return h;
}

} // namespace

Result<std::vector<std::uint8_t>> to_npy_bytes(const NDArray &array) {
    std::vector<std::uint8_t> out;
    ZQ_TRY(write_npy_bytes(array, out));
    return out;
}

Status write_npy_bytes(const NDArray &array, std::vector<std::uint8_t> &out) {
    std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (";
    dict += join(array.shape(), ", ", [](std::size_t d) { return std::to_string(d); });
    if (array.rank() == 1) dict += ",";
    dict += ")}";

    // Pad with 1 to 64 spaces so that prefix + header is a multiple of 64 (never 0 spaces).
    const auto header_len = [&](std::size_t prefix) {
        const std::size_t t = dict.size();
        const std::size_t pad = 64 - ((prefix + t + 1) % 64);
        return t + pad + 1;
    };
    std::uint8_t major = 1;
    std::size_t prefix = 10;
    std::size_t h = header_len(prefix);
    if (h > 0xFFFF) {
        major = 2;
        prefix = 12;
        h = header_len(prefix);
        if (h > 0xFFFFFFFFu) return refuse("error formatting header: the header is too long");
    }

    // Magic, version, header length (2 or 4 little-endian bytes), dictionary text, padding and
    // line feed, then the data. The buffer is reused: only its capacity carries over.
    out.clear();
    out.reserve(prefix + h + 8 * array.size());
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    out.push_back(major);
    out.push_back(0);
    for (std::size_t i = 0; i < prefix - 8; ++i)
        out.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
    out.insert(out.end(), dict.begin(), dict.end());
    out.insert(out.end(), h - dict.size() - 1, static_cast<std::uint8_t>(' '));
    out.push_back(static_cast<std::uint8_t>('\n'));

    // Logical row-major order whatever the strides, little-endian whatever the host. The data
    // is appended in chunks with a poll after each: growing the buffer by the whole blob at
    // once would first zero hundreds of megabytes, a pass that could not be interrupted.
    if (array.is_c_contiguous() && std::endian::native == std::endian::little) {
        const auto *src = reinterpret_cast<const std::uint8_t *>(array.data());
        for (std::size_t done = 0; done < array.size();) {
            const std::size_t n = std::min(array.size() - done, kCopyChunk);
            out.insert(out.end(), src + 8 * done, src + 8 * (done + n));
            done += n;
            poll_cancel(static_cast<std::int64_t>(n));
        }
        return {};
    }
    for (std::size_t done = 0; done < array.size();) {
        const std::size_t n = std::min(array.size() - done, kCopyChunk);
        out.resize(out.size() + 8 * n);
        done += n;
        poll_cancel(static_cast<std::int64_t>(n));
    }
    std::uint8_t *dst = out.data() + prefix + h;
    const double *base = array.buffer().get();
    array.for_each_offset([&](std::ptrdiff_t off) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(base[off]);
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
        std::memcpy(dst, &bits, 8);
        dst += 8;
        poll_cancel();
    });
    return {};
}

Result<NDArray> from_npy_bytes(std::span<const std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    if (size < 6) return premature_end();
    if (std::memcmp(bytes.data(), kMagic, 6) != 0)
        return header_error("start does not match magic string");
    if (size < 8) return premature_end();
    const std::uint8_t major = bytes[6], minor = bytes[7];
    if (minor != 0 || major < 1 || major > 3)
        return header_error(str_cat("unknown version number: ", static_cast<unsigned>(major), ".",
                                    static_cast<unsigned>(minor)));
    const std::size_t len_size = major == 1 ? 2 : 4;
    if (size < 8 + len_size) return premature_end();
    const std::uint64_t h = read_le(bytes.data() + 8, len_size);
    std::size_t pos = 8 + len_size;
    if (size - pos < h) return premature_end();

    const std::string_view raw(reinterpret_cast<const char *>(bytes.data() + pos),
                               static_cast<std::size_t>(h));
    pos += static_cast<std::size_t>(h);
    if (raw.empty() || raw.back() != '\n') return header_error("newline missing at end of header");
    const std::string_view text = raw.substr(0, raw.size() - 1);
    if (major < 3) {
        for (const char c : text)
            if (static_cast<unsigned char>(c) >= 0x80)
                return header_error(
                    "non-ascii in array format string; this is not supported in .npy "
                    "format versions 1.0 and 2.0");
    } else if (auto fault = utf8::validate(text)) {
        return header_error(str_cat("error parsing array format string as UTF-8: ", *fault));
    }

    if (text.size() > kMaxNpyHeaderBytes)
        return header_error(str_cat("error parsing metadata dict: header of ", text.size(),
                                    " bytes is longer than the ", kMaxNpyHeaderBytes, " accepted"));
    auto literal = pyliteral::parse(text);
    if (!literal)
        return header_error(str_cat("error parsing metadata dict: ", literal.error().text()));
    auto header = check_dict(*literal);
    if (!header) return fail(std::move(header).error());

    std::uint64_t count = 1;
    for (const std::size_t d : header->shape)
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count)) return overflow();
    if (count >= kCountLimit) return overflow();

    const pyliteral::Value &descr = *header->descr;
    const bool big_endian = descr.is_str(">f8");
    if (!big_endian && !descr.is_str("<f8"))
        return refuse(str_cat("incorrect descriptor (", pyliteral::repr(descr), ") for this type"));

    const std::uint64_t need = 8 * count;
    const std::uint64_t have = size - pos;
    if (have < need) return refuse("reached EOF before reading all data");
    if (have > need) return refuse(str_cat("file had ", have - need, " extra bytes before EOF"));

    // Column-major data of shape s is row-major data of reversed s; reversing the axes back and
    // copying gives the row-major array.
    const NDArray::Shape &shape = header->shape;
    const bool column_major = header->fortran_order && shape.size() >= 2;
    // The array facility refuses shapes beyond its element cap, or whose strides would not be
    // representable when a zero-length axis makes the count 0. Both are beyond any real basis;
    // they are refused as shapes too large to hold.
    std::optional<NDArray> holder;
    try {
        // Every element is written below, so the buffer is not zero-filled first.
        holder.emplace(NDArray::uninitialized(
            column_major ? NDArray::Shape(shape.rbegin(), shape.rend()) : shape));
    } catch (const ArrayTooLarge &) {
        return overflow();
    }
    NDArray &stored = *holder;
    const std::uint8_t *data = bytes.data() + pos;
    double *dst = stored.data();
    if (!big_endian && std::endian::native == std::endian::little) {
        copy_elements(dst, data, static_cast<std::size_t>(count));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t bits = read_le(data + 8 * i, 8);
            if (big_endian) bits = __builtin_bswap64(bits);
            dst[i] = std::bit_cast<double>(bits);
            poll_cancel();
        }
    }
    if (!column_major) return std::move(stored);
    std::vector<std::size_t> order(shape.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
    const NDArray view = stored.permuted(order);
    NDArray out = NDArray::uninitialized(shape); // every element is written below
    double *to = out.data();
    const double *base = view.buffer().get();
    view.for_each_offset([&](std::ptrdiff_t off) {
        *to++ = base[off];
        poll_cancel();
    });
    return out;
}

} // namespace zelqua
