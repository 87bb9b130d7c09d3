// The memory part of the cache: canonical bases read or stored, and R- and X-symbols computed from
// them, under one byte budget, served again while the file is in the committed state (the
// freshness token) they belong to. It knows neither SQLite nor files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "builders/cache/freshness/freshness.hpp"
#include "core/cgspec.hpp"
#include "core/memory_budget.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

/// Whether a kept basis holds +0.0 at every element outside its magnetic sectors. Found out at
/// its first copy and shared by every holder of the entry, since the buffer is never written.
enum class SectorZeros : std::uint8_t { Unknown, Yes, No };

/// A stored basis as read: the array, read-only since it may share its buffer with the
/// memory part, and while it is kept there, the verdict on its off-sector elements (null
/// when it is not kept: then nobody else sees this buffer).
struct StoredBasis {
    NDArray basis;
    std::shared_ptr<std::atomic<SectorZeros>> sector_zeros;
};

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

} // namespace zelqua

namespace zelqua::cache_detail {

/// What the layers hold now.
struct LayerStats {
    std::size_t basis_entries = 0, basis_bytes = 0, symbol_entries = 0, symbol_bytes = 0;
};

/// Bases and symbols kept for the current connection, least recently used evicted first.
///
/// Invariant: when `known_`, every entry holds what the committed state of the database file
/// at version `version_` (with this process's own stores since) gives: a basis is the row of its
/// key (and passed its shape check), a symbol is what computing it from the rows of that state
/// gives.
///
/// A symbol is computed outside the lock from bases read one by one, so it is admitted only
/// with the epoch read before its first basis. Every change of a known state moves the epoch on,
/// as does every read or store at a state that is not known (taint), and clear_memory; only the
/// first state learnt after none was known does not. So an unchanged epoch means that every
/// basis a symbol used was read in the state the layer holds now, or built and stored since.
///
/// Every member keeps the layer consistent when an allocation fails: the layer is only an
/// accelerator, so what cannot be kept is simply not kept.
class MemoryLayer {
  public:
    struct Counts {
        std::uint64_t basis_hits = 0, basis_misses = 0, symbol_hits = 0, symbol_misses = 0;
    };

    /// Whether the entries may be served for a file at version `now`.
    bool valid_at(const std::optional<CacheVersion> &now) const noexcept {
        return now && known_ && *now == version_;
    }

    /// The kept basis for the key (marked most recently used), or null.
    const StoredBasis *find_basis(std::string_view key) noexcept;
    /// The kept symbol for the key (marked most recently used), or null.
    const RememberedSymbol *find_symbol(std::string_view key) noexcept;

    /// A checked row read under the read lock of version `read_at`; the basis as it is
    /// to be served (with its sector verdict when kept).
    StoredBasis admit_read(std::string_view key, NDArray basis,
                           const std::optional<CacheVersion> &read_at) noexcept;

    /// Our own commit replaced the row of `key` with `basis`; `before` is the version read
    /// inside the write transaction. Our own commits leave the version as it is, so the file is
    /// still at `before` and differs from that state by this row alone. With `keep`, `basis` is
    /// served from now on: its verdict, or null when it was not kept.
    std::shared_ptr<std::atomic<SectorZeros>>
    note_store(std::string_view key, const NDArray &basis, bool keep,
               const std::optional<CacheVersion> &before) noexcept;

    /// A symbol computed from bases read since `epoch`; kept only if the epoch is current.
    void remember(std::string_view key, const NDArray &array, const CGSpec &spec,
                  std::uint64_t epoch) noexcept;
    std::uint64_t epoch() const noexcept { return epoch_; }

    /// Drops every entry and the state: nothing is served until a read or store under lock
    /// says otherwise.
    void forget() noexcept;
    /// forget(), after a read or store at a state that is not known: no symbol computed from
    /// bases obtained before is admitted.
    void taint() noexcept;
    /// Drops every entry, keeping the state; no symbol computed before is admitted.
    void clear() noexcept;

    /// Follows the budget variable; a smaller budget evicts down to it at once. Throws only
    /// std::bad_alloc, leaving the layer as it was.
    void follow_budget();
    void set_capacity(std::size_t bytes) noexcept;
    std::size_t capacity() const noexcept { return capacity_; }
    LayerStats stats() const noexcept;

    Counts counts;

  private:
    enum class Kind : std::uint8_t { Basis, Symbol };
    struct Entry {
        std::string key;
        Kind kind;
        StoredBasis basis;                      ///< a basis; never written
        std::optional<RememberedSymbol> symbol; ///< a symbol; never written
        std::size_t bytes;
    };
    using Iterator = std::list<Entry>::iterator;
    using Index = std::unordered_map<std::string_view, Iterator>; ///< views of the entries' keys

    std::list<Entry> lru_; ///< most recently used first
    Index bases_, symbols_;
    std::size_t bytes_ = 0, symbol_bytes_ = 0;
    std::size_t capacity_ = kDefaultMemoryLimit;
    bool known_ = false;
    CacheVersion version_;
    std::uint64_t epoch_ = 0;

    Index &index(Kind kind) noexcept { return kind == Kind::Basis ? bases_ : symbols_; }
    /// Keeps a basis; its verdict, or null when it was not kept.
    std::shared_ptr<std::atomic<SectorZeros>> keep_basis(std::string_view key,
                                                         const NDArray &basis) noexcept;
    /// Drops every entry; a known state goes too unless `keep_state`.
    void drop(bool keep_state) noexcept;
    void erase(Iterator it) noexcept;
    void evict_to(std::size_t limit) noexcept;
    /// Tells the budget's account what the layers hold now.
    void report_bytes() const noexcept;
    /// Inserts (replacing the entry of the same key); false when it was not kept.
    bool insert(Entry entry) noexcept;
};

/// The memory part's process-wide state, made afresh in a forked child (the parent's is left as
/// it was, never freed). `mutex` guards all of `layer`: its entries, the state they belong to,
/// the epoch, the budget it follows and its figures. A leaf: held for one lookup, admission,
/// clearing or report, during which nothing else is waited for (but the buffer pool's mutex,
/// taken when a dropped entry frees its array); taken plainly, since no holder ever waits for the
/// interpreter lock.
struct MemoryState {
    std::mutex mutex;
    MemoryLayer layer;
};

/// This process's memory state.
MemoryState &memory_state();

} // namespace zelqua::cache_detail
