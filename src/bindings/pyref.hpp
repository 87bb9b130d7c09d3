// PyRef: the one owning reference type of the binding layer. No other code touches reference
// counts directly.
#pragma once

#include "bindings/python.hpp"

namespace zelqua::py {

/// A move-only owning reference (possibly null). `steal` takes over a new reference, `borrow`
/// adds one; the destructor releases it.
class PyRef {
  public:
    PyRef() noexcept = default;
    /// Takes over a new reference (null allowed, e.g. a failed API call).
    static PyRef steal(PyObject *p) noexcept { return PyRef(p); }
    /// Adds a reference to a borrowed pointer.
    static PyRef borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return PyRef(p);
    }

    PyRef(PyRef &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    PyRef &operator=(PyRef &&other) noexcept {
        if (this != &other) {
            reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    ~PyRef() { reset(); }

    PyObject *get() const noexcept { return p_; }
    /// Gives up ownership: the caller now holds the reference (new reference).
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        Py_XDECREF(p);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    explicit PyRef(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

} // namespace zelqua::py
