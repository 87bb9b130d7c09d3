// Process-wide state of the core layer: the fork count and the memory budget's account.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelqua {

class MemoryAccount;

/// Every process-wide object of the core layer. Nothing here is ever freed: values may be
/// released by the host during its own shutdown, after static destructors would have run.
///
/// Locking: the members are atomics. After fork() the child handler (registered when the module
/// is loaded) counts the fork and drops the parent's account without freeing it (another thread
/// may have held its lock at the fork); the child's first use makes a fresh one.
struct CoreState {
    /// Forks seen by this process: a child sees one more than its parent saw when it forked.
    std::atomic<std::uint64_t> forks{0};
    /// The memory budget's account, made on first use (memory_account()).
    std::atomic<MemoryAccount *> account{nullptr};
};

CoreState &core_state() noexcept;

/// How many times the process forked, as seen from here. Whatever was made before a fork
/// belongs to the parent: its locks, its kernel objects shared with the parent.
inline std::uint64_t process_forks() noexcept {
    return core_state().forks.load(std::memory_order_relaxed);
}

} // namespace zelqua
