// Waiting for an internal mutex with the host's lock released.
#include "error/blocking.hpp"

#include <atomic>

#include "error/process_state.hpp"

namespace zelqua {
void set_blocking_hooks(BlockingHooks hooks) noexcept {
    // Each hook is stored on its own with relaxed order, so both should be installed before any
    // waiter runs.
    error_state.restore_hook.store(hooks.restore, std::memory_order_relaxed);
    error_state.release_hook.store(hooks.release, std::memory_order_relaxed);
}

HostLockReleased::HostLockReleased() noexcept {
    void *(*const release)() = error_state.release_hook.load(std::memory_order_relaxed);
    restore_ = error_state.restore_hook.load(std::memory_order_relaxed);
    // The lock is released only when both hooks exist; a null state_ means nothing was released.
    if (release != nullptr && restore_ != nullptr) state_ = release();
}

HostLockReleased::~HostLockReleased() {
    // state_ is non-null only when restore_ was non-null, so the call is never through a null
    // pointer.
    if (state_ != nullptr) restore_(state_);
}

} // namespace zelqua
