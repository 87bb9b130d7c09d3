// Timings of NPY encoding and decoding, cache stores and queries, and of refusing hostile
// blobs. Driven by benchmarks/bench_npy_cache.py; prints one tab-separated row per case.
//
//   npy_cache_timing <cache directory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/cache_reads.hpp"
#include "builders/cache/cache.hpp"
#include "builders/cache/store/npy.hpp"

using namespace zelqua;

namespace {

// The do-while calls f at least once, so a single call longer than budget is timed alone.
// Otherwise calls repeat until budget seconds have passed, and the mean per call is returned.
template <class F> double seconds_per_call(F &&f, double budget = 0.5) {
    using clock = std::chrono::steady_clock;
    std::size_t calls = 0;
    const auto start = clock::now();
    double elapsed = 0;
    do {
        f();
        ++calls;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < budget);
    return elapsed / static_cast<double>(calls);
}

std::vector<std::uint8_t> framed(const std::string &header, std::size_t data_bytes) {
    // The magic bytes are followed by format version 2.0, whose header length is a four-byte
    // little-endian count.
    std::vector<std::uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0};
    // h counts the newline appended after the header text. No padding is added, and data_bytes
    // zero bytes follow.
    const std::size_t h = header.size() + 1;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((h >> (8 * i)) & 0xFF));
    out.insert(out.end(), header.begin(), header.end());
    out.push_back('\n');
    out.insert(out.end(), data_bytes, 0);
    return out;
}

void row(const char *what, const std::string &detail, double seconds, std::size_t bytes) {
    // MB/s is bytes / seconds / 1e6; for example, 1e6 bytes in 1e-3 s gives 1000. Rows with zero
    // bytes print 0.
    std::printf("%s\t%s\t%.2f\t%.0f\n", what, detail.c_str(), seconds * 1e6,
                bytes ? static_cast<double>(bytes) / seconds / 1e6 : 0.0);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <cache directory>\n", argv[0]);
        return 2;
    }
    // Set before any cache call, so every store and query uses the given directory.
    setenv("ZELQUA_CACHE_PATH", argv[1], 1);
    std::printf("case\tdetail\tmicroseconds\tMB/s\n");

    // These shapes hold 12, 3^6 * 7 = 5103 and 5^8 * 3 = 1171875 elements.
    const std::vector<NDArray::Shape> shapes = {
        {2, 2, 3, 1}, {3, 3, 3, 3, 3, 3, 7}, {5, 5, 5, 5, 5, 5, 5, 5, 3}};
    int key = 0;
    for (const auto &shape : shapes) {
        std::vector<double> values(NDArray::element_count(shape).value());
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = 1.0 / static_cast<double>(i + 1);
        const NDArray a = NDArray::from_row_major(shape, values);
        const auto blob = *to_npy_bytes(a);
        const std::string detail = std::to_string(a.size()) + " elements";
        row("to_npy_bytes", detail, seconds_per_call([&] { (void)to_npy_bytes(a); }), blob.size());
        row("from_npy_bytes", detail, seconds_per_call([&] { (void)from_npy_bytes(blob); }),
            blob.size());
        // The braced list is evaluated left to right, so both spins take the incremented key:
        // (1,1), then (2,2), then (3,3), one cache entry per shape.
        const std::vector<Spin> spins = {Spin::unchecked(++key), Spin::unchecked(key)};
        row("store (autocommit)", detail,
            seconds_per_call(
                [&] {
                    // Aborting keeps a failed store from being reported as a timing.
                    if (!store_canonical_basis(spins, a)) std::abort();
                },
                1.0),
            blob.size());
        row("query (hit)", detail, seconds_per_call([&] {
                if (!query_canonical_basis(spins)) std::abort();
            }),
            blob.size());
    }
    // 999 matches none of the keys stored above, so every query misses.
    const std::vector<Spin> absent = {Spin::unchecked(999), Spin::unchecked(999)};
    row("query (miss)", "", seconds_per_call([&] { (void)query_canonical_basis(absent); }), 0);

    // The header declares 2^40 doubles but only 8 data bytes follow. The row times how long
    // decoding takes to reject it.
    const auto huge_count =
        framed("{'descr': '<f8', 'fortran_order': False, 'shape': (1099511627776,)}", 8);
    row("refuse", "count 2^40, 8 data bytes",
        seconds_per_call([&] { (void)from_npy_bytes(huge_count); }), 0);
    const auto deep = framed(std::string(100000, '['), 0);
    row("refuse", "100000 nested brackets", seconds_per_call([&] { (void)from_npy_bytes(deep); }),
        0);
    std::string wide = "{'descr': '<f8', 'fortran_order': False, 'shape': (";
    while (wide.size() < kMaxNpyHeaderBytes - 4) wide += "1,";
    wide += ")}";
    const auto wide_blob = framed(wide, 8);
    row("accept", "header at the 1 MiB cap, rank " + std::to_string((wide.size() - 54) / 2),
        seconds_per_call([&] { (void)from_npy_bytes(wide_blob); }), wide_blob.size());
    // Eight more spaces put the header 7 or 8 bytes past the cap.
    const auto too_wide = framed(wide + std::string(8, ' '), 8);
    row("refuse", "header over the cap", seconds_per_call([&] { (void)from_npy_bytes(too_wide); }),
        0);
    return 0;
}
