// The error layer's process-wide state and the fork count.
#include "error/process_state.hpp"

#include <pthread.h>

namespace zelqua {
namespace {

void count_fork() noexcept { error_state.forks.fetch_add(1, std::memory_order_relaxed); }

} // namespace

ErrorState::ErrorState() noexcept {
    // Should this fail (no memory at load time), forks go uncounted and a child uses what its
    // parent made, as a program without fork handling would.
    ::pthread_atfork(nullptr, nullptr, count_fork);
}

ErrorState error_state;

} // namespace zelqua
