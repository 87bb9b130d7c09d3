// Scalar and array calls of the Wigner symbols and Clebsch-Gordan coefficients.
//
// A call with scalars only (ints, NumPy integer scalars) converts and evaluates on the spot and
// returns a float. A call with an array, list or tuple anywhere converts every argument to int32
// values of its own shape, broadcasts the shapes, and evaluates each element with the
// interpreter lock released: first on the calling thread for a few milliseconds, which finishes
// small arrays without starting a thread; what is left then goes to worker threads started and
// joined within the call, while the calling thread takes the lock back every few milliseconds to
// run the interpreter's signal check. Work without the lock touches no Python object, and its
// thread's python_call_depth is 0, so neither the cancellation hook nor lock_blocking calls into
// the interpreter there: the hook answers from the stop flag and deadline of released_work.
#include "bindings/symbol_arrays.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL zelqua_ARRAY_API
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "primitives/wigner/wigner.hpp"

namespace zelqua::py {
namespace {

constexpr std::size_t kMaxArity = 9;
constexpr int kMaxAxes = 32;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// The calling thread evaluates alone for this long before it hands the rest to worker threads;
// it then takes the interpreter lock back this often to check for signals.
constexpr auto kInlineSlice = std::chrono::milliseconds(1);
constexpr auto kSignalInterval = std::chrono::milliseconds(10);
// Elements a worker takes at a time: small, so that the last chunks share out evenly.
constexpr std::size_t kChunk = 64;
constexpr unsigned kMaxWorkers = 2;

bool is_spin(const SymbolKind &kind, std::size_t i) { return ((kind.spin_mask >> i) & 1u) != 0; }

const char *doubled_hint(const SymbolKind &kind, std::size_t i) {
    return is_spin(kind, i) ? "spins are given doubled, as integers (2j: 1 for j = 1/2)"
                            : "magnetic numbers are given doubled, as integers (2m: -1 for "
                              "m = -1/2)";
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// "(1, 2)" for a multi-index, "(3,)" for one axis, "()" for none.
std::string index_text(std::span<const std::size_t> index) {
    std::string out = "(";
    for (std::size_t d = 0; d < index.size(); ++d) {
        if (d > 0) out += ", ";
        out += std::to_string(index[d]);
    }
    return out + (index.size() == 1 ? ",)" : ")");
}

/// The multi-index of flat row-major position `flat` in `shape`.
std::vector<std::size_t> unflatten(std::size_t flat, std::span<const std::size_t> shape) {
    std::vector<std::size_t> index(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        index[d] = flat % shape[d];
        flat /= shape[d];
    }
    return index;
}

/// Checks one doubled value (`text` is its decimal form, for values beyond 64 bits) and stores
/// it; `where` names the element of an array ("" for a scalar). False with a ValueError.
bool check_value(const SymbolKind &kind, std::size_t i, bool overflow, long long v,
                 PyObject *original, const std::string &where, std::int32_t &out) {
    const bool spin = is_spin(kind, i);
    const long long lo = spin ? 0 : std::numeric_limits<std::int32_t>::min();
    const long long hi = std::numeric_limits<std::int32_t>::max();
    if (!overflow && lo <= v && v <= hi) {
        out = static_cast<std::int32_t>(v);
        return true;
    }
    PyRef text = PyRef::steal(overflow ? PyObject_Str(original) : PyUnicode_FromFormat("%lld", v));
    if (!text) return false;
    bool negative = v < 0;
    if (overflow) {
        PyRef zero = PyRef::steal(PyLong_FromLong(0));
        const int below = zero ? PyObject_RichCompareBool(original, zero.get(), Py_LT) : -1;
        if (below < 0) return false;
        negative = below != 0;
    }
    if (spin && negative) {
        // The words of the scalar call's negative spin, whatever the size.
        if (where.empty())
            PyErr_Format(PyExc_ValueError, "Invalid spin value: %U", text.get());
        else
            PyErr_Format(PyExc_ValueError, "Invalid spin value: %U (argument '%s' at index %s)",
                         text.get(), kind.names[i], where.c_str());
        return false;
    }
    PyErr_Format(PyExc_ValueError,
                 "argument '%s'%s%s: %U is beyond the 32-bit range of doubled %s (%s to "
                 "2147483647)",
                 kind.names[i], where.empty() ? "" : " at index ", where.c_str(), text.get(),
                 spin ? "spins" : "magnetic numbers", spin ? "0" : "-2147483648");
    return false;
}

/// A Python int (or an object with __index__ already turned into one) as a checked value.
bool convert_int(const SymbolKind &kind, std::size_t i, PyObject *integer, const std::string &where,
                 std::int32_t &out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    return check_value(kind, i, overflow != 0, v, integer, where, out);
}

/// The TypeError of an argument that is no integer, with what to pass instead.
bool raise_not_integer(const SymbolKind &kind, std::size_t i, PyObject *obj,
                       const std::string &where) {
    PyErr_Format(PyExc_TypeError, "argument '%s'%s%s: expected an int, got %s; %s", kind.names[i],
                 where.empty() ? "" : " at index ", where.c_str(), type_name(obj).c_str(),
                 doubled_hint(kind, i));
    return false;
}

/// Whether NumPy is imported in this interpreter, its C API then ready. A program that never
/// imported NumPy can pass no array, so the module does not import it for a scalar call.
/// -1 with an exception when the C API cannot be obtained.
int numpy_loaded() {
    PyRef name = PyRef::steal(PyUnicode_FromString("numpy"));
    if (!name) return -1;
    PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
    if (!module) return PyErr_Occurred() != nullptr ? -1 : 0;
    return ensure_numpy("array arguments") ? 1 : -1;
}

enum class Form { Scalar, Array, Failed };

/// Classifies one argument; a scalar is converted into `out`.
Form classify(const SymbolKind &kind, std::size_t i, PyObject *obj, std::int32_t &out) {
    if (PyLong_Check(obj)) {
        // The common case in line: an int of the 32-bit range (for a spin, not negative).
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0 && v <= std::numeric_limits<std::int32_t>::max() &&
            v >= (is_spin(kind, i) ? 0 : std::numeric_limits<std::int32_t>::min())) {
            out = static_cast<std::int32_t>(v);
            return Form::Scalar;
        }
        if (v == -1 && PyErr_Occurred()) return Form::Failed;
        return check_value(kind, i, overflow != 0, v, obj, "", out) ? Form::Scalar : Form::Failed;
    }
    if (PyList_Check(obj) || PyTuple_Check(obj)) return Form::Array;
    const int numpy = numpy_loaded();
    if (numpy < 0) return Form::Failed;
    if (numpy > 0 && PyArray_Check(obj)) return Form::Array;
    if (PyIndex_Check(obj)) { // NumPy integer scalars, and whatever else acts as an int
        PyRef integer = PyRef::steal(PyNumber_Index(obj));
        if (!integer) return Form::Failed;
        return convert_int(kind, i, integer.get(), "", out) ? Form::Scalar : Form::Failed;
    }
    raise_not_integer(kind, i, obj, "");
    return Form::Failed;
}

/// One argument of an array call: its int32 values, row-major, and its shape.
struct ArrayArg {
    std::vector<std::int32_t> values;
    std::vector<std::size_t> shape;
    /// A native int32 array whose buffer is read in place (values then stays empty), kept alive
    /// for the call. Another thread writing to it meanwhile makes its elements' results
    /// unspecified, as with NumPy's own functions, but never unsafe: the evaluation is defined for
    /// every int32 value (a negative spin breaks a triad, and the symbol is 0).
    PyRef in_place;
    const std::int32_t *data() const {
        return in_place ? static_cast<const std::int32_t *>(
                              PyArray_DATA(reinterpret_cast<PyArrayObject *>(in_place.get())))
                        : values.data();
    }
};

/// The dtype of an array, as str() shows it (for messages).
std::string dtype_text(PyObject *array) {
    PyRef dtype = PyRef::steal(PyObject_GetAttrString(array, "dtype"));
    PyRef text = dtype ? PyRef::steal(PyObject_Str(dtype.get())) : PyRef();
    const char *utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

/// Converts argument i of an array call (an array, a list or tuple, or a scalar).
bool convert_array_arg(const SymbolKind &kind, std::size_t i, PyObject *obj, ArrayArg &out) {
    std::int32_t scalar = 0;
    const bool sequence = PyList_Check(obj) || PyTuple_Check(obj);
    if (!sequence && !PyArray_Check(obj)) {
        if (classify(kind, i, obj, scalar) != Form::Scalar) return false;
        out.values.assign(1, scalar);
        return true;
    }
    // numpy.asarray: a list of ints becomes an int64 array; its errors (ragged nesting) pass on.
    PyRef array = PyRef::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
    if (!array) return false;
    auto *arr = reinterpret_cast<PyArrayObject *>(array.get());
    const int ndim = PyArray_NDIM(arr);
    out.shape.assign(PyArray_DIMS(arr), PyArray_DIMS(arr) + ndim);
    const std::size_t count = static_cast<std::size_t>(PyArray_SIZE(arr));
    const int type = PyArray_TYPE(arr);
    // An empty list has NumPy's default dtype, float64, without holding any float.
    if (count == 0 && sequence) return true;
    if (type == NPY_OBJECT) {
        // Python ints beyond 64 bits, or a mix of ints and NumPy scalars: element by element.
        PyRef flat = PyRef::steal(PyArray_FromAny(
            array.get(), nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
        if (!flat) return false;
        auto *items =
            static_cast<PyObject **>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(flat.get())));
        out.values.resize(count);
        for (std::size_t k = 0; k < count; ++k) {
            const std::string where = index_text(unflatten(k, out.shape));
            PyObject *item = items[k];
            if (!PyLong_Check(item) && (PyArray_Check(item) || !PyIndex_Check(item)))
                return raise_not_integer(kind, i, item, where);
            PyRef integer = PyRef::steal(PyNumber_Index(item));
            if (!integer || !convert_int(kind, i, integer.get(), where, out.values[k]))
                return false;
        }
        return true;
    }
    if (!PyTypeNum_ISINTEGER(type) || PyTypeNum_ISBOOL(type)) {
        const std::string dtype = dtype_text(array.get());
        const bool numeric = PyTypeNum_ISFLOAT(type) || PyTypeNum_ISCOMPLEX(type);
        PyErr_Format(PyExc_TypeError, "argument '%s': expected an integer array, got dtype %s%s%s",
                     kind.names[i], dtype.c_str(), numeric ? "; " : "",
                     numeric ? doubled_hint(kind, i) : "");
        return false;
    }
    // Native int32 in one contiguous block, the usual table: checked and read in place, without a
    // copy. A value out of range is reported by the general way below.
    if (PyArray_ITEMSIZE(arr) == 4 && PyTypeNum_ISSIGNED(type) && PyArray_ISNOTSWAPPED(arr) &&
        PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr)) {
        const auto *data = static_cast<const std::int32_t *>(PyArray_DATA(arr));
        std::int32_t lowest = 0;
        for (std::size_t k = 0; k < count; ++k) lowest = std::min(lowest, data[k]);
        if (!is_spin(kind, i) || lowest >= 0) {
            out.in_place = std::move(array);
            return true;
        }
    }
    // Any integer dtype, byte order and layout, as contiguous int64 or uint64 (a safe cast).
    const bool unsigned_type = PyTypeNum_ISUNSIGNED(type);
    PyArray_Descr *wide = PyArray_DescrFromType(unsigned_type ? NPY_UINT64 : NPY_INT64);
    if (wide == nullptr) return false;
    PyRef contiguous = PyRef::steal(PyArray_FromAny(
        array.get(), wide, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr)); // steals
    if (!contiguous) return false;
    const void *data = PyArray_DATA(reinterpret_cast<PyArrayObject *>(contiguous.get()));
    out.values.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        long long v = 0;
        bool overflow = false;
        if (unsigned_type) {
            const unsigned long long u = static_cast<const unsigned long long *>(data)[k];
            overflow = u > static_cast<unsigned long long>(std::numeric_limits<long long>::max());
            v = static_cast<long long>(u);
        } else {
            v = static_cast<const long long *>(data)[k];
        }
        const bool spin = is_spin(kind, i);
        if (!overflow && v >= (spin ? 0 : std::numeric_limits<std::int32_t>::min()) &&
            v <= std::numeric_limits<std::int32_t>::max()) {
            out.values[k] = static_cast<std::int32_t>(v);
            continue;
        }
        PyRef original = PyRef::steal(
            unsigned_type ? PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v))
                          : PyLong_FromLongLong(v));
        if (!original) return false;
        std::int32_t unused = 0;
        check_value(kind, i, overflow, v, original.get(), index_text(unflatten(k, out.shape)),
                    unused);
        return false;
    }
    return true;
}

