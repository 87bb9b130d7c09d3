// The cache as the rest of the system sees it: rows served from the memory part while the file
// is in the state they were kept at, otherwise read from or written to the store.
#include "builders/cache/cache.hpp"

#include <malloc.h>

#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "builders/cache/store/connection.hpp"
#include "builders/cache/store/npy.hpp"
#include "error/blocking.hpp"
#include "error/strcat.hpp"
#include "primitives/cg/cg.hpp"
#include "primitives/wigner/wigner.hpp"

namespace zelqua {

using namespace cache_detail;

namespace {

/// Largest encoding buffer kept between stores.
constexpr std::size_t kKeptBlobBytes = std::size_t{4} << 20;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

/// A row is keyed by spins only, so nothing but its shape ties it to them. A row written by
/// another program, or damaged in place, must be refused rather than indexed by the edges'
/// dimensions (or handed on with an OM axis that disagrees with the CGSpec).
Status check_shape(const NDArray &stored, const BasisRequest &request) {
    if (!request.shape || stored.shape() == *request.shape) return {};
    return fail(stored_shape_mismatch(request.spins, stored.shape(), shape_text(*request.shape)));
}

/// query_canonical_basis on a held connection. A row read from the database is kept only when
/// its shape was checked: a basis served from memory is not checked again. A lock held
/// elsewhere past the bound makes the request a miss, as if it had no row.
Result<std::vector<std::optional<StoredBasis>>> read_bases(ConnectionGuard &guard,
                                                           std::span<const BasisRequest> requests,
                                                           std::size_t counted, bool last,
                                                           Attempt &attempt) {
    ConnectionSlot &slot = guard.slot();
    MemoryState &memory = memory_state();
    std::vector<std::optional<StoredBasis>> out;
    out.reserve(requests.size());
    // A miss whose state is not known: what the caller builds from it may differ from a row
    // that another process holds, so no symbol computed from it may be remembered.
    const auto missed = [&]() {
        count_skipped_read();
        {
            const std::lock_guard hold(memory.mutex);
            memory.layer.taint();
        }
        out.emplace_back();
        return std::move(out);
    };
    // Packs come first; a list that changed makes what was kept from the old list go.
    PackSet &packs = store_state().packs;
    ZQ_ASSIGN_OR_RETURN(const bool packs_changed, follow_packs(packs, slot.packs_variable));
    if (packs_changed) {
        const std::lock_guard hold(memory.mutex);
        memory.layer.taint();
    }
    // A file not to be used by this process now (a WAL-mode file on a network file system that
    // another process holds): as a cache that cannot be used, and its reads count as skipped.
    const bool refused = guard.usable() && slot.db == nullptr;
    if (refused) {
        count_skipped_read();
        const std::lock_guard hold(memory.mutex);
        memory.layer.taint();
    }
    if (!guard.usable() || refused) {
        // A cache this process cannot use: the packs serve what they hold, the rest is built.
        for (const BasisRequest &request : requests) {
            const std::vector<std::uint8_t> key = serialize_spins(request.spins);
            std::optional<NDArray> packed;
            if (!packs.packs.empty()) {
                ZQ_ASSIGN_OR_RETURN(packed, read_from_packs(packs, key));
            }
            if (!packed) {
                out.emplace_back();
                break;
            }
            store_state().counters.pack_hits.fetch_add(1, std::memory_order_relaxed);
            ZQ_TRY(check_shape(*packed, request));
            out.emplace_back(StoredBasis{std::move(*packed), nullptr});
        }
        return out;
    }
    ZQ_ASSIGN_OR_RETURN(const bool table, create_table(slot));
    if (!table) return missed();
    // Served from memory only while the file is in the committed state that the layer holds.
    ZQ_ASSIGN_OR_RETURN(std::optional<CacheVersion> now, version_at_access(slot, "Query failed"));
    if (!now) return missed();
    std::vector<std::vector<std::uint8_t>> keys;
    keys.reserve(requests.size());
    for (const BasisRequest &request : requests) keys.push_back(serialize_spins(request.spins));
    bool all_kept = true;
    {
        const std::lock_guard hold(memory.mutex);
        memory.layer.follow_budget();
        if (!memory.layer.valid_at(now)) memory.layer.forget();
        for (const auto &key : keys)
            all_kept = all_kept && memory.layer.find_basis(as_text(key)) != nullptr;
    }
    // The bases of one call come from one committed state: rows read from the file are read in
    // one transaction, and kept ones are served only when the layer holds that state. (Another
    // connection may commit between the look above and the transaction.)
    ReadSnapshot snapshot(slot);
    if (!all_kept) {
        ZQ_ASSIGN_OR_RETURN(now, snapshot.begin("Query failed"));
        if (!now) return missed();
        const std::lock_guard hold(memory.mutex);
        if (!memory.layer.valid_at(now)) memory.layer.forget();
    }
    for (std::size_t at = 0; at < requests.size(); ++at) {
        const BasisRequest &request = requests[at];
        const std::vector<std::uint8_t> &key = keys[at];
        {
            const std::lock_guard hold(memory.mutex);
            MemoryLayer &layer = memory.layer;
            const bool count = at >= counted;
            if (const StoredBasis *kept = layer.find_basis(as_text(key))) {
                layer.counts.basis_hits += count ? 1 : 0;
                out.emplace_back(*kept);
                continue;
            }
            layer.counts.basis_misses += count ? 1 : 0;
        }
        if (!packs.packs.empty()) {
            // A pack never changes under a process: its rows hold in every state of the file.
            ZQ_ASSIGN_OR_RETURN(std::optional<NDArray> packed, read_from_packs(packs, key));
            if (packed) {
                store_state().counters.pack_hits.fetch_add(1, std::memory_order_relaxed);
                ZQ_TRY(check_shape(*packed, request));
                if (request.shape) {
                    const std::lock_guard hold(memory.mutex);
                    out.emplace_back(
                        memory.layer.admit_read(as_text(key), std::move(*packed), now));
                } else {
                    out.emplace_back(StoredBasis{std::move(*packed), nullptr});
                }
                continue;
            }
        }
        std::optional<CacheVersion> read_at;
        ZQ_ASSIGN_OR_RETURN(RowRead row, read_row(slot, key, last, attempt, read_at));
        if (row.found == Found::Busy) return missed();
        if (row.found == Found::None) {
            out.emplace_back();
            break;
        }
        ZQ_TRY(check_shape(*row.array, request));
        if (request.shape) {
            const std::lock_guard hold(memory.mutex);
            out.emplace_back(memory.layer.admit_read(as_text(key), std::move(*row.array), read_at));
        } else {
            out.emplace_back(StoredBasis{std::move(*row.array), nullptr});
        }
    }
    return out;
}

} // namespace

Result<std::vector<std::optional<StoredBasis>>>
query_canonical_basis(std::span<const BasisRequest> requests, std::size_t counted) {
    // A call made while this thread holds the connection (from a signal handler run at one of
    // the cancellation polls of a cache operation) neither reads nor stores: the holder is
    // suspended in the middle of its work. The caller builds the basis instead.
    if (held_by_this_thread()) {
        count_skipped_read();
        return std::vector<std::optional<StoredBasis>>(1);
    }
    return with_fresh_retry([&](ConnectionGuard &guard, bool last, Attempt &attempt) {
        return read_bases(guard, requests, counted, last, attempt);
    });
}

Result<std::optional<StoredBasis>> query_canonical_basis(const BasisRequest &request) {
    ZQ_ASSIGN_OR_RETURN(auto found, query_canonical_basis(std::span(&request, 1)));
    return std::move(found.front());
}

ZelquaError stored_shape_mismatch(const std::vector<Spin> &spins, const NDArray::Shape &stored,
                                  std::string_view expected) {
    return ZelquaError::cache_error(
        str_cat("Stored basis does not match its key: the row for spins ", quoted_spin_list(spins),
                " holds an array of shape ", shape_text(stored), ", expected ", expected));
}

Status store_canonical_basis(const std::vector<Spin> &spins, const NDArray &basis, bool keep) {
    if (held_by_this_thread()) return {}; // its read was skipped and counted
    const std::vector<std::uint8_t> key = serialize_spins(spins);
    return with_fresh_retry([&](ConnectionGuard &guard, bool last, Attempt &attempt) -> Status {
        ConnectionSlot &slot = guard.slot();
        if (!guard.usable()) {
            store_state().counters.stores_skipped.fetch_add(1, std::memory_order_relaxed);
            return {};
        }
        // Encoded into the slot's buffer, reused while the blobs are small: a fresh buffer of a
        // few hundred kilobytes costs a page fault per page on every store.
        struct ReleaseLarge {
            std::vector<std::uint8_t> &buffer;
            ~ReleaseLarge() {
                if (buffer.capacity() > kKeptBlobBytes) std::vector<std::uint8_t>().swap(buffer);
            }
        } release{slot.blob};
        if (auto written = write_npy_bytes(basis, slot.blob); !written)
            return fail(cache_error("Failed to serialize array", written.error().text()));
        ZQ_ASSIGN_OR_RETURN(const RowStored stored, store_row(slot, key, slot.blob, last, attempt));
        if (stored.stored) {
            MemoryState &memory = memory_state();
            const std::lock_guard hold(memory.mutex);
            memory.layer.follow_budget();
            memory.layer.note_store(as_text(key), basis, keep, stored.before);
        }
        return {};
    });
}

Result<std::optional<CacheVersion>> cache_version() {
    ZQ_ASSIGN_OR_RETURN(ConnectionGuard guard, get_connection());
    if (!guard.usable()) return std::optional<CacheVersion>();
    ConnectionSlot &slot = guard.slot();
    if (slot.db == nullptr) return std::optional<CacheVersion>();
    ZQ_ASSIGN_OR_RETURN(const bool table, create_table(slot));
    if (!table) return std::optional<CacheVersion>();
    return version_now(slot, "Query failed");
}

CacheCounters cache_counters() noexcept {
    const Counters &c = store_state().counters;
    return {c.rows_stored.load(std::memory_order_relaxed),
            c.stores_skipped.load(std::memory_order_relaxed),
            c.reads_skipped.load(std::memory_order_relaxed)};
}

namespace {

/// An epoch that no layer ever reaches: what is computed under it is never remembered.
constexpr std::uint64_t kNoEpoch = ~std::uint64_t{0};

/// Runs `f(layer)` holding the memory part's lock.
template <class F> auto with_memory(F &&f) {
    MemoryState &memory = memory_state();
    const std::lock_guard hold(memory.mutex);
    return f(memory.layer);
}

} // namespace

CacheInfo cache_info() {
    CacheInfo out = with_memory([](MemoryLayer &layer) {
        layer.follow_budget();
        const LayerStats stats = layer.stats();
        CacheInfo info;
        const MemoryAccount &account = memory_account();
        info.memory_used = account.used_total();
        info.memory_limit = account.limit();
        info.memo_bytes =
            account.used(MemoryHolder::CGMemo) + account.used(MemoryHolder::WignerMemo);
        info.cg_entries = cg_cache_size();
        info.wigner_entries = wigner_memo_entries();
        info.basis_entries = stats.basis_entries;
        info.symbol_entries = stats.symbol_entries;
        info.basis_hits = layer.counts.basis_hits;
        info.basis_misses = layer.counts.basis_misses;
        info.symbol_hits = layer.counts.symbol_hits;
        info.symbol_misses = layer.counts.symbol_misses;
        const CacheCounters counts = cache_counters();
        info.rows_stored = counts.rows_stored;
        info.stores_skipped = counts.stores_skipped;
        info.reads_skipped = counts.reads_skipped;
        return info;
    });
    const CacheVariables variables = cache_variables();
    out.path = db_path_from(variables.path);
    out.packs = pack_paths(variables.packs);
    out.pack_hits = store_state().counters.pack_hits.load(std::memory_order_relaxed);
    return out;
}

void clear_memory() {
    with_memory([](MemoryLayer &layer) { layer.clear(); });
    clear_cg_cache();
    clear_wigner_memo();
    // The memos' tables and the layers' arrays are large blocks; hand the pages back.
    ::malloc_trim(0);
}

SymbolRecall recall_symbol(std::string_view key) {
    ConnectionSlot &slot = store_state().DB_CONNECTION;
    // Called back from a signal handler during a cache operation: the bases will be refused.
    if (held_by_this_thread()) return {std::nullopt, kNoEpoch};
    std::unique_lock<std::mutex> lock(slot.mutex, std::defer_lock);
    lock_blocking(lock);
    // Only the freshness look needs the connection; what is kept is the memory part's. Packs
    // that cannot be opened serve nothing: the bases' reads report them.
    const CacheVariables variables = cache_variables();
    const Result<bool> packs_changed = follow_packs(store_state().packs, variables.packs);
    if (!packs_changed) return {std::nullopt, kNoEpoch};
    if (*packs_changed) {
        MemoryState &memory = memory_state();
        const std::lock_guard hold(memory.mutex);
        memory.layer.taint();
    }
    std::optional<CacheVersion> now;
    bool in_place = file_in_place(slot, db_path_from(variables.path));
    if (in_place) {
        const auto version = version_at_access(slot, "Query failed");
        in_place = version.has_value();
        if (in_place) now = *version;
    }
    MemoryState &memory = memory_state();
    const std::lock_guard hold(memory.mutex);
    MemoryLayer &layer = memory.layer;
    layer.follow_budget();
    SymbolRecall out;
    // Without the connection of this moment nothing is served: the first basis will open it,
    // and what is kept goes now, so that the symbol computed here can be remembered. A version
    // that cannot be read (the file locked past the bound, or unreadable) serves nothing either;
    // the bases' own reads then report what there is to report.
    if (!in_place) {
        layer.forget();
    } else {
        if (!layer.valid_at(now)) layer.forget();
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
    with_memory([](MemoryLayer &layer) { ++layer.counts.symbol_misses; });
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
    with_memory([&](MemoryLayer &layer) {
        layer.follow_budget();
        layer.remember(key, own, spec, epoch);
    });
}

} // namespace zelqua
