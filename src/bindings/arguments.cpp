// Argument binding and conversion between Python objects and core values.
#include <limits>

#include "bindings/bindings.hpp"

namespace zelqua::py {
namespace {

// Longest sequence argument accepted: far beyond any real tensor, and small enough that a lazy
// sequence such as range(10**12) is refused at once instead of exhausting memory.
constexpr Py_ssize_t kMaxSequenceLength = Py_ssize_t{1} << 24;

/// Re-raises a pending TypeError as "argument '{name}': {message}" caused by the original.
void wrap_type_error(const char *name) {
    // Only a TypeError is rewrapped. OverflowError, ValueError, IndexError and any other pending
    // exception are left exactly as raised, so callers can call this after any failure.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *raw_type = nullptr, *raw_value = nullptr, *raw_tb = nullptr;
    PyErr_Fetch(&raw_type, &raw_value, &raw_tb);
    // PyErr_Fetch clears the error indicator. Normalizing turns the fetched value into an
    // exception instance, so PyObject_Str and PyException_SetCause below get a real exception
    // object.
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_tb);
    PyRef type = PyRef::steal(raw_type), value = PyRef::steal(raw_value), tb = PyRef::steal(raw_tb);
    // The fetched traceback is held apart from the value. Putting it back on the value keeps the
    // original failure site visible through __cause__.
    if (tb) PyException_SetTraceback(value.get(), tb.get());
    PyRef message = PyRef::steal(PyObject_Str(value.get()));
    // If a step here fails, the new failure stays pending. The fetched TypeError is dropped when
    // the PyRefs go out of scope.
    if (!message) return;
    PyRef text = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, message.get()));
    if (!text) return;
    // The TypeError class is called to build an instance so a cause can be attached before
    // raising. PyErr_SetObject then raises that instance as it is.
    PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
    if (!exc) return;
    // Our reference to the original is handed over, because PyException_SetCause steals it.
    PyException_SetCause(exc.get(), value.release()); // steals the cause
    PyErr_SetObject(PyExc_TypeError, exc.get());
}

// Always returns false, so bool paths can write `return type_error(...)`, as the Edge check in
// convert_edges does. If building the text fails, that error (for example a MemoryError) stays
// pending and is not rewrapped.
bool type_error(const char *name, const std::string &message) {
    PyRef text = PyRef::steal(str_from_utf8(message));
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
    wrap_type_error(name);
    return false;
}

/// Length of a sequence argument (str refused), or -1 with an exception.
Py_ssize_t sequence_length(PyObject *obj, const char *name, const char *of_what) {
    // str is refused explicitly because it passes PySequence_Check. Without this, "abc" would be
    // read as a sequence of three one-character strings.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        type_error(name,
                   "expected a sequence of " + std::string(of_what) + ", got " + type_name(obj));
        return -1;
    }
    // An object with __getitem__ but no __len__ passes the check above but fails here with a
    // TypeError, which is then rewrapped with the argument name.
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) {
        wrap_type_error(name);
        return -1;
    }
    // The bound is 2^24 = 16777216 items. For range(10**12) the length alone already exceeds it,
    // so the call fails with a ValueError (not rewrapped) before any item is fetched.
    if (n > kMaxSequenceLength) {
        PyErr_Format(PyExc_ValueError,
                     "argument '%s': sequence of %zd items exceeds the supported length of %zd",
                     name, n, kMaxSequenceLength);
        return -1;
    }
    return n;
}

} // namespace

std::string type_name(PyObject *obj) {
    // On any failure it falls back to "object" and clears the error, so messages can be built
    // without leaving a stray exception set.
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "object";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

PyObject *str_from_utf8(const std::string &text) {
    // With "replace", invalid bytes become U+FFFD instead of failing, so a core message with
    // broken UTF-8 still yields a str.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

bool parse_args(PyObject *args, PyObject *kwargs, const char *function,
                std::span<const char *const> names, std::span<PyObject *> out) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
    // Fails with -1 only when args is not a tuple. The error set by PyTuple_Size is then passed
    // on.
    const Py_ssize_t nargs = PyTuple_Size(args);
    if (nargs < 0) return false;
    // Example: names {"edges"} and f(a, b) give nargs 2 > n 1, so the message is "takes 1
    // positional argument but 2 were given".
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                     function, n, n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    // Positional items fill the first slots as borrowed references. The remaining slots start null
    // so the final pass can spot any parameter that no keyword supplied.
    for (Py_ssize_t i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = i < nargs ? PyTuple_GetItem(args, i) : nullptr;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
                return false;
            }
            Py_ssize_t index = 0;
            // Linear search by name: each keyword costs up to n ASCII comparisons. An index equal
            // to n means no parameter has that name.
            while (index < n && PyUnicode_CompareWithASCIIString(
                                    key, names[static_cast<std::size_t>(index)]) != 0)
                ++index;
            if (index == n) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             function, key);
                return false;
            }
            // The keyword names a slot already filled by position. Example: names {"axes"} and
            // f([0], axes=[1]) give index 0 < nargs 1, and the message reports position 1
            // (1-based). Two keywords cannot collide, since dict keys are unique.
            if (index < nargs) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for argument '%s' (given by position %zd "
                             "and by keyword)",
                             function, names[static_cast<std::size_t>(index)], index + 1);
                return false;
            }
            out[static_cast<std::size_t>(index)] = value;
        }
    }
    // Every parameter is required, with no defaults. The first still-null slot in declaration
    // order is reported.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (out[static_cast<std::size_t>(i)] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function,
                         names[static_cast<std::size_t>(i)], i + 1);
            return false;
        }
    return true;
}

