// Error mapping: core errors and C++ exceptions become Python exceptions, at one boundary.
#include <cstdio>
#include <iterator>
#include <string>

#include "bindings/bindings.hpp"
#include "error/strcat.hpp"

namespace zelqua::py {
namespace {

PyObject *&internal_failure_type = bindings_state.internal_failure;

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

namespace {

/// How one error kind reaches Python: the exception class and the message.
struct PythonForm {
    PyObject *const *exception;
    std::string (*message)(const ZelquaError &);
};

std::string zelqua_error_text(const ZelquaError &e) { return "Zelqua error: " + e.to_string(); }

/// Every error kind's Python form, indexed by kind. The four value kinds have words of their own
/// in Python ("Invalid spin value" where the core's text form says "Invalid spin quantum
/// number"); InvalidContraction and CacheError show the text form itself; the kinds that are
/// RuntimeErrors show it behind "Zelqua error: ".
const PythonForm kPythonForms[] = {
    /* InvalidSpin */
    {&PyExc_ValueError,
     [](const ZelquaError &e) { return str_cat("Invalid spin value: ", e.int0()); }},
    /* TriangleViolation */
    {&PyExc_ValueError,
     [](const ZelquaError &e) {
         return str_cat("Triangle inequality violation: j1=", e.int0(), ", j2=", e.int1(),
                        ", j3=", e.int2());
     }},
    /* InvalidMagneticNumber */
    {&PyExc_ValueError,
     [](const ZelquaError &e) {
         return str_cat("Invalid magnetic number ", e.int1(), " for spin ", e.int0());
     }},
    /* InvalidContraction */
    {&PyExc_ValueError, [](const ZelquaError &e) { return e.to_string(); }},
    /* EdgeNotFound */ {&PyExc_RuntimeError, zelqua_error_text},
    /* IncompatibleEdges */ {&PyExc_RuntimeError, zelqua_error_text},
    /* InvalidCGTSpec */
    {&PyExc_ValueError, [](const ZelquaError &e) { return "Invalid CGSpec: " + e.text(); }},
    /* DimensionMismatch */ {&PyExc_RuntimeError, zelqua_error_text},
    /* IndexOutOfBounds */ {&PyExc_RuntimeError, zelqua_error_text},
    /* CacheError */ {&PyExc_RuntimeError, [](const ZelquaError &e) { return e.to_string(); }},
};
static_assert(std::size(kPythonForms) == static_cast<std::size_t>(ErrorKind::CacheError) + 1,
              "one Python form for every error kind, in declaration order");

} // namespace

PyObject *report_notices(PyObject *result) noexcept {
    std::string message;
    try {
        const std::optional<std::string> text = memory_account().take_warning();
        if (!text) return result;
        // Quoted, with anything but printable ASCII escaped: the text may be any bytes.
        std::string quoted = "'";
        for (const char c : *text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '\'') {
                quoted.push_back(c);
            } else {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                quoted += escaped;
            }
        }
        quoted.push_back('\'');
        message = "ZELQUA_MEMORY_LIMIT=" + quoted +
                  " is not a size, so the default budget of 512 MiB holds. Write a whole number "
                  "of bytes with an optional unit: K, M, G, T or KiB, MiB, GiB, TiB (powers of "
                  "1024), KB, MB, GB, TB (powers of 1000), as in 512M or 4GB.";
    } catch (...) {
        return result; // no memory for the text: the notice is dropped, the result kept
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) {
        PyRef drop = PyRef::steal(result);
        return nullptr;
    }
    return result;
}

void raise_error(const ZelquaError &error) {
    const PythonForm &form = kPythonForms[static_cast<std::size_t>(error.kind())];
    PyRef text = PyRef::steal(str_from_utf8(form.message(error)));
    if (text) PyErr_SetObject(*form.exception, text.get());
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
