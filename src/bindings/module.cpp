// Module definition and the execution step that registers the classes and functions.
#include "bindings/bindings.hpp"
#include "bindings/symbol_arrays.hpp"
#include "error/blocking.hpp"

namespace zelqua::py {

BindingsState bindings_state;

namespace {

constexpr const char *kModuleDoc =
    "Zelqua: SU(2) X-symbols for Tensor Networks\n"
    "\n"
    "A library for computing SU(2) X-symbols (recoupling coefficients) for\n"
    "arbitrary tensor network contractions using left-associative fusion trees.\n"
    "\n"
    "Features\n"
    "--------\n"
    "- Compute X-symbols for arbitrary tensor network contractions\n"
    "- Compute R-symbols for tensor edge permutations\n"
    "- Automatic caching of computed basis data using SQLite\n"
    "- Thread-safe database connection management\n"
    "- Real-valued Condon-Shortley convention for CG coefficients\n"
    "\n"
    "Configuration\n"
    "-------------\n"
    "Set the ZELQUA_CACHE_PATH environment variable to specify the cache\n"
    "directory. All cache databases will be stored in this directory:\n"
    "- cgbasis.db (canonical basis cache)\n"
    "Default directory: .zelqua/\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import zelqua\n"
    ">>> # Create spins\n"
    ">>> j_half = zelqua.Spin(1)  # j=1/2\n"
    ">>> j1 = zelqua.Spin(2)      # j=1\n"
    ">>>\n"
    ">>> # Create edges\n"
    ">>> edges_a = [\n"
    "...     zelqua.Edge.incoming(j_half),\n"
    "...     zelqua.Edge.incoming(j_half),\n"
    "...     zelqua.Edge.outgoing(j1)\n"
    "... ]\n"
    ">>> spec_a = zelqua.CGSpec.from_edges(edges_a)\n"
    ">>> spec_b = zelqua.CGSpec.from_edges([\n"
    "...     zelqua.Edge.incoming(j1),\n"
    "...     zelqua.Edge.outgoing(j_half),\n"
    "...     zelqua.Edge.outgoing(j_half)\n"
    "... ])\n"
    ">>>\n"
    ">>> # Compute X-symbol\n"
    ">>> contraction = zelqua.Contraction([2], [0])\n"
    ">>> x_array, spec_c = zelqua.compute_xsymbol(spec_a, spec_b, contraction)";

/// Appends `name` to the module's `__all__` (created when missing) and sets the attribute.
/// A name already listed is not appended again, so re-running the step (a reload) keeps
/// `__all__` free of duplicates.
bool add_value(PyObject *module, PyObject *name, PyObject *value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    } else if (!PyList_Check(all.get())) {
        PyErr_Format(PyExc_TypeError, "module __all__ must be a list, not %s",
                     type_name(all.get()).c_str());
        return false;
    }
    const int listed = PySequence_Contains(all.get(), name);
    if (listed < 0) return false;
    if (listed == 0 && PyList_Append(all.get(), name) < 0) return false;
    return PyObject_SetAttr(module, name, value) == 0;
}

/// The cancellation hook that long computations poll every few milliseconds. The interpreter's
/// C-level signal handler only records a signal; PyErr_CheckSignals runs the Python handler,
/// and a KeyboardInterrupt (or whatever a handler raises) is left pending for the binding
/// boundary to return. A call holds the interpreter lock throughout, except an array call of a
/// Wigner symbol or CG coefficient while it evaluates (bindings/symbol_arrays.cpp).
bool python_cancel_requested() {
    // Outside a call from Python this thread may not hold the interpreter lock: work that runs
    // without it stops when its supervisor says so.
    if (python_call_depth == 0) return released_work_should_stop();
    // Handlers must not run over a pending exception; the signal stays recorded and the
    // interpreter handles it at its next check.
    if (PyErr_Occurred() != nullptr) return false;
    // Off the main thread this does nothing and returns 0: only the main thread handles signals.
    return PyErr_CheckSignals() < 0;
}

/// A thread about to wait for an internal mutex lets other Python threads run meanwhile: the
/// mutex's holder may itself be waiting for the interpreter lock (a signal handler run at one of
/// its cancellation polls lets another thread in).
void *release_interpreter_lock() {
    if (python_call_depth == 0) return nullptr; // not a call from Python: no lock to release
    return PyEval_SaveThread();
}
void restore_interpreter_lock(void *state) {
    PyEval_RestoreThread(static_cast<PyThreadState *>(state));
}

int module_exec(PyObject *module) {
    set_cancel_hook(python_cancel_requested);
    set_blocking_hooks({release_interpreter_lock, restore_interpreter_lock});
    return guarded<int>("module initialisation", -1, [&] {
        if (!PyModule_Check(module)) {
            PyErr_Format(PyExc_TypeError, "expected a module object, got %s",
                         type_name(module).c_str());
            return -1;
        }
        PyTypeObject *(*const classes[])() = {direction_type, spin_type, edge_type, cgspec_type,
                                              contraction_type};
        for (auto get_class : classes) {
            PyTypeObject *cls = get_class();
            if (cls == nullptr) return -1;
            PyRef name = PyRef::steal(PyType_GetName(cls));
            if (!name || !add_value(module, name.get(), reinterpret_cast<PyObject *>(cls)))
                return -1;
        }
        PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        for (PyMethodDef *def = module_functions; def->ml_name != nullptr; ++def) {
            PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
            if (!fn) return -1;
            PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
            if (!name) return -1;
            if (!PyUnicode_Check(name.get())) {
                PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
                return -1;
            }
            if (!add_value(module, name.get(), fn.get())) return -1;
        }
        // Not in __all__; ZELQUA_VERSION comes from the package metadata, through the build.
        if (PyModule_AddStringConstant(module, "__version__", ZELQUA_VERSION) < 0) return -1;
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

// The method table holds the functions kept out of __all__; the execution step adds the others.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "zelqua", kModuleDoc, 0,       module_extra_functions,
    module_slots,          nullptr,  nullptr,    nullptr,
};

} // namespace
} // namespace zelqua::py

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_zelqua(void) {
    return PyModuleDef_Init(&zelqua::py::module_def);
}
