// Process-wide state of the numerics: the memos of Clebsch-Gordan coefficients and Wigner
// symbols, and the pool of recycled array buffers.
#pragma once

#include <atomic>
#include <new>

namespace zelqua {

class CGMemo;
class WignerMemo;
class BufferPool;

/// Every process-wide object of the numerics layer, each made on first use (made_once()) and
/// never freed: arrays may be released by the host during its own shutdown, after static
/// destructors would have run.
///
/// Locking: each object has its own mutex, held for one lookup, store or resize (never two at
/// once, and nothing is called while one is held, so they are leaves). After fork() the child
/// handler drops the parent's objects without freeing them, since another thread may have held
/// their locks at the fork or been half-way through a store; the child's first use makes fresh
/// ones. The memos hold pure values, so a child only loses speed.
struct PrimitivesState {
    std::atomic<CGMemo *> CG_CACHE{nullptr};        ///< Clebsch-Gordan coefficients
    std::atomic<WignerMemo *> wigner_memo{nullptr}; ///< 3j, 6j and 9j symbols
    std::atomic<BufferPool *> buffer_pool{nullptr}; ///< recycled buffers of mid-sized arrays
};

PrimitivesState &primitives_state() noexcept;

/// The object in `slot`, made with `make()` when there is none yet. Two threads that both find
/// none make one each; one of them is kept.
template <class T, class Make> T &made_once(std::atomic<T *> &slot, Make &&make) {
    T *current = slot.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    T *fresh = make();
    if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *current;
}

} // namespace zelqua