/// The broadcast shape of the arguments; false with a ValueError when they do not broadcast.
bool broadcast(const SymbolKind &kind, std::span<const ArrayArg> args,
               std::vector<std::size_t> &shape) {
    std::size_t ndim = 0;
    for (const ArrayArg &a : args) ndim = std::max(ndim, a.shape.size());
    shape.assign(ndim, 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto &s = args[i].shape;
        for (std::size_t k = 0; k < s.size(); ++k) {
            std::size_t &d = shape[ndim - s.size() + k];
            if (s[k] == d || s[k] == 1) continue;
            if (d == 1) {
                d = s[k];
                continue;
            }
            // Name the first argument whose size on this axis differs.
            const std::size_t axis_from_end = s.size() - k;
            for (std::size_t j = 0; j < i; ++j) {
                const auto &t = args[j].shape;
                if (t.size() >= axis_from_end && t[t.size() - axis_from_end] != 1) {
                    PyErr_Format(PyExc_ValueError,
                                 "%s(): shapes do not broadcast together: argument '%s' has "
                                 "shape %s, argument '%s' has shape %s",
                                 kind.function, kind.names[j], index_text(t).c_str(), kind.names[i],
                                 index_text(s).c_str());
                    return false;
                }
            }
            PyErr_Format(PyExc_ValueError, "%s(): shapes do not broadcast together", kind.function);
            return false;
        }
    }
    if (ndim > static_cast<std::size_t>(kMaxAxes)) {
        PyErr_Format(PyExc_ValueError, "%s(): the result would have %zu axes, more than 32",
                     kind.function, ndim);
        return false;
    }
    return true;
}

