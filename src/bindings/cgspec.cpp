// The Python class CGSpec.
#include "bindings/bindings.hpp"

namespace zelqua::py {
namespace {

// An alias for the shared state member: class_object fills it on first need and cgspec_richcompare
// reads it.
PyTypeObject *&cgspec_slot = bindings_state.cgspec;

PyObject *i32_list(const std::vector<std::int32_t> &values) {
    return to_list(values, [](std::int32_t v) { return PyLong_FromLong(v); });
}

// A static method, so the first parameter is unused. All checks of how the edges fit together are
// left to CGSpec::from_edges, whose error raise_error turns into the Python exception.
PyObject *cgspec_from_edges(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("CGSpec.from_edges()", [&]() -> PyObject * {
        static const char *const kNames[] = {"edges"};
        PyObject *argv[1] = {};
        // kNames and argv both have one entry, so the array overload of parse_args deduces N = 1
        // and binds "edges" by position or keyword.
        if (!parse_args(args, kwargs, "CGSpec.from_edges", kNames, argv)) return nullptr;
        PyObject *arg = argv[0];
        std::vector<Edge> edges;
        if (!convert_edges(arg, "edges", edges)) return nullptr;
        return wrap_result(CGSpec::from_edges(std::move(edges)),
                           [](CGSpec s) { return wrap(std::move(s)); });
    });
}
PyObject *cgspec_num_external(PyObject *self, PyObject *) {
    return PyLong_FromSize_t(unbox<CGSpec>(self).num_external());
}
PyObject *cgspec_om_dimension(PyObject *self, PyObject *) {
    return PyLong_FromSize_t(unbox<CGSpec>(self).om_dimension());
}
// Getter of the edges property. Each access builds a new list of new Edge instances, so
// `spec.edges is spec.edges` is False.
PyObject *cgspec_edges(PyObject *self, void *) {
    return guarded("CGSpec.edges", [&] {
        return to_list(unbox<CGSpec>(self).edges(), [](Edge e) { return wrap(e); });
    });
}
// Spins are reported doubled, so a spin of 1/2 appears as 1.
PyObject *cgspec_get_spins(PyObject *self, PyObject *) {
    return guarded("CGSpec.get_spins()",
                   [&] { return i32_list(unbox<CGSpec>(self).spins_doubled()); });
}
PyObject *cgspec_get_directions(PyObject *self, PyObject *) {
    return guarded("CGSpec.get_directions()",
                   [&] { return i32_list(unbox<CGSpec>(self).direction_signs()); });
}
// Axes go through convert_u64_list, so a negative index is refused with an OverflowError before
// the core sees it. Indices past the last edge are left to with_inverted_axes.
PyObject *cgspec_with_inverted_axes(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guarded("CGSpec.with_inverted_axes()", [&]() -> PyObject * {
        static const char *const kNames[] = {"axes"};
        PyObject *argv[1] = {};
        if (!parse_args(args, kwargs, "CGSpec.with_inverted_axes", kNames, argv)) return nullptr;
        PyObject *arg = argv[0];
        std::vector<std::uint64_t> axes;
        if (!convert_u64_list(arg, "axes", axes)) return nullptr;
        return wrap_result(unbox<CGSpec>(self).with_inverted_axes(axes),
                           [](CGSpec s) { return wrap(std::move(s)); });
    });
}
PyObject *cgspec_om_configurations(PyObject *self, PyObject *) {
    return guarded("CGSpec.om_configurations()", [&] {
        // Each configuration becomes a tuple of doubled internal spins. On failure, the partly
        // filled tuple is released by its PyRef and null propagates through to_list.
        return to_list(unbox<CGSpec>(self).om_configs(), [](const OMConfig &config) {
            PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(config.size())));
            // The cast gives both return statements of the lambda the type PyObject *. A bare
            // nullptr would have type std::nullptr_t and fail deduction.
            if (!tuple) return static_cast<PyObject *>(nullptr);
            for (std::size_t i = 0; i < config.size(); ++i) {
                PyObject *item = PyLong_FromLong(config[i].twice());
                if (item == nullptr) return static_cast<PyObject *>(nullptr);
                // The index is always within the size the tuple was created with, and the slot is
                // still empty, so the stolen item is stored directly.
                PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item); // steals item
            }
            return tuple.release();
        });
    });
}
// The state holds one (j_doubled, direction sign) pair per edge, in edge order; a spec with 3
// edges gives a 3-tuple of pairs. The OM configurations are not stored.
PyObject *cgspec_reduce(PyObject *self, PyObject *) {
    return guarded("CGSpec.__reduce__()", [&] {
        const std::vector<Edge> &edges = unbox<CGSpec>(self).edges();
        PyRef state = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(edges.size())));
        if (!state) return static_cast<PyObject *>(nullptr);
        for (std::size_t i = 0; i < edges.size(); ++i) {
            PyObject *item = edge_state(edges[i]);
            if (item == nullptr) return static_cast<PyObject *>(nullptr);
            PyTuple_SetItem(state.get(), static_cast<Py_ssize_t>(i), item); // steals item
        }
        // reduce_to takes the state's reference.
        return reduce_to("CGSpec", std::move(state));
    });
}
PyObject *cgspec_repr(PyObject *self) {
    const CGSpec &s = unbox<CGSpec>(self);
    // %zu expects size_t, matching the counts that num_external and om_dimension give to
    // PyLong_FromSize_t above.
    return PyUnicode_FromFormat("CGSpec(num_external=%zu, om_dim=%zu)", s.num_external(),
                                s.om_dimension());
}
// The byte image holds 4 bytes of doubled spin and then 4 bytes of direction sign per edge, so 3
// edges hash 24 bytes. guarded maps a thrown exception, such as a failed allocation in HashBytes,
// to -1, which CPython reads as an error from a hash.
Py_hash_t cgspec_hash(PyObject *self) {
    return guarded<Py_hash_t>("CGSpec.__hash__()", -1, [&] {
        HashBytes h;
        for (const Edge &e : unbox<CGSpec>(self).edges()) {
            h.put_i32(e.j.twice());
            h.put_i32(sign(e.dir));
        }
        return h.hash();
    });
}
PyObject *cgspec_richcompare(PyObject *a, PyObject *b, int op) {
    // If the class object is null, richcompare_eq gives NotImplemented for every comparison.
    return richcompare_eq<CGSpec>(a, b, op, cgspec_slot);
}

