// Cooperative cancellation: the hook and the clock that paces it.
#include "error/cancel.hpp"

#include <atomic>
#include <chrono>

namespace zelqua {
namespace {

// The hook is asked at most once per kHookInterval of wall time.
constexpr auto kHookInterval = std::chrono::milliseconds(2);

// Initial-exec: the variable lives in the static TLS block reserved when the module is loaded,
// so a thread's first touch allocates nothing (a lazily allocated dynamic TLS block makes glibc
// abort the process when memory is short instead of failing cleanly).
[[gnu::tls_model("initial-exec")]] thread_local std::chrono::steady_clock::time_point last_asked{};

} // namespace

namespace detail {

void cancel_checkpoint() {
    error_state.cancel_budget.store(kWorkPerClockRead, std::memory_order_relaxed);
    if (cancel_requested()) throw Cancelled();
}
} // namespace detail

bool cancel_requested() noexcept {
    const CancelHook hook = error_state.cancel_hook.load(std::memory_order_relaxed);
    if (hook == nullptr) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_asked < kHookInterval) return false;
    last_asked = now;
    return hook();
}

void check_cancel_now() {
    const CancelHook hook = error_state.cancel_hook.load(std::memory_order_relaxed);
    if (hook == nullptr) return;
    last_asked = std::chrono::steady_clock::now();
    if (hook()) throw Cancelled();
}

void set_cancel_hook(CancelHook hook) noexcept {
    error_state.cancel_hook.store(hook, std::memory_order_relaxed);
}

} // namespace zelqua
