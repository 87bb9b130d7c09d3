// Process-wide state of the core layer, and its fork handler.
#include "core/process_state.hpp"

#include <pthread.h>

namespace zelqua {
namespace {

// Constant-initialised: usable by every static initialiser, whatever the order.
constinit CoreState state;

void after_fork_in_child() noexcept {
    state.forks.fetch_add(1, std::memory_order_relaxed);
    state.account.store(nullptr, std::memory_order_relaxed); // leaked: its lock may be held
}

/// Registered when the module is loaded, before anything can fork with our locks held. Should
/// it fail (no memory), forks go uncounted and a child uses what its parent made.
[[maybe_unused]] const int fork_handler = ::pthread_atfork(nullptr, nullptr, after_fork_in_child);

} // namespace

CoreState &core_state() noexcept { return state; }

} // namespace zelqua
