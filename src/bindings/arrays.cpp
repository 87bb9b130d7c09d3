// NumPy results without copying: the computed buffer is handed to an owner object that the
// array keeps as its base. NumPy's C API is obtained on the first array result only, so the
// module imports where NumPy is absent.
#include "bindings/bindings.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL zelqua_ARRAY_API
#include <numpy/arrayobject.h>

#include <memory>

namespace zelqua::py {
namespace {

// NumPy's historical limit on the number of axes; results beyond it are refused.
constexpr std::size_t kMaxNumpyAxes = 32;

/// Keeps the computed buffer alive for as long as any array refers to it.
using OwnedBuffer = std::shared_ptr<double[]>;

PyTypeObject *&owner_slot = bindings_state.array_owner;

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(box_dealloc<OwnedBuffer>)},
    {Py_tp_doc, const_cast<char *>("Holds the memory of arrays returned by zelqua.")},
    {0, nullptr},
};
PyType_Spec owner_spec = {
    "zelqua._ArrayOwner", sizeof(Box<OwnedBuffer>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, owner_slots};

bool &numpy_ready = bindings_state.numpy_ready;

/// Raises the internal failure for a NumPy that cannot be found or loaded, with the pending
/// exception's text as the reason.
void raise_numpy_unavailable(const char *where) {
    std::string reason = "NumPy is required to return arrays but could not be imported";
    PyObject *raw_type = nullptr, *raw_value = nullptr, *raw_tb = nullptr;
    PyErr_Fetch(&raw_type, &raw_value, &raw_tb);
    PyRef type = PyRef::steal(raw_type), value = PyRef::steal(raw_value), tb = PyRef::steal(raw_tb);
    if (value) {
        PyRef text = PyRef::steal(PyObject_Str(value.get()));
        const char *utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
        if (utf8 != nullptr) reason += std::string(": ") + utf8;
        PyErr_Clear();
    }
    raise_internal_failure(where, reason);
}

} // namespace

/// Imports NumPy's C API on first need; raises the internal failure when NumPy is unavailable.
///
/// The import runs Python code, so other exceptions can surface from it: a KeyboardInterrupt,
/// a MemoryError, a RecursionError, whatever a signal handler or NumPy's own start-up raises.
/// Those are the caller's and pass through unchanged. Only two outcomes mean "NumPy cannot be
/// found or loaded": `import numpy` fails with an ImportError (ModuleNotFoundError included:
/// not installed, blocked, or a broken extension that does not load), or NumPy imports but the
/// handshake with its C API fails, which it reports as an ImportError, AttributeError or
/// RuntimeError (missing or incompatible C API).
bool ensure_numpy(const char *where) {
    if (numpy_ready) return true;
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) {
        if (PyErr_ExceptionMatches(PyExc_ImportError)) raise_numpy_unavailable(where);
        return false;
    }
    if (_import_array() < 0) {
        const bool handshake = PyErr_ExceptionMatches(PyExc_ImportError) ||
                               PyErr_ExceptionMatches(PyExc_AttributeError) ||
                               (PyErr_ExceptionMatches(PyExc_RuntimeError) &&
                                !PyErr_ExceptionMatches(PyExc_RecursionError));
        if (handshake) raise_numpy_unavailable(where);
        return false;
    }
    numpy_ready = true;
    return true;
}

PyObject *to_numpy(const NDArray &array) {
    if (!ensure_numpy("array conversion")) return nullptr;
    if (array.rank() > kMaxNumpyAxes) {
        raise_internal_failure("array conversion", "result has " + std::to_string(array.rank()) +
                                                       " axes, more than NumPy's limit of 32");
        return nullptr;
    }
    PyTypeObject *owner_type = class_object(owner_slot, owner_spec);
    if (owner_type == nullptr) return nullptr;
    PyRef owner = PyRef::steal(box_new(owner_type, OwnedBuffer(array.buffer())));
    if (!owner) return nullptr;

    npy_intp dims[kMaxNumpyAxes], strides[kMaxNumpyAxes];
    for (std::size_t i = 0; i < array.rank(); ++i) {
        dims[i] = static_cast<npy_intp>(array.shape()[i]);
        strides[i] =
            static_cast<npy_intp>(array.strides()[i]) * static_cast<npy_intp>(sizeof(double));
    }
    PyArray_Descr *descr = PyArray_DescrFromType(NPY_FLOAT64); // new reference, stolen below
    if (descr == nullptr) return nullptr;
    PyRef result = PyRef::steal(PyArray_NewFromDescr(
        &PyArray_Type, descr, static_cast<int>(array.rank()), dims, strides,
        const_cast<double *>(array.data()), NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED, nullptr));
    if (!result) return nullptr;
    // SetBaseObject steals the owner reference, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(result.get()), owner.release()) < 0)
        return nullptr;
    return result.release();
}

} // namespace zelqua::py