/// The elements of one array call, each evaluated into the result's buffer.
class Elements {
  public:
    /// A position in row-major order: the multi-index and each argument's offset at it, moved
    /// on by additions alone (no division per element).
    struct Cursor {
        std::size_t flat = 0;
        std::size_t index[kMaxAxes] = {};
        std::size_t offset[kMaxArity] = {};
    };

    Elements(const SymbolKind &kind, std::span<const ArrayArg> args,
             std::span<const std::size_t> shape, double *out)
        : kind_(kind), ndim_(shape.size()), out_(out) {
        std::copy(shape.begin(), shape.end(), shape_);
        for (std::size_t d = 0; d < ndim_; ++d) total_ *= shape_[d];
        for (std::size_t i = 0; i < kind.arity; ++i) {
            const ArrayArg &a = args[i];
            data_[i] = a.data();
            // Strides in elements over the broadcast axes, 0 where the argument is broadcast.
            std::size_t step = 1;
            for (std::size_t k = a.shape.size(); k-- > 0;) {
                if (a.shape[k] != 1) strides_[i][ndim_ - a.shape.size() + k] = step;
                step *= a.shape[k];
            }
        }
    }

    std::size_t total() const noexcept { return total_; }

    Cursor at(std::size_t flat) const noexcept {
        Cursor c;
        c.flat = flat;
        for (std::size_t d = ndim_; d-- > 0;) {
            c.index[d] = flat % shape_[d];
            flat /= shape_[d];
            for (std::size_t i = 0; i < kind_.arity; ++i)
                c.offset[i] += c.index[d] * strides_[i][d];
        }
        return c;
    }

