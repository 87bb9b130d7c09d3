// Error mapping: core errors and C++ exceptions become Python exceptions, at one boundary.
#include <cstdio>

#include "bindings/bindings.hpp"

namespace zelqua::py {
namespace {

PyObject *internal_failure_type = nullptr;

constexpr const char *kInternalFailureDoc =
    "An internal invariant of zelqua failed.\n"
    "\n"
    "Raised for a request the checks of the library cannot express as an ordinary error\n"
    "(for example a NumPy that cannot be imported). It derives from\n"
    "BaseException, so ``except Exception`` does not swallow it.";

/// The internal-failure exception class, created once per process (borrowed).
PyObject *internal_failure_class() {
    if (internal_failure_type == nullptr) {
        PyObject *created = PyErr_NewExceptionWithDoc("zelqua.InternalFailure", kInternalFailureDoc,
                                                      PyExc_BaseException, nullptr);
        // Creation may run arbitrary code (garbage collection); keep whichever class came first.
        if (internal_failure_type == nullptr)
            internal_failure_type = created;
        else
            PyRef::steal(created).reset();
    }
    return internal_failure_type;
}

} // namespace

void raise_error(const ZelquaError &error) {
    std::string message;
    PyObject *kind = PyExc_RuntimeError;
    switch (error.kind()) {
    case ErrorKind::InvalidSpin:
        kind = PyExc_ValueError;
        message = "Invalid spin value: " + std::to_string(error.int0());
        break;
    case ErrorKind::TriangleViolation:
        kind = PyExc_ValueError;
        message = "Triangle inequality violation: j1=" + std::to_string(error.int0()) +
                  ", j2=" + std::to_string(error.int1()) + ", j3=" + std::to_string(error.int2());
        break;
    case ErrorKind::InvalidMagneticNumber:
        kind = PyExc_ValueError;
        message = "Invalid magnetic number " + std::to_string(error.int1()) + " for spin " +
                  std::to_string(error.int0());
        break;
    case ErrorKind::InvalidContraction:
        kind = PyExc_ValueError;
        message = "Invalid contraction: " + error.text();
        break;
    case ErrorKind::InvalidCGTSpec:
        kind = PyExc_ValueError;
        message = "Invalid CGSpec: " + error.text();
        break;
    case ErrorKind::CacheError:
        message = "Cache error: " + error.text();
        break;
    case ErrorKind::EdgeNotFound:
    case ErrorKind::IncompatibleEdges:
    case ErrorKind::DimensionMismatch:
    case ErrorKind::IndexOutOfBounds:
        message = "Zelqua error: " + error.to_string();
        break;
    }
    PyRef text = PyRef::steal(str_from_utf8(message));
    if (text) PyErr_SetObject(kind, text.get());
}

void raise_internal_failure(const char *where, const std::string &text) {
    // One diagnostic line on the process's standard error; the full text is in the exception.
    std::string line = text;
    for (char &c : line)
        if (c == '\n') c = ' ';
    std::fprintf(stderr, "zelqua: internal failure in %s: %s\n", where, line.c_str());
    std::fflush(stderr);
    PyObject *cls = internal_failure_class();
    if (cls == nullptr) return;
    PyRef message = PyRef::steal(str_from_utf8(text));
    if (message) PyErr_SetObject(cls, message.get());
}

void translate_exception(const char *where) noexcept {
    try {
        throw;
    } catch (const Cancelled &) {
        // The hook stopped the computation and left its exception (KeyboardInterrupt, or what a
        // signal handler raised) pending: that is the call's result.
        if (PyErr_Occurred() != nullptr) return;
        try {
            raise_internal_failure(where, "computation cancelled with no exception pending");
        } catch (...) {
            PyErr_NoMemory();
        }
    } catch (const ArrayTooLarge &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        try {
            raise_internal_failure(where, e.what());
        } catch (...) {
            PyErr_NoMemory();
        }
    } catch (...) {
        try {
            raise_internal_failure(where, "unknown C++ exception");
        } catch (...) {
            PyErr_NoMemory();
        }
    }
}

} // namespace zelqua::py
