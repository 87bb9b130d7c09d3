// Private interface of the binding layer: class objects, wrapping, argument conversion,
// error translation and array conversion.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bindings/pyref.hpp"
#include "builders/om_basis/om_basis.hpp"
#include "core/cgspec.hpp"
#include "core/memory_budget.hpp"
#include "core/values.hpp"
#include "error/cancel.hpp"
#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua::py {

/// The instance layout of every class: the object header and exactly one core value.
template <class T> struct Box {
    PyObject_HEAD
    T value;
};

template <class T> const T &unbox(PyObject *self) noexcept {
    return reinterpret_cast<Box<T> *>(self)->value;
}

/// Allocates an instance of `type` holding `value` (new reference, or null with an exception).
template <class T> PyObject *box_new(PyTypeObject *type, T value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject *obj = alloc(type, 0);
    if (obj == nullptr) return nullptr;
    new (&reinterpret_cast<Box<T> *>(obj)->value) T(std::move(value));
    return obj;
}

/// tp_dealloc of every class: destroys the value, frees the memory, drops the type reference.
template <class T> void box_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    reinterpret_cast<Box<T> *>(self)->value.~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    PyRef::steal(reinterpret_cast<PyObject *>(type)).reset();
}

/// A function of any method-table signature as the PyCFunction a table stores; the interpreter
/// calls it through the signature its flags name. The detour through void (*)() keeps
/// -Wcast-function-type quiet.
template <auto F> constexpr PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

/// The binding layer's process-wide state. Every member is read and written only with the
/// interpreter lock held, which guards it; CPython makes that lock afresh in a forked child, so
/// the child keeps this state as it is (class objects stay valid there). Never freed: objects of
/// these classes may outlive the module during interpreter shutdown.
struct BindingsState {
    PyTypeObject *spin = nullptr; ///< class objects, made on first need
    PyTypeObject *direction = nullptr;
    PyTypeObject *edge = nullptr;
    PyTypeObject *contraction = nullptr;
    PyTypeObject *cgspec = nullptr;
    PyTypeObject *array_owner = nullptr;  ///< zelqua._ArrayOwner, made with the first array
    PyObject *internal_failure = nullptr; ///< the InternalFailure class, made on first need
    bool numpy_ready = false;             ///< NumPy's C API table was imported
};
extern BindingsState bindings_state;

/// Creates the process-wide class object on first need; later calls return the same one.
/// Borrowed (never freed), or null with an exception.
PyTypeObject *class_object(PyTypeObject *&slot, PyType_Spec &spec);

// Process-wide class objects (borrowed, or null with an exception set).
PyTypeObject *direction_type();
PyTypeObject *spin_type();
PyTypeObject *edge_type();
PyTypeObject *cgspec_type();
PyTypeObject *contraction_type();

// New instances holding a copy of the value (new reference, or null with an exception).
PyObject *wrap(Spin value);
PyObject *wrap(Direction value);
PyObject *wrap(Edge value);
PyObject *wrap(CGSpec value);
PyObject *wrap(Contraction value);

/// A new list holding make_item(x) (each a new reference) for every x of `values`
/// (new reference, or null with an exception).
template <class Range, class F> PyObject *to_list(const Range &values, F &&make_item) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto &x : values) {
        PyObject *item = make_item(x);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), i++, item); // steals item
    }
    return list.release();
}

/// A fresh NumPy array over the array's buffer, without copying (new reference).
PyObject *to_numpy(const NDArray &array);

/// Binds positional and keyword arguments to the required parameters `names` (borrowed
/// references in `out`). Call-shape errors are TypeErrors naming `function` and the parameter.
bool parse_args(PyObject *args, PyObject *kwargs, const char *function,
                std::span<const char *const> names, std::span<PyObject *> out);

template <std::size_t N>
bool parse_args(PyObject *args, PyObject *kwargs, const char *function,
                const char *const (&names)[N], PyObject *(&out)[N]) {
    return parse_args(args, kwargs, function, std::span<const char *const>(names),
                      std::span<PyObject *>(out));
}

// Argument conversion. Each returns false with an exception set: TypeErrors are re-raised as
// "argument '{name}': {message}" with the original as __cause__; OverflowErrors name the argument.
bool convert_i32(PyObject *obj, const char *name, std::int32_t &out);
bool convert_u64_list(PyObject *obj, const char *name, std::vector<std::uint64_t> &out);
bool convert_edges(PyObject *obj, const char *name, std::vector<Edge> &out);
/// Checks that `obj` is an instance of `type`; `expected` names the class in the message.
bool check_instance(PyObject *obj, PyTypeObject *type, const char *name, const char *expected);

/// The name of the object's type, for messages.
std::string type_name(PyObject *obj);
/// A str from UTF-8 bytes, invalid sequences replaced (new reference).
PyObject *str_from_utf8(const std::string &text);

/// Raises the Python exception of a core error.
void raise_error(const ZelquaError &error);
/// Writes the diagnostic line and raises the internal-failure exception with `text`.
void raise_internal_failure(const char *where, const std::string &text);
/// Translates the C++ exception being handled; call only inside a catch block.
void translate_exception(const char *where) noexcept;

/// Depth of calls from Python running on this thread: only inside one does this thread hold the
/// interpreter lock for sure, so only there may the cancellation hook ask the interpreter.
/// Initial-exec TLS, like every thread_local here: a thread's first touch must not allocate.
[[gnu::tls_model("initial-exec")]] inline thread_local int python_call_depth = 0;

