// What the process keeps in memory over the cache database: the kept bases and the remembered
// R- and X-symbols, under one byte budget, and what they report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cgspec.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

/// A snapshot of the cache's figures for this process. Counts run from the start of the process.
struct CacheInfo {
    std::string path;               ///< the database path of this moment
    std::size_t memory_used = 0;    ///< bytes held by the layers and the memos
    std::size_t memory_limit = 0;   ///< their one budget
    std::size_t memo_bytes = 0;     ///< the part of memory_used held by the two memos
    std::size_t cg_entries = 0;     ///< Clebsch-Gordan coefficients memoised
    std::size_t wigner_entries = 0; ///< Wigner symbols memoised
    std::size_t basis_entries = 0;  ///< bases kept
    std::size_t symbol_entries = 0;
    std::uint64_t basis_hits = 0;   ///< bases served from memory
    std::uint64_t basis_misses = 0; ///< bases looked up in the database
    std::uint64_t symbol_hits = 0;  ///< R- and X-symbols served from memory
    std::uint64_t symbol_misses = 0;
    std::uint64_t rows_stored = 0;    ///< rows this process committed
    std::uint64_t stores_skipped = 0; ///< stores given up because the database stayed locked
    std::uint64_t reads_skipped = 0;  ///< reads given up because the database stayed locked
};

CacheInfo cache_info();

/// Empties the layers and the memos; the database is not touched.
void clear_memory();

/// The key of a remembered symbol: its kind, then every input in order, in full (an edge is its
/// doubled spin and its direction).
class SymbolKey {
  public:
    explicit SymbolKey(char kind) {
        bytes_.reserve(128); // one allocation for the keys of up to a dozen edges
        bytes_.push_back(kind);
    }
    SymbolKey &add(const CGSpec &spec) {
        put(spec.num_external());
        for (const Edge &e : spec.edges()) {
            put(static_cast<std::uint32_t>(e.j.twice()));
            bytes_.push_back(e.dir == Direction::Incoming ? 'i' : 'o');
        }
        return *this;
    }
    SymbolKey &add(const std::vector<std::uint64_t> &indices) {
        put(indices.size());
        for (const std::uint64_t i : indices) put(i);
        return *this;
    }
    std::string_view view() const noexcept { return bytes_; }

  private:
    std::string bytes_;
    template <class T> void put(T v) {
        char out[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
        bytes_.append(out, sizeof out);
    }
};

/// An R- or X-symbol as computed: the array (never written while remembered) and the CGSpec it
/// comes with.
struct RememberedSymbol {
    NDArray array;
    CGSpec spec;
};

/// A lookup of a symbol by the bytes of its full inputs: the symbol, when one is remembered for
/// the database file as it is now, and the epoch to pass to remember_symbol otherwise. Never
/// opens the database and never fails: without an open connection for the path of this moment
/// nothing is remembered.
struct SymbolRecall {
    std::optional<RememberedSymbol> hit;
    std::uint64_t epoch = 0;
};
SymbolRecall recall_symbol(std::string_view key);

/// Counts a recall that found nothing as a miss. Called once the inputs passed their checks: a
/// lookup comes before them, so that a hit needs none, but a refused request is no miss.
void count_symbol_miss();

/// Remembers a symbol computed from canonical bases obtained after a recall that returned
/// `epoch`. It is kept only when nothing that the layers held was dropped since (a change of
/// the file, of its path, a read at an unknown state), so it is exactly what computing it again
/// from the database now gives.
void remember_symbol(std::string_view key, const NDArray &array, const CGSpec &spec,
                     std::uint64_t epoch);

} // namespace zelqua