    /// Moves `c` to the next element (past the last one it wraps to the first).
    void advance(Cursor &c) const noexcept {
        ++c.flat;
        for (std::size_t d = ndim_; d-- > 0;) {
            for (std::size_t i = 0; i < kind_.arity; ++i) c.offset[i] += strides_[i][d];
            if (++c.index[d] < shape_[d]) return;
            for (std::size_t i = 0; i < kind_.arity; ++i) c.offset[i] -= strides_[i][d] * shape_[d];
            c.index[d] = 0;
        }
    }

    /// The doubled arguments of the element at `c`.
    void arguments(const Cursor &c, std::int32_t *v) const noexcept {
        for (std::size_t i = 0; i < kind_.arity; ++i) v[i] = data_[i][c.offset[i]];
    }

    /// Evaluates the element at `c`; false when it is beyond the work budget.
    bool evaluate(const Cursor &c) const {
        std::int32_t v[kMaxArity];
        arguments(c, v);
        return kind_.evaluate_element(v, out_[c.flat]);
    }

    std::span<const std::size_t> shape() const noexcept { return {shape_, ndim_}; }

  private:
    const SymbolKind &kind_;
    std::size_t shape_[kMaxAxes] = {};
    std::size_t ndim_;
    std::size_t total_ = 1;
    const std::int32_t *data_[kMaxArity] = {};
    std::size_t strides_[kMaxArity][kMaxAxes] = {};
    double *out_;
};

