// Wigner symbols and Clebsch-Gordan coefficients called with scalars or with NumPy integer
// arrays: argument conversion, broadcasting, and evaluation with the interpreter lock released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "bindings/bindings.hpp"

namespace zelqua::py {

/// One of the four functions: its parameters, which of them are spins, and its evaluation.
struct SymbolKind {
    const char *function; // "wigner_6j"
    const char *where;    // "wigner_6j()", for internal failures
    const char *const *names;
    std::size_t arity;
    std::uint32_t spin_mask; // bit i: parameter i is a spin (never negative)
    /// Evaluates one element of doubled arguments already range-checked; false when the element
    /// is beyond the work budget. Touches no Python object: it runs without the interpreter lock.
    bool (*evaluate)(const std::int32_t *v, double &out);
    /// The same for one element of an array call: the same value, and the same answer.
    bool (*evaluate_element)(const std::int32_t *v, double &out);
    /// Raises the ValueError of an element beyond the work budget; `suffix` says which element
    /// ("" for a scalar call).
    void (*raise_refused)(const SymbolKind &kind, const std::int32_t *v, const char *suffix);
};

/// The call: scalars in, a float out; any array (or list or tuple) in, a float64 array of the
/// broadcast shape out (new reference, or null with an exception).
PyObject *symbol_call(const SymbolKind &kind, PyObject *args, PyObject *kwargs);

/// What a thread running without the interpreter lock polls for cancellation instead of the
/// interpreter's signal check: a stop flag its supervisor sets, and a deadline (steady-clock
/// nanoseconds; the maximum for none).
struct ReleasedWork {
    const std::atomic<bool> *stop = nullptr;
    std::int64_t deadline_ns = std::numeric_limits<std::int64_t>::max();
};
/// Initial-exec, like every thread_local here: a thread's first touch must not allocate.
[[gnu::tls_model("initial-exec")]] inline thread_local ReleasedWork released_work{};

/// The cancellation hook's answer on a thread outside a call from Python.
inline bool released_work_should_stop() noexcept {
    const ReleasedWork &w = released_work;
    if (w.stop != nullptr && w.stop->load(std::memory_order_relaxed)) return true;
    if (w.deadline_ns == std::numeric_limits<std::int64_t>::max()) return false;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() >= w.deadline_ns;
}

} // namespace zelqua::py
