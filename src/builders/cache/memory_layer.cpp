// The in-memory layers over the cache connection: one LRU of kept bases and symbols, bounded in
// bytes.
#include "builders/cache/memory_layer.hpp"

#include <malloc.h>

#include <iterator>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "builders/cache/connection.hpp"
#include "builders/cache/file_version.hpp"
#include "builders/cache/paths.hpp"
#include "error/blocking.hpp"
#include "primitives/cg/cg.hpp"
#include "primitives/wigner/wigner.hpp"

namespace zelqua::cache_detail {
namespace {

/// Bookkeeping counted per entry besides its elements and key.
constexpr std::size_t kEntryOverhead = 256;

std::size_t spec_bytes(const CGSpec &spec) noexcept {
    std::size_t bytes = sizeof(CGSpec) + spec.edges().size() * sizeof(Edge);
    for (const OMConfig &config : spec.om_configs())
        bytes += sizeof(OMConfig) + config.size() * sizeof(Spin);
    return bytes;
}

} // namespace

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
    if (!read_at) {
        taint();
        return {std::move(basis), nullptr};
    }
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
    const std::size_t bytes = sizeof(double) * basis.size() + key.size() + kEntryOverhead;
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
    if (const auto it = idx.find(entry.key); it != idx.end()) erase(it->second);
    const std::size_t bytes = entry.bytes;
    if (bytes > capacity_) return false; // never kept, and nothing else is evicted for it
    evict_to(capacity_ - bytes);
    const Kind kind = entry.kind;
    try {
        lru_.push_front(std::move(entry));
    } catch (const std::bad_alloc &) {
        return false;
    }
    try {
        idx.emplace(std::string_view(lru_.front().key), lru_.begin());
    } catch (const std::bad_alloc &) {
        lru_.pop_front();
        return false;
    }
    bytes_ += bytes;
    if (kind == Kind::Symbol) symbol_bytes_ += bytes;
    report_bytes();
    return true;
}

} // namespace zelqua::cache_detail

namespace zelqua {

using namespace cache_detail;

namespace {

/// An epoch that no layer ever reaches: what is computed under it is never remembered.
constexpr std::uint64_t kNoEpoch = ~std::uint64_t{0};

/// Runs `f(slot)` holding the slot's lock, or without taking it when this thread already holds
/// it: a call from a signal handler that runs at a cancellation poll of a cache operation. The
/// layers are consistent at every such poll, and the holder is suspended meanwhile.
template <class F> auto with_slot(F &&f) {
    ConnectionSlot &slot = connection_slot();
    if (slot.owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) return f(slot);
    std::unique_lock<std::mutex> lock(slot.mutex, std::defer_lock);
    lock_blocking(lock);
    return f(slot);
}

} // namespace

CacheInfo cache_info() {
    return with_slot([](ConnectionSlot &slot) {
        slot.layer.follow_budget();
        const LayerStats stats = slot.layer.stats();
        CacheInfo info;
        info.path = get_db_path();
        const MemoryAccount &account = memory_account();
        info.memory_used = account.used_total();
        info.memory_limit = account.limit();
        info.memo_bytes =
            account.used(MemoryHolder::CGMemo) + account.used(MemoryHolder::WignerMemo);
        info.cg_entries = cg_cache_size();
        info.wigner_entries = wigner_memo_entries();
        info.basis_entries = stats.basis_entries;
        info.symbol_entries = stats.symbol_entries;
        info.basis_hits = slot.layer.counts.basis_hits;
        info.basis_misses = slot.layer.counts.basis_misses;
        info.symbol_hits = slot.layer.counts.symbol_hits;
        info.symbol_misses = slot.layer.counts.symbol_misses;
        const CacheCounters counts = cache_counters();
        info.rows_stored = counts.rows_stored;
        info.stores_skipped = counts.stores_skipped;
        info.reads_skipped = counts.reads_skipped;
        return info;
    });
}

void clear_memory() {
    with_slot([](ConnectionSlot &slot) { slot.layer.clear(); });
    clear_cg_cache();
    clear_wigner_memo();
    // The memos' tables and the layers' arrays are large blocks; hand the pages back.
    ::malloc_trim(0);
}

SymbolRecall recall_symbol(std::string_view key) {
    ConnectionSlot &slot = connection_slot();
    // Called back from a signal handler during a cache operation: the bases will be refused.
    if (slot.owner.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return {std::nullopt, kNoEpoch};
    std::unique_lock<std::mutex> lock(slot.mutex, std::defer_lock);
    lock_blocking(lock);
    MemoryLayer &layer = slot.layer;
    layer.follow_budget();
    SymbolRecall out;
    // Without the connection of this moment nothing is served: the first basis will open it,
    // and what is kept goes now, so that the symbol computed here can be remembered. A version
    // that cannot be read (the file locked past the bound, or unreadable) serves nothing either;
    // the bases' own reads then report what there is to report.
    if (!file_in_place(slot, get_db_path())) {
        layer.forget();
    } else {
        const auto now = version_at_access(slot, "Query failed");
        if (!now || !layer.valid_at(*now)) layer.forget();
        if (const RememberedSymbol *kept = layer.find_symbol(key)) {
            ++layer.counts.symbol_hits;
            out.hit = *kept; // shares the array, which is never written while remembered
            return out;
        }
    }
    out.epoch = layer.epoch();
    return out;
}

void count_symbol_miss() {
    with_slot([](ConnectionSlot &slot) { ++slot.layer.counts.symbol_misses; });
}

void remember_symbol(std::string_view key, const NDArray &array, const CGSpec &spec,
                     std::uint64_t epoch) {
    if (epoch == kNoEpoch) return;
    // The caller hands `array` on to its own caller, who may write into it.
    NDArray own;
    try {
        own = array.copy();
    } catch (const std::bad_alloc &) {
        return;
    }
    with_slot([&](ConnectionSlot &slot) {
        slot.layer.follow_budget();
        slot.layer.remember(key, own, spec, epoch);
    });
}

} // namespace zelqua