// as_cfunction lets the keyword-taking functions sit in the table. METH_STATIC makes from_edges
// callable on the class itself.
PyMethodDef cgspec_methods[] = {
    {"from_edges", as_cfunction<cgspec_from_edges>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_edges(edges)\n--\n\nCreate a CGSpec from a list of edges.\n\nParameters\n----------\n"
     "edges : list[Edge]\n    List of edges defining the tensor structure.\n\nReturns\n-------\n"
     "CGSpec\n    A new CGSpec with automatically enumerated OM configurations.\n\nRaises\n------\n"
     "ValueError\n    If the edge configuration is invalid."},
    {"num_external", cgspec_num_external, METH_NOARGS,
     "num_external($self)\n--\n\nGet the number of external edges.\n\nReturns\n-------\nint\n"
     "    Number of external edges."},
    {"om_dimension", cgspec_om_dimension, METH_NOARGS,
     "om_dimension($self)\n--\n\nGet the outer multiplicity dimension.\n\nReturns\n-------\nint\n"
     "    Number of distinct OM configurations."},
    {"get_spins", cgspec_get_spins, METH_NOARGS,
     "get_spins($self)\n--\n\nGet the spin values (doubled) for all edges.\n\nReturns\n-------\n"
     "list[int]\n    List of doubled spin values (2j) for each edge."},
    {"get_directions", cgspec_get_directions, METH_NOARGS,
     "get_directions($self)\n--\n\nGet the directions for all edges.\n\nReturns\n-------\n"
     "list[int]\n    List of directions: +1 for incoming, -1 for outgoing."},
    {"om_configurations", cgspec_om_configurations, METH_NOARGS,
     "om_configurations($self)\n--\n\n"
     "Get the OM configurations, in the order of the basis's last axis.\n"
     "\n"
     "Entry a labels index a of the OM axis of canonical_basis, and of the OM\n"
     "axes of the R- and X-symbols. It holds the internal spins of the\n"
     "left-associative fusion tree: the coupling of edges 0 and 1, then of that\n"
     "spin and edge 2, and so on; the last entry equals the spin of the last edge.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "list[tuple[int, ...]]\n"
     "    One tuple of doubled internal spins (2j) per OM index, n - 2 of them for\n"
     "    n >= 3 edges; the single empty tuple for fewer than 3 edges.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> j = zelqua.Spin(2)\n"
     ">>> spec = zelqua.CGSpec.from_edges([\n"
     "...     zelqua.Edge.incoming(j),\n"
     "...     zelqua.Edge.incoming(j),\n"
     "...     zelqua.Edge.incoming(j),\n"
     "...     zelqua.Edge.outgoing(j),\n"
     "... ])\n"
     ">>> spec.om_configurations()\n"
     "[(0, 2), (2, 2), (4, 2)]"},
    {"with_inverted_axes", as_cfunction<cgspec_with_inverted_axes>(), METH_VARARGS | METH_KEYWORDS,
     "with_inverted_axes($self, axes)\n--\n\n"
     "Return a new CGSpec with the edge directions at the given axes flipped.\n"
     "\n"
     "The OM configurations are reused unchanged because they depend only on\n"
     "spin values, not directions.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "axes : list[int]\n"
     "    Indices of edges whose direction should be flipped.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "CGSpec\n"
     "    A new CGSpec with the specified edge directions inverted.\n"
     "\n"
     "Raises\n"
     "------\n"
     "ValueError\n"
     "    If any axis index is out of bounds.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> j = zelqua.Spin(2)\n"
     ">>> spec = zelqua.CGSpec.from_edges([\n"
     "...     zelqua.Edge.incoming(j),\n"
     "...     zelqua.Edge.incoming(j),\n"
     "...     zelqua.Edge.outgoing(j),\n"
     "... ])\n"
     ">>> flipped = spec.with_inverted_axes([0, 1])\n"
     ">>> [e.dir for e in flipped.edges]\n"
     "[Direction.outgoing, Direction.outgoing, Direction.outgoing]"},
    {"__reduce__", cgspec_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nReturn the reconstruction function and its arguments, for pickle."},
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null, so assigning spec.edges raises AttributeError.
PyGetSetDef cgspec_getset[] = {
    {"edges", cgspec_edges, nullptr,
     "Get the edges of this CGSpec.\n\nReturns\n-------\nlist[Edge]\n"
     "    List of edges defining the tensor structure.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *kCGSpecDoc =
    "Python wrapper for CGSpec (Clebsch-Gordan Specification)\n"
    "\n"
    "Represents a Clebsch-Gordan tensor with external edges and outer multiplicity configurations.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import zelqua\n"
    ">>> j = zelqua.Spin(1)\n"
    ">>> edges = [zelqua.Edge.incoming(j), zelqua.Edge.incoming(j),\n"
    "...          zelqua.Edge.outgoing(zelqua.Spin(2))]\n"
    ">>> spec = zelqua.CGSpec.from_edges(edges)\n"
    ">>> print(spec.num_external())\n"
    "3\n"
    ">>> print(spec.om_dimension())\n"
    "1";

// With no constructor slot and Py_TPFLAGS_DISALLOW_INSTANTIATION, instances come only from wrap,
// through from_edges, with_inverted_axes and cgspec_from_state.
PyType_Slot cgspec_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(box_dealloc<CGSpec>)},
    {Py_tp_repr, reinterpret_cast<void *>(cgspec_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(cgspec_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(cgspec_richcompare)},
    {Py_tp_methods, cgspec_methods},
    {Py_tp_getset, cgspec_getset},
    {Py_tp_doc, const_cast<char *>(kCGSpecDoc)},
    {0, nullptr},
};
// The class is named "builtins.CGSpec", which is why pickling goes through __reduce__ and
// zelqua._reconstruct.
PyType_Spec cgspec_spec = {"builtins.CGSpec", sizeof(Box<CGSpec>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           cgspec_slots};

} // namespace

PyTypeObject *cgspec_type() { return class_object(cgspec_slot, cgspec_spec); }

// Only a tuple, or a tuple subclass, is accepted. Example: a list state is refused with "malformed
// CGSpec state of type list".
PyObject *cgspec_from_state(PyObject *state) {
    if (!PyTuple_Check(state)) {
        PyErr_Format(PyExc_TypeError, "_reconstruct(): malformed CGSpec state of type %s",
                     type_name(state).c_str());
        return nullptr;
    }
    std::vector<Edge> edges;
    // PyTuple_Size cannot fail here, since the tuple check has already passed.
    const Py_ssize_t n = PyTuple_Size(state);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The item is a borrowed reference. edge_from_state sets the exception for a malformed
        // pair, and the edges gathered so far are discarded.
        std::optional<Edge> edge = edge_from_state(PyTuple_GetItem(state, i));
        if (!edge) return nullptr;
        edges.push_back(*edge);
    }
    // The OM configurations are enumerated again: they follow from the spins alone.
    return wrap_result(CGSpec::from_edges(std::move(edges)),
                       [](CGSpec s) { return wrap(std::move(s)); });
}

// The value is moved into a new instance. The result is null with an exception if the class cannot
// be made.
PyObject *wrap(CGSpec value) {
    PyTypeObject *type = cgspec_type();
    return type ? box_new(type, std::move(value)) : nullptr;
}

} // namespace zelqua::py
