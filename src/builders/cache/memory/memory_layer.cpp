// The in-memory layers over the cache connection: one LRU of kept bases and symbols, bounded in
// bytes.
#include "builders/cache/memory/memory_layer.hpp"

#include <iterator>
#include <new>
#include <utility>

#include "error/process_state.hpp"

namespace zelqua::cache_detail {
namespace {

/// Bookkeeping counted per entry besides its elements and key.
constexpr std::size_t kEntryOverhead = 256;

// An estimate of the spec's size: fixed object sizes plus one Edge per edge and one Spin per
// config element.
std::size_t spec_bytes(const CGSpec &spec) noexcept {
    std::size_t bytes = sizeof(CGSpec) + spec.edges().size() * sizeof(Edge);
    for (const OMConfig &config : spec.om_configs())
        bytes += sizeof(OMConfig) + config.size() * sizeof(Spin);
    return bytes;
}

} // namespace

// splice only relinks the node, so the iterators stored in both indexes stay valid. The returned
// pointer lives until the entry is erased.
const StoredBasis *MemoryLayer::find_basis(std::string_view key) noexcept {
    const auto it = bases_.find(key);
    if (it == bases_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->basis;
}

const RememberedSymbol *MemoryLayer::find_symbol(std::string_view key) noexcept {
    const auto it = symbols_.find(key);
    if (it == symbols_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &*it->second->symbol;
}

StoredBasis MemoryLayer::admit_read(std::string_view key, NDArray basis,
                                    const std::optional<CacheVersion> &read_at) noexcept {
    // Without a version nothing can be tied to a state: the layer is tainted and the basis is
    // returned unkept, with a null verdict.
    if (!read_at) {
        taint();
        return {std::move(basis), nullptr};
    }
    // Entries from another version are dropped and read_at is adopted. drop moves the epoch on
    // only if a state was known, so learning the first state does not.
    if (!valid_at(read_at)) {
        drop(false);
        known_ = true;
        version_ = *read_at;
    }
    auto verdict = keep_basis(key, basis);
    return {std::move(basis), std::move(verdict)};
}

std::shared_ptr<std::atomic<SectorZeros>>
MemoryLayer::note_store(std::string_view key, const NDArray &basis, bool keep,
                        const std::optional<CacheVersion> &before) noexcept {
    // The old row is removed before any other step, so the replaced basis is never served again,
    // even when the store ends in taint or is not kept.
    if (const auto it = bases_.find(key); it != bases_.end()) erase(it->second);
    if (!before) {
        taint();
        return nullptr;
    }
    if (!valid_at(before)) {
        drop(false);
        known_ = true;
    }
    version_ = *before;
    if (!keep) return nullptr;
    return keep_basis(key, basis);
}

std::shared_ptr<std::atomic<SectorZeros>> MemoryLayer::keep_basis(std::string_view key,
                                                                  const NDArray &basis) noexcept {
    // For example, 1000 elements and a 20-byte key give 8000 + 20 + 256 = 8276 bytes.
    const std::size_t bytes = sizeof(double) * basis.size() + key.size() + kEntryOverhead;
    // Checking here avoids allocating a verdict for an entry that insert would refuse anyway.
    if (bytes > capacity_) return nullptr;
    try {
        auto verdict = std::make_shared<std::atomic<SectorZeros>>(SectorZeros::Unknown);
        if (insert(Entry{std::string(key), Kind::Basis, StoredBasis{basis, verdict}, std::nullopt,
                         bytes}))
            return verdict;
    } catch (const std::bad_alloc &) {
    }
    return nullptr;
}

void MemoryLayer::remember(std::string_view key, const NDArray &array, const CGSpec &spec,
                           std::uint64_t epoch) noexcept {
    // A moved epoch means some basis may come from another state; with no known state there is
    // nothing to tie the symbol to.
    if (epoch != epoch_ || !known_) return;
    const std::size_t bytes =
        sizeof(double) * array.size() + key.size() + spec_bytes(spec) + kEntryOverhead;
    if (bytes > capacity_) return;
    try {
        insert(Entry{std::string(key), Kind::Symbol, {}, RememberedSymbol{array, spec}, bytes});
    } catch (const std::bad_alloc &) {
    }
}

void MemoryLayer::forget() noexcept {
    drop(false);
    known_ = false;
}

void MemoryLayer::taint() noexcept {
    forget();
    ++epoch_;
}

void MemoryLayer::clear() noexcept {
    drop(true);
    ++epoch_;
}

void MemoryLayer::follow_budget() {
    MemoryAccount &account = memory_account();
    account.refresh();
    // The memos of the numerics draw on the same budget: the layers get what they leave.
    set_capacity(account.room_for(MemoryHolder::Layers));
}

void MemoryLayer::report_bytes() const noexcept {
    try {
        memory_account().set_used(MemoryHolder::Layers, bytes_);
    } catch (const std::bad_alloc &) {
        // No account could be made: nothing else is accounted either.
    }
}

void MemoryLayer::set_capacity(std::size_t bytes) noexcept {
    capacity_ = bytes;
    evict_to(capacity_);
}

LayerStats MemoryLayer::stats() const noexcept {
    // Basis bytes are not tracked separately; they are the total minus the symbol bytes.
    return {bases_.size(), bytes_ - symbol_bytes_, symbols_.size(), symbol_bytes_};
}

void MemoryLayer::drop(bool keep_state) noexcept {
    // Symbols computed in the dropped state must not be admitted later.
    if (known_ && !keep_state) ++epoch_;
    bases_.clear();
    symbols_.clear();
    lru_.clear();
    bytes_ = 0;
    symbol_bytes_ = 0;
    report_bytes();
}

void MemoryLayer::erase(Iterator it) noexcept {
    // The index keys are views into it->key, so the index entry goes before the list node that
    // owns the string.
    index(it->kind).erase(std::string_view(it->key));
    bytes_ -= it->bytes;
    if (it->kind == Kind::Symbol) symbol_bytes_ -= it->bytes;
    lru_.erase(it);
    report_bytes();
}

void MemoryLayer::evict_to(std::size_t limit) noexcept {
    while (bytes_ > limit && !lru_.empty()) erase(std::prev(lru_.end()));
}

bool MemoryLayer::insert(Entry entry) noexcept {
    Index &idx = index(entry.kind);
    // Removing the same-key entry first keeps bytes_ from counting it twice and leaves no view
    // pointing to a replaced key.
    if (const auto it = idx.find(entry.key); it != idx.end()) erase(it->second);
    const std::size_t bytes = entry.bytes;
    if (bytes > capacity_) return false; // never kept, and nothing else is evicted for it
    // This cannot underflow because bytes <= capacity_ was checked above. With capacity 1000 and
    // bytes 300, entries are evicted until at most 700 remain.
    evict_to(capacity_ - bytes);
    const Kind kind = entry.kind;
    try {
        lru_.push_front(std::move(entry));
    } catch (const std::bad_alloc &) {
        return false;
    }
    try {
        // The view points into the list node's string, which never moves. If emplace fails, the
        // node is popped so the list and index still match.
        idx.emplace(std::string_view(lru_.front().key), lru_.begin());
    } catch (const std::bad_alloc &) {
        lru_.pop_front();
        return false;
    }
    // The totals are updated only once both the list and the index hold the entry.
    bytes_ += bytes;
    if (kind == Kind::Symbol) symbol_bytes_ += bytes;
    report_bytes();
    return true;
}

namespace {

/// Never destroyed; a forked child makes its own.
PerProcess<MemoryState> memory;

} // namespace

MemoryState &memory_state() { return memory.get(); }

} // namespace zelqua::cache_detail
