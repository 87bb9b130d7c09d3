// Cooperative cancellation of long computations: the host installs a hook, long loops poll it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "error/process_state.hpp"

namespace zelqua {

/// Asks the host whether the running computation should stop. Returns true to stop; the host
/// keeps its own record of why (for Python, the pending exception).
using CancelHook = bool (*)();

/// Installs the process's hook (null: never cancel). Set once at start-up, before any poll.
void set_cancel_hook(CancelHook hook) noexcept;

/// Thrown by poll_cancel() when the hook asks to stop. Like std::bad_alloc it unwinds through
/// code that keeps the strong exception guarantee, and only the binding boundary catches it.
class Cancelled : public std::exception {
  public:
    const char *what() const noexcept override { return "computation cancelled"; }
};

namespace detail {
void cancel_checkpoint();
} // namespace detail

/// Asks the hook now (at most once per pacing interval) without throwing: for waits inside
/// foreign code (a callback of a C library) that must return normally and be unwound after.
bool cancel_requested() noexcept;

/// Asks the hook now, whatever the pacing, and throws Cancelled if it says stop: before a step
/// that cannot be undone (a commit), so that an interrupt that arrived since the last paced look
/// is honoured before it.
void check_cancel_now();

/// Records `work` units of work (roughly: inner-loop operations) and, every few milliseconds of
/// work, asks the hook; throws Cancelled if it says stop. Cheap enough for inner loops.
inline void poll_cancel(std::int64_t work = 1) {
    const std::int64_t left = error_state.cancel_budget.load(std::memory_order_relaxed) - work;
    error_state.cancel_budget.store(left, std::memory_order_relaxed);
    if (left <= 0) detail::cancel_checkpoint();
}

} // namespace zelqua