bool convert_i32(PyObject *obj, const char *name, std::int32_t &out) {
    // PyNumber_Index accepts int and objects with __index__. A float or a str fails with a
    // TypeError, which is rewrapped with the argument name.
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
        wrap_type_error(name);
        return false;
    }
    int overflow = 0;
    // Out-of-range values only set the overflow flag, without an exception. A -1 together with a
    // pending error is some other failure, and it is passed on.
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // Example: 2**31 gives v = 2147483648 > INT32_MAX, so OverflowError. -2**31 is the smallest
    // accepted value.
    if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
        PyErr_Format(PyExc_OverflowError,
                     "argument '%s': int out of range for a signed 32-bit integer "
                     "(-2147483648 to 2147483647)",
                     name);
        return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}

// A sequence item costs a lookup, a type check and a copy: a few dozen inner operations.
constexpr std::int64_t kItemWork = 32;

/// Converts each item of a sequence argument with `convert_item(index, item)`. A sequence near
/// the length bound takes long enough to convert that the loop polls for cancellation.
template <class F>
bool convert_sequence(PyObject *obj, const char *name, const char *of_what, F &&convert_item) {
    // The length is read once. If the sequence shrinks while items convert, PySequence_GetItem
    // fails, and a non-TypeError such as IndexError passes through unchanged.
    const Py_ssize_t n = sequence_length(obj, name, of_what);
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
        if (!item) {
            wrap_type_error(name);
            return false;
        }
        if (!convert_item(i, item.get())) return false;
        // Each converted item reports kItemWork units of work to poll_cancel.
        poll_cancel(kItemWork);
    }
    return true;
}

bool convert_u64_list(PyObject *obj, const char *name, std::vector<std::uint64_t> &out) {
    // Cleared first, so stale values never mix in. On failure, out keeps the items converted
    // before the bad one.
    out.clear();
    return convert_sequence(obj, name, "integers", [&](Py_ssize_t i, PyObject *item) {
        PyRef index = PyRef::steal(PyNumber_Index(item));
        if (!index) {
            wrap_type_error(name);
            return false;
        }
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        // ULLONG_MAX is itself a valid item, so only a pending error marks failure. Negative ints
        // also overflow here. Example: item 1 being -1 raises "item 1 out of range".
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            // Errors other than OverflowError, such as a MemoryError, pass through as raised.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError,
                         "argument '%s': item %zd out of range for an unsigned 64-bit integer "
                         "(0 to 18446744073709551615)",
                         name, i);
            return false;
        }
        out.push_back(v);
        return true;
    });
}

bool convert_edges(PyObject *obj, const char *name, std::vector<Edge> &out) {
    // The class is fetched first. If it cannot be made, its exception is already set and out is
    // left untouched.
    PyTypeObject *edge = edge_type();
    if (edge == nullptr) return false;
    out.clear();
    return convert_sequence(obj, name, "Edge", [&](Py_ssize_t i, PyObject *item) {
        // Example message: "argument 'edges': item 2: expected Edge, got int". type_error rewraps
        // it with the argument name.
        if (!PyObject_TypeCheck(item, edge))
            return type_error(name, "item " + std::to_string(i) + ": expected Edge, got " +
                                        type_name(item));
        // The Edge value is copied out of the instance into the vector.
        out.push_back(unbox<Edge>(item));
        return true;
    });
}

bool check_instance(PyObject *obj, PyTypeObject *type, const char *name, const char *expected) {
    // A null type means making the class failed with an exception already pending, so no second
    // message is raised.
    if (type == nullptr) return false;
    if (PyObject_TypeCheck(obj, type)) return true;
    return type_error(name, std::string("expected ") + expected + ", got " + type_name(obj));
}

} // namespace zelqua::py
