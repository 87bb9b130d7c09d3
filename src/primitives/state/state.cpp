// Process-wide state of the numerics, and its fork handler.
#include "primitives/state/state.hpp"

#include <pthread.h>

namespace zelqua {
namespace {

constinit PrimitivesState state;

void after_fork_in_child() noexcept {
    // Leaked, not freed: their locks or contents may be mid-update in a thread the child lacks.
    state.CG_CACHE.store(nullptr, std::memory_order_relaxed);
    state.wigner_memo.store(nullptr, std::memory_order_relaxed);
    state.buffer_pool.store(nullptr, std::memory_order_relaxed);
}

[[maybe_unused]] const int fork_handler = ::pthread_atfork(nullptr, nullptr, after_fork_in_child);

} // namespace

PrimitivesState &primitives_state() noexcept { return state; }

} // namespace zelqua