/// What the workers of one call share. Chunks are handed out in ascending order, and an element
/// beyond the work budget only stops the elements after it, so the one reported is always the
/// first such element, however the work was shared out.
struct Shared {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> refused{kNone};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = 0;       // under mutex
    std::exception_ptr failure; // under mutex: the first C++ exception of a worker

    void refuse(std::size_t flat) {
        std::size_t seen = refused.load(std::memory_order_relaxed);
        while (flat < seen && !refused.compare_exchange_weak(seen, flat)) {
        }
    }
};

/// python_call_depth 0 and released_work set for the lifetime of the object, so that
/// cancellation polls and lock_blocking leave the interpreter alone.
class ReleasedScope {
  public:
    explicit ReleasedScope(ReleasedWork work) : depth_(python_call_depth), work_(released_work) {
        python_call_depth = 0;
        released_work = work;
    }
    ~ReleasedScope() {
        python_call_depth = depth_;
        released_work = work_;
    }
    ReleasedScope(const ReleasedScope &) = delete;
    ReleasedScope &operator=(const ReleasedScope &) = delete;

  private:
    int depth_;
    ReleasedWork work_;
};

/// Lets fork() wait until no evaluation runs without the interpreter lock. Such an evaluation
/// may hold an internal mutex (a memo's) at any moment; forked then, the child would find it
/// locked for ever. While a fork is prepared, new evaluations wait at the gate. Evaluations
/// never wait for the interpreter lock inside the gate, so the forking thread, which holds it,
/// always gets through.
class ForkGateState {
  public:
    /// Created on first use with its fork handlers, never freed.
    static ForkGateState &instance() {
        static ForkGateState *const gate = new ForkGateState();
        return *gate;
    }
    void enter() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return !forking_; });
        ++active_;
    }
    void leave() {
        const std::lock_guard lock(mutex_);
        if (--active_ == 0) idle_.notify_all();
    }

  private:
    // The mutex stays locked from prepare to the end of the fork, in both processes.
    static void prepare() {
        ForkGateState &g = instance();
        std::unique_lock lock(g.mutex_);
        g.forking_ = true;
        g.idle_.wait(lock, [&] { return g.active_ == 0; });
        lock.release();
    }
    static void parent() {
        ForkGateState &g = instance();
        g.forking_ = false;
        g.mutex_.unlock();
        g.idle_.notify_all();
    }
    static void child() {
        ForkGateState &g = instance();
        g.forking_ = false;
        g.active_ = 0;
        // Threads that waited here exist only in the parent.
        new (&g.idle_) std::condition_variable();
        g.mutex_.unlock();
    }

    ForkGateState() {
        // Should the registration fail (no memory), a fork may catch an evaluation holding a
        // memo's mutex, as it could before this gate existed.
        (void)::pthread_atfork(prepare, parent, child);
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    int active_ = 0;       // evaluations in progress, under mutex_
    bool forking_ = false; // under mutex_
};

