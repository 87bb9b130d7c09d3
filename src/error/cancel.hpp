// Cooperative cancellation of long computations: the host installs a hook, long loops poll it.
#pragma once

#include <cstdint>
#include <exception>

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
/// Work units left before the next look at the clock (per thread).
extern thread_local std::int64_t cancel_budget;
void cancel_checkpoint();
} // namespace detail

/// Records `work` units of work (roughly: inner-loop operations) and, every few milliseconds of
/// work, asks the hook; throws Cancelled if it says stop. Cheap enough for inner loops.
inline void poll_cancel(std::int64_t work = 1) {
    detail::cancel_budget -= work;
    if (detail::cancel_budget <= 0) detail::cancel_checkpoint();
}

} // namespace zelqua
