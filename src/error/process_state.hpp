// Process-wide state: the error layer's own, and the holder that gives a forked child fresh state.
//
// Every process-wide object of the module lives in one state struct per layer or part, each with
// a note per member saying what guards it (bindings/process_state.hpp lists them all). After
// fork() only the forking thread goes on in the child: a mutex another thread held at that moment
// stays held for ever, and what it guarded may be half-updated. So state that holds a mutex sits
// in a PerProcess, which gives the child a fresh instance at its first use and leaves the
// parent's as it was: never freed, never locked, only looked at by its owner where that is
// known to be safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

namespace zelqua {

/// Work units between two looks at the clock by poll_cancel(): reading the clock costs tens of
/// nanoseconds.
inline constexpr std::int64_t kWorkPerClockRead = 1 << 14;

/// The error layer's process-wide state. No mutex: every member is an atomic, set at start-up
/// or paced by relaxed access, so a child of fork() inherits it as it is.
struct ErrorState {
    ErrorState() noexcept;
    ErrorState(const ErrorState &) = delete;
    ErrorState &operator=(const ErrorState &) = delete;

    std::atomic<bool (*)()> cancel_hook{nullptr}; ///< set once at import; relaxed
    /// Work units left before the next look at the clock. Shared by all threads: it only paces
    /// the look at the clock, and a thread-local variable costs a call into the dynamic linker on
    /// every poll from a shared library. Relaxed: a lost update only moves the next look a little.
    std::atomic<std::int64_t> cancel_budget{kWorkPerClockRead};
    std::atomic<void *(*)()> release_hook{nullptr};      ///< set once at import; relaxed
    std::atomic<void (*)(void *)> restore_hook{nullptr}; ///< set once at import; relaxed
    /// Forks the process went through, counted by the pthread_atfork child handler that the
    /// constructor registers (when the module is loaded, before any other state is made). A child
    /// sees one more than its parent saw when it forked. Relaxed: the handler runs while the
    /// child has one thread.
    std::atomic<std::uint64_t> forks{0};
};

/// Made when the module is loaded; never destroyed before the process ends.
extern ErrorState error_state;

/// How many forks lie between the start of the process and now, as seen from this process.
inline std::uint64_t fork_generation() noexcept {
    return error_state.forks.load(std::memory_order_relaxed);
}

/// State of type T for this process: made at its first use in each process, a forked child's
/// included, and never freed (state made in a parent is left to the parent, whose threads the
/// child does not have). When T is constructible from a T*, the child's instance is made with the
/// parent's (null in the first process), to let go of what is safe to let go of.
template <class T> class PerProcess {
  public:
    constexpr PerProcess() noexcept = default;
    PerProcess(const PerProcess &) = delete;
    PerProcess &operator=(const PerProcess &) = delete;

    /// This process's instance. Throws std::bad_alloc (or what T's constructor throws) when it
    /// cannot be made; nothing is changed then.
    T &get() {
        Held *held = held_.load(std::memory_order_acquire);
        if (held != nullptr && held->generation == fork_generation()) [[likely]]
            return held->value;
        return fresh(held);
    }

  private:
    struct Held {
        template <class... A>
        explicit Held(std::uint64_t g, A &&...args)
            : value(std::forward<A>(args)...), generation(g) {}
        T value;
        std::uint64_t generation;
    };

    T &fresh(Held *seen) {
        for (;;) {
            const std::uint64_t now = fork_generation();
            Held *made = nullptr;
            if constexpr (std::is_constructible_v<T, T *>)
                made = new Held(now, seen != nullptr ? &seen->value : nullptr);
            else
                made = new Held(now);
            // Two threads of a child may both get here first: one instance wins, the other was
            // never seen by anyone and goes.
            if (held_.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) {
                return made->value;
            }
            delete made;
            if (seen != nullptr && seen->generation == fork_generation()) return seen->value;
        }
    }

    std::atomic<Held *> held_{nullptr};
};

} // namespace zelqua