/// One stretch of evaluation inside the fork gate.
class Evaluating {
  public:
    Evaluating() : gate_(ForkGateState::instance()) { gate_.enter(); }
    ~Evaluating() { gate_.leave(); }
    Evaluating(const Evaluating &) = delete;
    Evaluating &operator=(const Evaluating &) = delete;

  private:
    ForkGateState &gate_;
};

void worker(const Elements &elements, Shared &shared) {
    try {
        const WignerThreadScratch scratch;
        const ReleasedScope released({&shared.stop});
        const std::size_t total = elements.total();
        for (;;) {
            const std::size_t begin = shared.next.fetch_add(kChunk);
            if (begin >= total) break;
            const std::size_t end = std::min(total, begin + kChunk);
            const Evaluating gate;
            for (Elements::Cursor c = elements.at(begin); c.flat < end; elements.advance(c)) {
                if (shared.stop.load(std::memory_order_relaxed) ||
                    c.flat >= shared.refused.load(std::memory_order_relaxed))
                    break;
                if (!elements.evaluate(c)) shared.refuse(c.flat);
            }
            if (shared.stop.load(std::memory_order_relaxed)) break;
        }
    } catch (const Cancelled &) {
        // The supervisor asked to stop.
    } catch (...) {
        const std::lock_guard lock(shared.mutex);
        if (!shared.failure) shared.failure = std::current_exception();
        shared.stop.store(true);
    }
    const std::lock_guard lock(shared.mutex);
    --shared.running;
    shared.finished.notify_all();
}

/// The interpreter lock released for the lifetime of the object.
class LockReleased {
  public:
    LockReleased() : state_(PyEval_SaveThread()) {}
    ~LockReleased() { PyEval_RestoreThread(state_); }
    LockReleased(const LockReleased &) = delete;
    LockReleased &operator=(const LockReleased &) = delete;
    /// Runs `body` with the lock held again.
    template <class F> auto held(F &&body) {
        PyEval_RestoreThread(state_);
        struct Again {
            PyThreadState *&s;
            ~Again() { s = PyEval_SaveThread(); }
        } again{state_};
        return body();
    }

  private:
    PyThreadState *state_;
};

