// The Python classes Spin, Direction, Edge and Contraction.
#include "bindings/bindings.hpp"

namespace zelqua::py {
namespace {

PyTypeObject *&spin_slot = bindings_state.spin;
PyTypeObject *&direction_slot = bindings_state.direction;
PyTypeObject *&edge_slot = bindings_state.edge;
PyTypeObject *&contraction_slot = bindings_state.contraction;

// Py_TPFLAGS_IMMUTABLETYPE stops attributes being set on the classes themselves.
// Py_TPFLAGS_BASETYPE is absent from both sets, so none of the four classes can be subclassed. The
// NoInit variant is used by Direction and Edge: calling those classes directly raises TypeError,
// so their objects come only from the static factory methods, wrap and _reconstruct.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
constexpr unsigned kFlagsNoInit = kFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Builds a Python bool as a new reference, for the is_* predicates and for Spin's `<` comparison.
PyObject *py_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }
PyObject *py_str(const std::string &s) { return str_from_utf8(s); }

// Renders axes as Python list text for Contraction's repr. For example, {2, 0} gives "[2, 0]" and
// an empty vector gives "[]". The separator is added before every item except the first.
std::string list_text(const std::vector<std::uint64_t> &v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(v[i]);
    }
    return out + "]";
}

// Builds a new Python list of ints, one per axis. It is used by the axes_a and axes_b getters and
// by Contraction's pickle state.
PyObject *u64_list(const std::vector<std::uint64_t> &values) {
    return to_list(values, [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
}

// The "name(sig)\n--\n\n" prefix is CPython's convention for a text signature, so inspect reports
// `__reduce__(self, /)`. The same text is shared by all four __reduce__ entries.
constexpr const char *kReduceDoc =
    "__reduce__($self, /)\n--\n\nReturn the reconstruction function and its arguments, for pickle.";

/// Sets a TypeError naming the class whose pickled state is malformed; returns null.
PyObject *malformed_state(const char *class_name, PyObject *state) {
    // The message names the type of the state object, not its value, so a malformed pickle shows
    // what arrived, for example "tuple" or "str".
    PyErr_Format(PyExc_TypeError, "_reconstruct(): malformed %s state of type %s", class_name,
                 type_name(state).c_str());
    return nullptr;
}

/// `obj` as a tuple of exactly `n` items (borrowed), or null.
PyObject *tuple_of(PyObject *obj, Py_ssize_t n) {
    // PyTuple_Check also accepts tuple subclasses. The result is borrowed from the caller's
    // reference, so it must not be released.
    return PyTuple_Check(obj) && PyTuple_Size(obj) == n ? obj : nullptr;
}

// Rebuilds a Contraction from the (axes_a, axes_b) pair that contraction_reduce writes. It returns
// null with a Python exception set on any failure. PyTuple_GetItem is only reached after tuple_of
// has confirmed exactly two items, so both indexes are in range.
PyObject *contraction_from_state(PyObject *state) {
    if (tuple_of(state, 2) == nullptr) return malformed_state("Contraction", state);
    std::vector<std::uint64_t> axes_a, axes_b;
    if (!convert_u64_list(PyTuple_GetItem(state, 0), "axes_a", axes_a) ||
        !convert_u64_list(PyTuple_GetItem(state, 1), "axes_b", axes_b))
        return nullptr;
    // Checked here rather than by the constructor's assertion: a damaged pickle is bad input,
    // not a broken invariant.
    if (axes_a.size() != axes_b.size()) return malformed_state("Contraction", state);
    // The two vectors are moved in because they are not used after this point.
    return wrap(Contraction::create(std::move(axes_a), std::move(axes_b)));
}

// ---------------------------------------------------------------------------------------- Spin

PyObject *spin_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // The name passed to guarded labels failures that escape the lambda. The lambda's explicit
    // PyObject * return type lets its null and non-null returns agree.
    return guarded("Spin.__new__()", [&]() -> PyObject * {
        static const char *const kNames[] = {"j_doubled"};
        PyObject *argv[1] = {};
        if (!parse_args(args, kwargs, "Spin.__new__", kNames, argv)) return nullptr;
        PyObject *arg = argv[0];
        std::int32_t j = 0;
        if (!convert_i32(arg, "j_doubled", j)) return nullptr;
        // On error, wrap_result raises the Result's error. Otherwise it boxes the Spin into
        // `type`, the class object CPython passed to __new__.
        return wrap_result(Spin::from_doubled(j), [&](Spin s) { return box_new(type, s); });
    });
}

PyObject *spin_value(PyObject *self, PyObject *) {
    return PyFloat_FromDouble(unbox<Spin>(self).value());
}
PyObject *spin_twice(PyObject *self, PyObject *) {
    return PyLong_FromLong(unbox<Spin>(self).twice());
}
PyObject *spin_dimension(PyObject *self, PyObject *) {
    return PyLong_FromUnsignedLongLong(unbox<Spin>(self).dimension());
}
PyObject *spin_is_integer(PyObject *self, PyObject *) {
    return py_bool(unbox<Spin>(self).is_integer());
}
PyObject *spin_is_half_integer(PyObject *self, PyObject *) {
    return py_bool(unbox<Spin>(self).is_half_integer());
}
PyObject *spin_str(PyObject *self) {
    return guarded("Spin.__str__()", [&] { return py_str(unbox<Spin>(self).to_string()); });
}
PyObject *spin_repr(PyObject *self) {
    return guarded("Spin.__repr__()",
                   [&] { return py_str("Spin(" + unbox<Spin>(self).to_string() + ")"); });
}
// The doubled value is the hash. Spins that compare equal have the same twice(), so equal objects
// hash alike. For example, Spin(1) hashes to 1.
Py_hash_t spin_hash(PyObject *self) { return unbox<Spin>(self).twice(); }
PyObject *spin_reduce(PyObject *self, PyObject *) {
    // The pickle state is just the doubled int. _reconstruct's "Spin" branch turns it back into a
    // Spin through from_doubled, which applies the same validation as the constructor.
    return reduce_to("Spin", PyRef::steal(PyLong_FromLong(unbox<Spin>(self).twice())));
}
// `<` is the only ordering implemented here, and only when both operands are Spins; any other
// operand gives NotImplemented so Python can try the other side. Every other operator is handed to
// richcompare_eq with the stored Spin class.
PyObject *spin_richcompare(PyObject *a, PyObject *b, int op) {
    if (op == Py_LT) {
        if (PyObject_TypeCheck(a, spin_slot) && PyObject_TypeCheck(b, spin_slot))
            return py_bool(unbox<Spin>(a) < unbox<Spin>(b));
        return Py_NewRef(Py_NotImplemented);
    }
    return richcompare_eq<Spin>(a, b, op, spin_slot);
}

// Method table for Spin. The all-null entry is the sentinel CPython needs to find its end.
PyMethodDef spin_methods[] = {
    {"value", spin_value, METH_NOARGS,
     "value($self)\n--\n\nGet the floating-point value of the spin (j).\n\nReturns\n-------\nfloat\n"
     "    The spin value j = j_doubled / 2."},
    {"twice", spin_twice, METH_NOARGS,
     "twice($self)\n--\n\nGet the doubled integer value (2j).\n\nReturns\n-------\nint\n"
     "    The doubled spin value."},
    {"dimension", spin_dimension, METH_NOARGS,
     "dimension($self)\n--\n\nGet the dimension of this spin representation (2j + 1).\n\nReturns\n"
     "-------\nint\n    The dimension 2j + 1."},
    {"is_integer", spin_is_integer, METH_NOARGS,
     "is_integer($self)\n--\n\nCheck if this is an integer spin.\n\nReturns\n-------\nbool\n"
     "    True if j is an integer, False if half-integer."},
    {"is_half_integer", spin_is_half_integer, METH_NOARGS,
     "is_half_integer($self)\n--\n\nCheck if this is a half-integer spin.\n\nReturns\n-------\nbool\n"
     "    True if j is a half-integer, False if integer."},
    {"__reduce__", spin_reduce, METH_NOARGS, kReduceDoc},
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

// The leading "Spin(j_doubled)\n--\n\n" becomes the class's text signature; the rest is the
// visible docstring.
constexpr const char *kSpinDoc =
    "Spin(j_doubled)\n--\n\n"
    "Python wrapper for Spin quantum number\n"
    "\n"
    "Represents a spin quantum number stored as a doubled integer (2j).\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import zelqua\n"
    ">>> j_half = zelqua.Spin(1)  # j=1/2\n"
    ">>> print(j_half.value())\n"
    "0.5\n"
    ">>> j1 = zelqua.Spin(2)  # j=1\n"
    ">>> print(j1.dimension())\n"
    "3";

// Spin is the only class here, apart from Contraction, with a Py_tp_new slot, so Spin(n) works
// directly. It has no tp_init.
PyType_Slot spin_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(spin_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(box_dealloc<Spin>)},
    {Py_tp_str, reinterpret_cast<void *>(spin_str)},
    {Py_tp_repr, reinterpret_cast<void *>(spin_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(spin_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(spin_richcompare)},
    {Py_tp_methods, spin_methods},
    {Py_tp_doc, const_cast<char *>(kSpinDoc)},
    {0, nullptr},
};
// With the "builtins." prefix, __module__ reports builtins. Pickling does not depend on that name
// because __reduce__ points at zelqua._reconstruct.
PyType_Spec spin_spec = {"builtins.Spin", sizeof(Box<Spin>), 0, kFlags, spin_slots};

// ----------------------------------------------------------------------------------- Direction

PyObject *direction_incoming(PyObject *, PyObject *) { return wrap(Direction::Incoming); }
PyObject *direction_outgoing(PyObject *, PyObject *) { return wrap(Direction::Outgoing); }
// Accepts only the values direction_from_sign accepts. Any other int comes back as the error
// raised by wrap_result, and a non-int fails earlier in convert_i32.
PyObject *direction_from_sign_py(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("Direction.from_sign()", [&]() -> PyObject * {
        static const char *const kNames[] = {"sign"};
        PyObject *argv[1] = {};
        if (!parse_args(args, kwargs, "Direction.from_sign", kNames, argv)) return nullptr;
        PyObject *arg = argv[0];
        std::int32_t s = 0;
        if (!convert_i32(arg, "sign", s)) return nullptr;
        return wrap_result(direction_from_sign(s), [](Direction d) { return wrap(d); });
    });
}
PyObject *direction_sign(PyObject *self, PyObject *) {
    return PyLong_FromLong(sign(unbox<Direction>(self)));
}
PyObject *direction_flip(PyObject *self, PyObject *) { return wrap(flip(unbox<Direction>(self))); }
PyObject *direction_is_incoming(PyObject *self, PyObject *) {
    return py_bool(unbox<Direction>(self) == Direction::Incoming);
}
PyObject *direction_is_outgoing(PyObject *self, PyObject *) {
    return py_bool(unbox<Direction>(self) == Direction::Outgoing);
}
// Prints as "Direction.<name>", using the name direction_name returns for the stored value.
PyObject *direction_repr(PyObject *self) {
    return PyUnicode_FromFormat("Direction.%s", direction_name(unbox<Direction>(self)));
}
// Outgoing hashes to -2 rather than its sign of -1, because CPython treats a tp_hash result of -1
// as "an error is set".
Py_hash_t direction_hash(PyObject *self) {
    return unbox<Direction>(self) == Direction::Incoming ? 1 : -2;
}
PyObject *direction_reduce(PyObject *self, PyObject *) {
    // The state is the sign int (+1 or -1), which _reconstruct feeds back through
    // direction_from_sign.
    return reduce_to("Direction", PyRef::steal(PyLong_FromLong(sign(unbox<Direction>(self)))));
}
PyObject *direction_richcompare(PyObject *a, PyObject *b, int op) {
    return richcompare_eq<Direction>(a, b, op, direction_slot);
}

// Every Direction object comes from incoming, outgoing, from_sign, flip or unpickling, since the
// class cannot be instantiated.
PyMethodDef direction_methods[] = {
    {"incoming", direction_incoming, METH_NOARGS | METH_STATIC,
     "incoming()\n--\n\nCreate an incoming Direction.\n\nReturns\n-------\nDirection\n"
     "    An incoming direction (sign = +1)."},
    {"outgoing", direction_outgoing, METH_NOARGS | METH_STATIC,
     "outgoing()\n--\n\nCreate an outgoing Direction.\n\nReturns\n-------\nDirection\n"
     "    An outgoing direction (sign = -1)."},
    {"from_sign", as_cfunction<direction_from_sign_py>(),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_sign(sign)\n--\n\nCreate a Direction from its sign value (+1 or -1).\n\nParameters\n"
     "----------\nsign : int\n    +1 for incoming, -1 for outgoing.\n\nReturns\n-------\nDirection\n"
     "    The corresponding Direction.\n\nRaises\n------\nValueError\n    If sign is not +1 or -1."},
    {"sign", direction_sign, METH_NOARGS,
     "sign($self)\n--\n\nGet the numerical sign of this direction.\n\nReturns\n-------\nint\n"
     "    +1 for incoming, -1 for outgoing."},
    {"flip", direction_flip, METH_NOARGS,
     "flip($self)\n--\n\nReturn the flipped Direction.\n\nReturns\n-------\nDirection\n"
     "    The opposite direction."},
    {"is_incoming", direction_is_incoming, METH_NOARGS,
     "is_incoming($self)\n--\n\nCheck if this direction is incoming.\n\nReturns\n-------\nbool\n"
     "    True if incoming."},
    {"is_outgoing", direction_is_outgoing, METH_NOARGS,
     "is_outgoing($self)\n--\n\nCheck if this direction is outgoing.\n\nReturns\n-------\nbool\n"
     "    True if outgoing."},
    {"__reduce__", direction_reduce, METH_NOARGS, kReduceDoc},
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

// The docstring has no signature prefix, because Direction is never constructed by calling the
// class.
constexpr const char *kDirectionDoc =
    "Python wrapper for Direction (edge orientation)\n"
    "\n"
    "Represents the orientation of a tensor edge: incoming (+1) or outgoing (-1).\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import zelqua\n"
    ">>> d = zelqua.Direction.incoming()\n"
    ">>> print(d.sign())\n"
    "1\n"
    ">>> print(d.flip())\n"
    "Direction.outgoing";

// There is no Py_tp_new slot. Together with kFlagsNoInit, this makes Direction() raise TypeError.
PyType_Slot direction_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(box_dealloc<Direction>)},
    {Py_tp_repr, reinterpret_cast<void *>(direction_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(direction_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(direction_richcompare)},
    {Py_tp_methods, direction_methods},
    {Py_tp_doc, const_cast<char *>(kDirectionDoc)},
    {0, nullptr},
};
PyType_Spec direction_spec = {"builtins.Direction", sizeof(Box<Direction>), 0, kFlagsNoInit,
                              direction_slots};

// ---------------------------------------------------------------------------------------- Edge

PyObject *edge_make(PyObject *args, PyObject *kwargs, const char *function, Direction dir) {
    static const char *const kNames[] = {"spin"};
    PyObject *argv[1] = {};
    if (!parse_args(args, kwargs, function, kNames, argv)) return nullptr;
    PyObject *arg = argv[0];
    if (!check_instance(arg, spin_type(), "spin", "Spin")) return nullptr;
    // The Spin is copied out of the argument's box, so the new Edge does not hold a reference to
    // the Python Spin object.
    return wrap(Edge{unbox<Spin>(arg), dir});
}
PyObject *edge_incoming(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("Edge.incoming()",
                   [&] { return edge_make(args, kwargs, "Edge.incoming", Direction::Incoming); });
}
PyObject *edge_outgoing(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("Edge.outgoing()",
                   [&] { return edge_make(args, kwargs, "Edge.outgoing", Direction::Outgoing); });
}
// Each access boxes a new Spin from the stored value, so `e.j is e.j` can be False while `e.j ==
// e.j` holds.
PyObject *edge_j(PyObject *self, void *) { return wrap(unbox<Edge>(self).j); }
PyObject *edge_dir(PyObject *self, void *) { return wrap(unbox<Edge>(self).dir); }
PyObject *edge_is_incoming(PyObject *self, PyObject *) {
    return py_bool(unbox<Edge>(self).is_incoming());
}
PyObject *edge_is_outgoing(PyObject *self, PyObject *) {
    return py_bool(unbox<Edge>(self).is_outgoing());
}
PyObject *edge_repr(PyObject *self) {
    return guarded("Edge.__repr__()", [&] {
        const Edge &e = unbox<Edge>(self);
        return py_str(std::string("Edge.") + direction_name(e.dir) + "(Spin(" + e.j.to_string() +
                      "))");
    });
}
// Mixes the doubled spin and the raw Direction value through HashBytes. The -1 passed to guarded
// is the failure value, matching tp_hash's error convention.
Py_hash_t edge_hash(PyObject *self) {
    return guarded<Py_hash_t>("Edge.__hash__()", -1, [&] {
        const Edge &e = unbox<Edge>(self);
        HashBytes h;
        h.put_i32(e.j.twice());
        h.put_u64(static_cast<std::uint64_t>(e.dir));
        return h.hash();
    });
}
// The state is the (j_doubled, sign) tuple from edge_state. _reconstruct's "Edge" branch decodes
// it with edge_from_state.
PyObject *edge_reduce(PyObject *self, PyObject *) {
    return reduce_to("Edge", PyRef::steal(edge_state(unbox<Edge>(self))));
}
PyObject *edge_richcompare(PyObject *a, PyObject *b, int op) {
    return richcompare_eq<Edge>(a, b, op, edge_slot);
}

PyMethodDef edge_methods[] = {
    {"incoming", as_cfunction<edge_incoming>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "incoming(spin)\n--\n\nCreate an incoming edge with the given spin.\n\nParameters\n----------\n"
     "spin : Spin\n    The spin quantum number for this edge.\n\nReturns\n-------\nEdge\n"
     "    An incoming edge."},
    {"outgoing", as_cfunction<edge_outgoing>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "outgoing(spin)\n--\n\nCreate an outgoing edge with the given spin.\n\nParameters\n----------\n"
     "spin : Spin\n    The spin quantum number for this edge.\n\nReturns\n-------\nEdge\n"
     "    An outgoing edge."},
    {"is_incoming", edge_is_incoming, METH_NOARGS,
     "is_incoming($self)\n--\n\nCheck if this edge is incoming.\n\nReturns\n-------\nbool\n"
     "    True if incoming, False if outgoing."},
    {"is_outgoing", edge_is_outgoing, METH_NOARGS,
     "is_outgoing($self)\n--\n\nCheck if this edge is outgoing.\n\nReturns\n-------\nbool\n"
     "    True if outgoing, False if incoming."},
    {"__reduce__", edge_reduce, METH_NOARGS, kReduceDoc},
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

// Both attributes have a null setter, so they are read-only and assigning to them raises
// AttributeError.
PyGetSetDef edge_getset[] = {
    {"j", edge_j, nullptr,
     "Get the spin of this edge.\n\nReturns\n-------\nSpin\n    The spin quantum number.", nullptr},
    {"dir", edge_dir, nullptr,
     "Get the direction of this edge.\n\nReturns\n-------\nDirection\n"
     "    The edge direction (incoming or outgoing).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *kEdgeDoc =
    "Python wrapper for Edge (tensor index)\n"
    "\n"
    "Represents a tensor edge with a spin quantum number and direction.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import zelqua\n"
    ">>> j = zelqua.Spin(1)\n"
    ">>> edge_in = zelqua.Edge.incoming(j)\n"
    ">>> edge_out = zelqua.Edge.outgoing(j)";

PyType_Slot edge_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(box_dealloc<Edge>)},
    {Py_tp_repr, reinterpret_cast<void *>(edge_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(edge_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(edge_richcompare)},
    {Py_tp_methods, edge_methods},
    {Py_tp_getset, edge_getset},
    {Py_tp_doc, const_cast<char *>(kEdgeDoc)},
    {0, nullptr},
};
PyType_Spec edge_spec = {"builtins.Edge", sizeof(Box<Edge>), 0, kFlagsNoInit, edge_slots};

// --------------------------------------------------------------------------------- Contraction

PyObject *contraction_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return guarded("Contraction.__new__()", [&]() -> PyObject * {
        static const char *const kNames[] = {"axes_a", "axes_b"};
        PyObject *argv[2] = {};
        if (!parse_args(args, kwargs, "Contraction.__new__", kNames, argv)) return nullptr;
        PyObject *a = argv[0], *b = argv[1];
        std::vector<std::uint64_t> axes_a, axes_b;
        if (!convert_u64_list(a, "axes_a", axes_a) || !convert_u64_list(b, "axes_b", axes_b))
            return nullptr;
        return wrap_result(Contraction::from_axes(std::move(axes_a), std::move(axes_b)),
                           [&](Contraction c) { return box_new(type, std::move(c)); });
    });
}
// Builds a new list on every access, so changing the returned list leaves the Contraction
// unchanged.
PyObject *contraction_axes_a(PyObject *self, void *) {
    return guarded("Contraction.axes_a",
                   [&] { return u64_list(unbox<Contraction>(self).axes_a()); });
}
PyObject *contraction_axes_b(PyObject *self, void *) {
    return guarded("Contraction.axes_b",
                   [&] { return u64_list(unbox<Contraction>(self).axes_b()); });
}
// For example, Contraction([2], [0]) prints as "Contraction(axes_a=[2], axes_b=[0])".
PyObject *contraction_repr(PyObject *self) {
    return guarded("Contraction.__repr__()", [&] {
        const Contraction &c = unbox<Contraction>(self);
        return py_str("Contraction(axes_a=" + list_text(c.axes_a()) +
                      ", axes_b=" + list_text(c.axes_b()) + ")");
    });
}
// Each list's length goes into the hash before its values, so the split point counts. ([1], [2,
// 3]) feeds 1,1,2,2,3 while ([1, 2], [3]) feeds 2,1,2,1,3, so the two byte streams differ.
Py_hash_t contraction_hash(PyObject *self) {
    return guarded<Py_hash_t>("Contraction.__hash__()", -1, [&] {
        const Contraction &c = unbox<Contraction>(self);
        HashBytes h;
        for (const auto *axes : {&c.axes_a(), &c.axes_b()}) {
            h.put_u64(axes->size());
            for (std::uint64_t v : *axes) h.put_u64(v);
        }
        return h.hash();
    });
}
// The state is a tuple of the two axis lists. This is the shape contraction_from_state requires: a
// 2-tuple of int sequences.
PyObject *contraction_reduce(PyObject *self, PyObject *) {
    return guarded("Contraction.__reduce__()", [&] {
        const Contraction &c = unbox<Contraction>(self);
        PyRef a = PyRef::steal(u64_list(c.axes_a()));
        PyRef b = PyRef::steal(u64_list(c.axes_b()));
        // If either list failed, u64_list has already set the exception. The cast gives this
        // return the same PyObject * type as the return below, so the lambda's type can be
        // deduced.
        if (!a || !b) return static_cast<PyObject *>(nullptr);
        // PyTuple_Pack takes its own references, and `a` and `b` drop theirs when the scope ends.
        // A null tuple makes reduce_to return null with the exception already set.
        return reduce_to("Contraction", PyRef::steal(PyTuple_Pack(2, a.get(), b.get())));
    });
}
PyObject *contraction_richcompare(PyObject *a, PyObject *b, int op) {
    return richcompare_eq<Contraction>(a, b, op, contraction_slot);
}

// Contraction has no other methods; its data is exposed only through the read-only getters below.
PyMethodDef contraction_methods[] = {
    {"__reduce__", contraction_reduce, METH_NOARGS, kReduceDoc},
    kCopyMethod,
    kDeepCopyMethod,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef contraction_getset[] = {
    {"axes_a", contraction_axes_a, nullptr,
     "Get the axes from the first tensor.\n\nReturns\n-------\nlist[int]\n"
     "    Indices of edges to contract from the first CGSpec.",
     nullptr},
    {"axes_b", contraction_axes_b, nullptr,
     "Get the axes from the second tensor.\n\nReturns\n-------\nlist[int]\n"
     "    Indices of edges to contract from the second CGSpec.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *kContractionDoc = "Contraction(axes_a, axes_b)\n--\n\n"
                                        "Python wrapper for Contraction specification\n"
                                        "\n"
                                        "Specifies which edges to contract between two CGSpecs.\n"
                                        "\n"
                                        "Examples\n"
                                        "--------\n"
                                        ">>> import zelqua\n"
                                        ">>> # Contract edge 2 from A with edge 0 from B\n"
                                        ">>> contraction = zelqua.Contraction([2], [0])";

PyType_Slot contraction_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(contraction_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(box_dealloc<Contraction>)},
    {Py_tp_repr, reinterpret_cast<void *>(contraction_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(contraction_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(contraction_richcompare)},
    {Py_tp_methods, contraction_methods},
    {Py_tp_getset, contraction_getset},
    {Py_tp_doc, const_cast<char *>(kContractionDoc)},
    {0, nullptr},
};
// The only spec besides Spin's that uses kFlags, because Contraction(axes_a, axes_b) is
// constructible directly.
PyType_Spec contraction_spec = {"builtins.Contraction", sizeof(Box<Contraction>), 0, kFlags,
                                contraction_slots};

} // namespace

// Each accessor passes its slot and spec to class_object. wrap, check_instance and the rich
// comparisons all reach the classes through these accessors and slots.
PyTypeObject *spin_type() { return class_object(spin_slot, spin_spec); }
PyTypeObject *direction_type() { return class_object(direction_slot, direction_spec); }
PyTypeObject *edge_type() { return class_object(edge_slot, edge_spec); }
PyTypeObject *contraction_type() { return class_object(contraction_slot, contraction_spec); }

// Returns (zelqua._reconstruct, (class_name, state)). Pickle then calls _reconstruct(class_name,
// state) on load. A null state means the caller's builder already failed with an exception, so
// that failure is passed on unchanged.
PyObject *reduce_to(const char *class_name, PyRef state) {
    if (!state) return nullptr;
    // Looked up at every call, so a reloaded module's function is the one pickle finds.
    PyRef module = PyRef::steal(PyImport_ImportModule("zelqua"));
    if (!module) return nullptr;
    PyRef fn = PyRef::steal(PyObject_GetAttrString(module.get(), "_reconstruct"));
    if (!fn) return nullptr;
    // The "O" format adds its own references, so `fn` and `state` can still be released by their
    // PyRefs afterwards.
    return Py_BuildValue("(O(sO))", fn.get(), class_name, state.get());
}

// For example, an incoming edge of spin 1/2 gives (1, 1) and an outgoing spin-1 edge gives (2,
// -1).
PyObject *edge_state(const Edge &edge) {
    return Py_BuildValue("(ii)", static_cast<int>(edge.j.twice()),
                         static_cast<int>(sign(edge.dir)));
}

// Decodes the tuple written by edge_state. Every nullopt return leaves a Python exception set,
// whether from malformed_state, convert_i32 or raise_error.
std::optional<Edge> edge_from_state(PyObject *state) {
    if (tuple_of(state, 2) == nullptr) {
        malformed_state("Edge", state);
        return std::nullopt;
    }
    std::int32_t j = 0, s = 0;
    if (!convert_i32(PyTuple_GetItem(state, 0), "j_doubled", j) ||
        !convert_i32(PyTuple_GetItem(state, 1), "sign", s))
        return std::nullopt;
    // The spin and the direction go through the same checked constructors the public API uses, so
    // a tampered pickle cannot produce an Edge those would reject.
    Result<Spin> spin = Spin::from_doubled(j);
    if (!spin) {
        raise_error(spin.error());
        return std::nullopt;
    }
    Result<Direction> dir = direction_from_sign(s);
    if (!dir) {
        raise_error(dir.error());
        return std::nullopt;
    }
    return Edge{*spin, *dir};
}

// Module-level unpickling entry point. It chooses a decoder from the class name string and returns
// null with an exception on any bad input.
PyObject *reconstruct(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("_reconstruct()", [&]() -> PyObject * {
        static const char *const kNames[] = {"kind", "state"};
        PyObject *argv[2] = {};
        if (!parse_args(args, kwargs, "_reconstruct", kNames, argv)) return nullptr;
        PyObject *kind = argv[0], *state = argv[1];
        // PyUnicode_Check comes first because PyUnicode_CompareWithASCIIString needs a str. A
        // non-str kind matches no branch and ends in the ValueError below.
        const auto is = [&](const char *name) {
            return PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, name) == 0;
        };
        std::int32_t v = 0;
        if (is("Spin")) {
            if (!convert_i32(state, "j_doubled", v)) return nullptr;
            return wrap_result(Spin::from_doubled(v), [](Spin s) { return wrap(s); });
        }
        if (is("Direction")) {
            if (!convert_i32(state, "sign", v)) return nullptr;
            return wrap_result(direction_from_sign(v), [](Direction d) { return wrap(d); });
        }
        if (is("Edge")) {
            std::optional<Edge> edge = edge_from_state(state);
            return edge ? wrap(*edge) : nullptr;
        }
        if (is("Contraction")) return contraction_from_state(state);
        // CGSpec states are decoded by cgspec_from_state, defined outside this file.
        if (is("CGSpec")) return cgspec_from_state(state);
        // %R embeds repr(kind), so both unknown names and non-str kinds are shown as received.
        PyErr_Format(PyExc_ValueError, "_reconstruct(): unknown class %R", kind);
        return nullptr;
    });
}

// copy and deepcopy both return the same object, which relies on no method or setter here changing
// a boxed value after creation.
PyObject *copy_self(PyObject *self, PyObject *) { return Py_NewRef(self); }
PyObject *deepcopy_self(PyObject *self, PyObject *) { return Py_NewRef(self); }

// A null class object is returned as null without calling box_new. Whatever error class_object set
// stays pending.
PyObject *wrap(Spin value) {
    PyTypeObject *type = spin_type();
    return type ? box_new(type, value) : nullptr;
}
PyObject *wrap(Direction value) {
    PyTypeObject *type = direction_type();
    return type ? box_new(type, value) : nullptr;
}
PyObject *wrap(Edge value) {
    PyTypeObject *type = edge_type();
    return type ? box_new(type, value) : nullptr;
}
PyObject *wrap(Contraction value) {
    PyTypeObject *type = contraction_type();
    // Contraction holds vectors, so it is moved into the box, while the other wrap overloads copy
    // their small values.
    return type ? box_new(type, std::move(value)) : nullptr;
}

} // namespace zelqua::py
