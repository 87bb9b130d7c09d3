// The in-memory layers over the cache connection, under one byte budget: canonical bases read or
// stored through it, and R- and X-symbols computed from them, served again while the file is in
// the committed state they belong to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "builders/cache/cache.hpp"
#include "builders/cache/memory.hpp"
#include "core/cgspec.hpp"
#include "core/memory_budget.hpp"
#include "primitives/ndarray/ndarray.hpp"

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

} // namespace zelqua::cache_detail
