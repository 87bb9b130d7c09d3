// Creation of the process-wide class objects.
#include "bindings/bindings.hpp"

namespace zelqua::py {

PyTypeObject *class_object(PyTypeObject *&slot, PyType_Spec &spec) {
    if (slot == nullptr) {
        PyObject *created = PyType_FromSpec(&spec);
        if (created == nullptr) return nullptr;
        // Creation may run arbitrary code (garbage collection); keep whichever class came first.
        if (slot == nullptr)
            slot = reinterpret_cast<PyTypeObject *>(created);
        else
            PyRef::steal(created).reset();
    }
    return slot;
}

} // namespace zelqua::py