struct PythonCallScope {
    PythonCallScope() noexcept { ++python_call_depth; }
    ~PythonCallScope() { --python_call_depth; }
    PythonCallScope(const PythonCallScope &) = delete;
    PythonCallScope &operator=(const PythonCallScope &) = delete;
};

/// Runs `body` (returning R), turning any C++ exception into a Python exception and `error`.
template <class R, class F> R guarded(const char *where, R error, F &&body) noexcept {
    const PythonCallScope scope;
    try {
        return body();
    } catch (...) {
        translate_exception(where);
        return error;
    }
}

/// Raises, as a RuntimeWarning, a notice the core left for the caller (an invalid
/// ZELQUA_MEMORY_LIMIT); `result` is the call's new reference, dropped (null returned) when the
/// warning is turned into an exception (python -W error).
PyObject *report_notices(PyObject *result) noexcept;

/// Whether the core left a notice for the caller; cheap enough for every call.
inline bool notice_pending() noexcept {
    try {
        return memory_account().warning_pending();
    } catch (const std::bad_alloc &) {
        return false; // no account: nothing was read, so nothing to report
    }
}

/// Runs a member body that returns a new reference or null.
template <class F> PyObject *guarded(const char *where, F &&body) noexcept {
    PyObject *result = guarded<PyObject *>(where, nullptr, std::forward<F>(body));
    // A failed call keeps the notice for the next one: no warning while an exception is set.
    if (result != nullptr && notice_pending()) return report_notices(result);
    return result;
}

/// Wraps a core Result: the value through `wrap_fn`, an error through raise_error.
template <class T, class W> PyObject *wrap_result(Result<T> result, W &&wrap_fn) {
    if (!result) {
        raise_error(result.error());
        return nullptr;
    }
    return wrap_fn(std::move(*result));
}

/// SipHash-1-3 with zero keys, as a Python hash (-1 mapped to -2).
Py_hash_t standard_hash(std::span<const std::uint8_t> bytes) noexcept;

/// Little-endian byte image builder for the standard hash.
class HashBytes {
  public:
    void put_i32(std::int32_t v) {
        put(static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)), 4);
    }
    void put_u64(std::uint64_t v) { put(v, 8); }
    Py_hash_t hash() const noexcept { return standard_hash(bytes_); }

  private:
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> bytes_;
};

/// The comparison protocol shared by all classes: `==` compares values of two instances of
/// `type`, `!=` negates the interpreter's full `==`, everything else is NotImplemented.
template <class T> PyObject *richcompare_eq(PyObject *a, PyObject *b, int op, PyTypeObject *type) {
    if (op == Py_NE) {
        PyRef eq = PyRef::steal(PyObject_RichCompare(a, b, Py_EQ));
        if (!eq) return nullptr;
        const int truth = PyObject_IsTrue(eq.get());
        if (truth < 0) return nullptr;
        return PyBool_FromLong(!truth);
    }
    if (op == Py_EQ && type != nullptr && PyObject_TypeCheck(a, type) &&
        PyObject_TypeCheck(b, type))
        return PyBool_FromLong(unbox<T>(a) == unbox<T>(b));
    return Py_NewRef(Py_NotImplemented);
}

// Pickling and copying, shared by all classes. The classes are named "builtins.X", where pickle
// cannot find them, so __reduce__ names the module function zelqua._reconstruct instead, with
// the class name and a state of plain ints, lists and tuples; _reconstruct rebuilds the value
// through the same checks as the public constructors. Instances are immutable, so a copy, deep
// or not, is the instance itself.

/// (zelqua._reconstruct, (class_name, state)) for __reduce__ (new reference, or null with an
/// exception); a null `state` passes its exception on.
PyObject *reduce_to(const char *class_name, PyRef state);
/// zelqua._reconstruct(kind, state): the instance of class `kind` with that state.
PyObject *reconstruct(PyObject *module, PyObject *args, PyObject *kwargs);
/// The state __reduce__ gives for one edge: (j_doubled, direction sign) (new reference).
PyObject *edge_state(const Edge &edge);
/// The edge of an edge state; nothing, with an exception set, when the state is malformed.
std::optional<Edge> edge_from_state(PyObject *state);
/// A CGSpec instance from its state, a sequence of edge states (new reference, or null).
PyObject *cgspec_from_state(PyObject *state);
PyObject *copy_self(PyObject *self, PyObject *);
PyObject *deepcopy_self(PyObject *self, PyObject *memo);

/// Method-table entries of __copy__ and __deepcopy__, for every class.
inline constexpr PyMethodDef kCopyMethod = {
    "__copy__", copy_self, METH_NOARGS,
    "__copy__($self, /)\n--\n\nReturn the instance itself: instances are immutable."};
inline constexpr PyMethodDef kDeepCopyMethod = {
    "__deepcopy__", deepcopy_self, METH_O,
    "__deepcopy__($self, memo, /)\n--\n\nReturn the instance itself: instances are immutable."};

// Functions of the module, in registration order; each is also listed in __all__.
extern PyMethodDef module_functions[];
// Functions of the module that stay out of __all__: clebsch_gordan, the cache figures and the
// pickle helper.
extern PyMethodDef module_extra_functions[];

} // namespace zelqua::py
