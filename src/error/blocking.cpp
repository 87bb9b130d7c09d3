// Waiting for an internal mutex with the host's lock released.
#include "error/blocking.hpp"

#include <atomic>

namespace zelqua {
namespace {
std::atomic<void *(*)()> release_hook{nullptr};
std::atomic<void (*)(void *)> restore_hook{nullptr};
} // namespace

void set_blocking_hooks(BlockingHooks hooks) noexcept {
    restore_hook.store(hooks.restore, std::memory_order_relaxed);
    release_hook.store(hooks.release, std::memory_order_relaxed);
}

HostLockReleased::HostLockReleased() noexcept {
    void *(*const release)() = release_hook.load(std::memory_order_relaxed);
    restore_ = restore_hook.load(std::memory_order_relaxed);
    if (release != nullptr && restore_ != nullptr) state_ = release();
}

HostLockReleased::~HostLockReleased() {
    if (state_ != nullptr) restore_(state_);
}

} // namespace zelqua