/// Evaluates every element. False with an exception set when a signal handler raised one (for
/// Ctrl-C, KeyboardInterrupt); C++ exceptions of the evaluation pass on.
bool evaluate_all(const Elements &elements, Shared &shared) {
    const std::size_t total = elements.total();
    LockReleased unlocked;
    // First the calling thread alone, until the deadline: a symbol still running then is
    // abandoned (the cancellation hook stops it) and evaluated again by a worker.
    Elements::Cursor c = elements.at(0);
    {
        const ReleasedScope released(
            {nullptr, steady_ns() + std::chrono::nanoseconds(kInlineSlice).count()});
        const std::int64_t deadline = released_work.deadline_ns;
        const Evaluating gate;
        try {
            for (; c.flat < total; elements.advance(c)) {
                if ((c.flat & 15) == 15 && steady_ns() >= deadline) break;
                if (!elements.evaluate(c)) {
                    shared.refuse(c.flat);
                    return true;
                }
            }
        } catch (const Cancelled &) {
        }
    }
    std::size_t flat = c.flat;
    if (flat == total) return true;
    if (unlocked.held([] { return PyErr_CheckSignals(); }) < 0) return false;

    shared.next.store(flat);
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
    std::vector<std::thread> threads;
    threads.reserve(workers); // so that only a thread's start can fail below
    bool interrupted = false;
    try {
        for (unsigned w = 0; w < workers; ++w) {
            {
                const std::lock_guard lock(shared.mutex);
                ++shared.running;
            }
            try {
                threads.emplace_back(worker, std::cref(elements), std::ref(shared));
            } catch (...) {
                const std::lock_guard lock(shared.mutex);
                --shared.running;
                throw;
            }
        }
    } catch (const std::system_error &) {
        // No thread could be started (a limit on threads): the calling thread carries on alone
        // without a deadline, checking for signals between elements every few milliseconds.
    }
    if (threads.empty()) {
        const ReleasedScope released({&shared.stop});
        std::int64_t next_check = steady_ns() + std::chrono::nanoseconds(kSignalInterval).count();
        for (; c.flat < total; elements.advance(c)) {
            bool refused = false;
            {
                const Evaluating gate;
                refused = !elements.evaluate(c);
            }
            if (refused) {
                shared.refuse(c.flat);
                break;
            }
            if (steady_ns() >= next_check) {
                if (unlocked.held([] { return PyErr_CheckSignals(); }) < 0) return false;
                next_check = steady_ns() + std::chrono::nanoseconds(kSignalInterval).count();
            }
        }
        return true;
    }
    for (;;) {
        {
            std::unique_lock lock(shared.mutex);
            if (shared.finished.wait_for(lock, kSignalInterval,
                                         [&] { return shared.running == 0; }))
                break;
        }
        if (!interrupted && unlocked.held([] { return PyErr_CheckSignals(); }) < 0) {
            interrupted = true;
            shared.stop.store(true);
        }
    }
    for (std::thread &t : threads) t.join();
    return !interrupted;
}

} // namespace

PyObject *symbol_call(const SymbolKind &kind, PyObject *args, PyObject *kwargs) {
    PyObject *argv[kMaxArity] = {};
    if (!parse_args(args, kwargs, kind.function,
                    std::span<const char *const>(kind.names, kind.arity),
                    std::span<PyObject *>(argv, kind.arity)))
        return nullptr;
    std::int32_t v[kMaxArity] = {};
    bool array = false;
    for (std::size_t i = 0; i < kind.arity; ++i) {
        const Form form = classify(kind, i, argv[i], v[i]);
        if (form == Form::Failed) return nullptr;
        array = array || form == Form::Array;
    }
    if (!array) {
        double value = 0.0;
        if (!kind.evaluate(v, value)) {
            kind.raise_refused(kind, v, "");
            return nullptr;
        }
        return PyFloat_FromDouble(value);
    }

    if (!ensure_numpy("array arguments")) return nullptr;
    std::vector<ArrayArg> converted(kind.arity);
    for (std::size_t i = 0; i < kind.arity; ++i)
        if (!convert_array_arg(kind, i, argv[i], converted[i])) return nullptr;
    std::vector<std::size_t> shape;
    if (!broadcast(kind, converted, shape)) return nullptr;
    NDArray result = NDArray::uninitialized(shape);
    const Elements elements(kind, converted, shape, result.data());
    Shared shared;
    if (elements.total() > 0) {
        if (!evaluate_all(elements, shared)) return nullptr;
        if (shared.failure) std::rethrow_exception(shared.failure);
        const std::size_t refused = shared.refused.load();
        if (refused != kNone) {
            std::int32_t w[kMaxArity];
            elements.arguments(elements.at(refused), w);
            const std::string suffix =
                " (element " + index_text(unflatten(refused, elements.shape())) + ")";
            kind.raise_refused(kind, w, suffix.c_str());
            return nullptr;
        }
    }
    return to_numpy(result);
}

} // namespace zelqua::py
