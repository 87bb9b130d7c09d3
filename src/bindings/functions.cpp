// The module functions: canonical bases, R- and X-symbols, conjugation.
#include <array>

#include "bindings/bindings.hpp"
#include "bindings/symbol_arrays.hpp"
#include "builders/builders/builders.hpp"
#include "builders/cache/cache.hpp"
#include "builders/dualize/dualize.hpp"
#include "builders/record/record.hpp"
#include "builders/recoupling/recoupling.hpp"
#include "builders/rsymbol/rsymbol.hpp"
#include "builders/symbols/symbols.hpp"
#include "builders/xsymbol/xsymbol.hpp"
#include "primitives/cg/cg.hpp"
#include "primitives/wigner/wigner.hpp"

namespace zelqua::py {
namespace {

/// A new 2-tuple of the two items (new reference, or null with an exception).
PyObject *pair(PyRef a, PyRef b) {
    PyRef tuple = PyRef::steal(PyTuple_New(2));
    if (!tuple) return nullptr;
    PyTuple_SetItem(tuple.get(), 0, a.release()); // steals
    PyTuple_SetItem(tuple.get(), 1, b.release()); // steals
    return tuple.release();
}

/// (first, new CGSpec instance) as a new tuple; a null `first` passes its exception on.
PyObject *with_spec(PyRef first, CGSpec spec) {
    // A null first means building it already failed with an exception set. The spec is then
    // dropped unwrapped, so no second exception is raised over the first.
    if (!first) return nullptr;
    // wrap turns the C++ spec into a new CGSpec instance. If that fails, first is still owned by
    // its PyRef and is not handed on, and the call returns null with wrap's exception.
    PyRef wrapped = PyRef::steal(wrap(std::move(spec)));
    if (!wrapped) return nullptr;
    // The pair is always (first, spec). The symbol arrays of the X and R calls and the phase of
    // compute_conjugate all come before the spec.
    return pair(std::move(first), std::move(wrapped));
}

/// Parses one CGSpec argument named `name`; null with an exception on failure (borrowed).
PyObject *parse_spec_arg(PyObject *args, PyObject *kwargs, const char *function) {
    // The single keyword name. It is static, so one array serves every call of both functions that
    // use this helper.
    static const char *const kNames[] = {"spec"};
    // Zero-initialised, so the slot is null unless parse_args fills it.
    PyObject *argv[1] = {};
    // parse_args sets its own exception when it returns false; function is the name it reports in
    // that exception.
    if (!parse_args(args, kwargs, function, kNames, argv)) return nullptr;
    // The type check comes after parsing. A missing argument is therefore reported by parse_args,
    // and a wrong type by check_instance, under the parameter name spec and the class name CGSpec.
    if (!check_instance(argv[0], cgspec_type(), "spec", "CGSpec")) return nullptr;
    // The returned reference is the one held by args or kwargs, not a new one. Callers use it only
    // within the same Python call, while those containers keep it alive.
    return argv[0];
}

// The dense and the recoupled routes take the same arguments and return the same pairs; one
// adapter each for X and R serves both.
template <auto Compute>
PyObject *xsymbol_call(const char *where, const char *function, PyObject *args, PyObject *kwargs) {
    // Compute is a function fixed at compile time, so compute_xsymbol and recoupled_xsymbol each
    // get their own instantiation with no indirect call. The whole body runs inside guarded under
    // the name where.
    return guarded(where, [&]() -> PyObject * {
        // The keyword names, in positional order. They are static, so one array serves every call
        // of each instantiation.
        static const char *const kNames[] = {"spec_a", "spec_b", "contraction"};
        PyObject *argv[3] = {};
        if (!parse_args(args, kwargs, function, kNames, argv)) return nullptr;
        // Short names for the three parsed slots. Each is borrowed from args or kwargs.
        PyObject *a = argv[0], *b = argv[1], *c = argv[2];
        // The checks run in argument order and stop at the first mismatch. Only one exception is
        // set, and it names the first wrong argument.
        if (!check_instance(a, cgspec_type(), "spec_a", "CGSpec") ||
            !check_instance(b, cgspec_type(), "spec_b", "CGSpec") ||
            !check_instance(c, contraction_type(), "contraction", "Contraction"))
            return nullptr;
        // Unboxing comes only after all three checks have passed, so each object is known to be of
        // the class it is read as.
        auto result = Compute(unbox<CGSpec>(a), unbox<CGSpec>(b), unbox<Contraction>(c));
        // wrap_result hands the computed value to this lambda. The X array becomes a NumPy array
        // and spec_c is moved into a new CGSpec instance, giving the (x_array, spec_c) tuple that
        // the docstring describes.
        return wrap_result(std::move(result), [](XSymbolResult r) {
            return with_spec(PyRef::steal(to_numpy(r.x_array)), std::move(r.spec_c));
        });
    });
}

// The R counterpart of xsymbol_call, shared by compute_rsymbol and recoupled_rsymbol: a CGSpec and
// a list of integers go in, and an (r_array, spec_permuted) tuple comes out.
template <auto Compute>
PyObject *rsymbol_call(const char *where, const char *function, PyObject *args, PyObject *kwargs) {
    return guarded(where, [&]() -> PyObject * {
        static const char *const kNames[] = {"spec", "permutation"};
        PyObject *argv[2] = {};
        if (!parse_args(args, kwargs, function, kNames, argv)) return nullptr;
        PyObject *s = argv[0], *p = argv[1];
        // Only the spec is checked against a class here. The permutation's form is checked by
        // convert_u64_list below.
        if (!check_instance(s, cgspec_type(), "spec", "CGSpec")) return nullptr;
        // The permutation is copied into a fresh vector of 64-bit unsigned values before the
        // computation starts. Whether the values form a valid permutation is left to Compute.
        std::vector<std::uint64_t> permutation;
        // On failure convert_u64_list returns false with an exception set, naming the argument
        // permutation.
        if (!convert_u64_list(p, "permutation", permutation)) return nullptr;
        auto result = Compute(unbox<CGSpec>(s), permutation);
        return wrap_result(std::move(result), [](RSymbolResult r) {
            return with_spec(PyRef::steal(to_numpy(r.r_array)), std::move(r.spec_permuted));
        });
    });
}

// The first parameter is the module object and is unused. where carries the parentheses and
// function does not; every wrapper below follows the same pattern.
PyObject *fn_compute_xsymbol(PyObject *, PyObject *args, PyObject *kwargs) {
    return xsymbol_call<compute_xsymbol>("compute_xsymbol()", "compute_xsymbol", args, kwargs);
}

PyObject *fn_compute_rsymbol(PyObject *, PyObject *args, PyObject *kwargs) {
    return rsymbol_call<compute_rsymbol>("compute_rsymbol()", "compute_rsymbol", args, kwargs);
}

// This differs from fn_compute_xsymbol only in the template argument. Argument names, result shape
// and error mapping are the same, so the two routes can be swapped by callers.
PyObject *fn_recoupled_xsymbol(PyObject *, PyObject *args, PyObject *kwargs) {
    return xsymbol_call<recoupled_xsymbol>("recoupled_xsymbol()", "recoupled_xsymbol", args,
                                           kwargs);
}

// The recoupled R route through the same adapter as fn_compute_rsymbol, again differing only in
// the computation passed in.
PyObject *fn_recoupled_rsymbol(PyObject *, PyObject *args, PyObject *kwargs) {
    return rsymbol_call<recoupled_rsymbol>("recoupled_rsymbol()", "recoupled_rsymbol", args,
                                           kwargs);
}

// One CGSpec goes in and one NumPy array comes out. wrap_result passes the basis NDArray to
// to_numpy, which returns a new reference or null.
PyObject *fn_canonical_basis(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("canonical_basis()", [&]() -> PyObject * {
        // parse_spec_arg has already set the exception on failure, so a null here is simply passed
        // on.
        PyObject *s = parse_spec_arg(args, kwargs, "canonical_basis");
        if (s == nullptr) return nullptr;
        return wrap_result(build_canonical_basis_data(unbox<CGSpec>(s)),
                           [](NDArray basis) { return to_numpy(basis); });
    });
}

// parse_spec_arg does not apply here because the argument is a Spin, checked against spin_type.
// The phase is a plain double, so it goes straight into a Python float without wrap_result.
PyObject *fn_fs_phase_for_spin(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("fs_phase_for_spin()", [&]() -> PyObject * {
        static const char *const kNames[] = {"spin"};
        PyObject *argv[1] = {};
        if (!parse_args(args, kwargs, "fs_phase_for_spin", kNames, argv)) return nullptr;
        PyObject *arg = argv[0];
        if (!check_instance(arg, spin_type(), "spin", "Spin")) return nullptr;
        // PyFloat_FromDouble returns null with an exception on failure, and guarded's caller
        // receives that null unchanged.
        return PyFloat_FromDouble(fs_phase_for_spin(unbox<Spin>(arg)));
    });
}

// Here the pair is (phase, conjugate): a float first, then the conjugated spec as a new CGSpec
// instance.
PyObject *fn_compute_conjugate(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("compute_conjugate()", [&]() -> PyObject * {
        PyObject *s = parse_spec_arg(args, kwargs, "compute_conjugate");
        if (s == nullptr) return nullptr;
        return wrap_result(compute_conjugate(unbox<CGSpec>(s)), [](ConjugateResult r) {
            // PyRef::steal takes over the float's new reference. A null float makes with_spec
            // return null, and the conjugate is dropped.
            return with_spec(PyRef::steal(PyFloat_FromDouble(r.phase)), std::move(r.conjugate));
        });
    });
}

/// Whether doubled (j, m) names a state: |m| <= j and m of the parity of j.
bool is_state(std::int32_t j, std::int32_t m) {
    // Widening to 64 bits keeps -j and j - m from overflowing at the ends of the 32-bit range.
    // With j = 2147483647 and m = -2147483647, j - m is 4294967294, which does not fit int32 but
    // is even, so the state is accepted.
    const std::int64_t jj = j, mm = m;
    // A negative j makes -j exceed j, so no m passes. Example with j = 1 (spin 1/2): m = 1 and m =
    // -1 pass, m = 0 fails the parity test, and m = 3 lies outside the range. For a negative
    // difference the remainder can be -1, which still differs from 0.
    return -jj <= mm && mm <= jj && (jj - mm) % 2 == 0;
}

// The CG evaluator for both scalar and array-element calls. v holds the six doubled arguments in
// kCGNames order and the value goes to out. A false return means the coefficient is refused, which
// leads to raise_cg_refused.
bool evaluate_cg(const std::int32_t *v, double &out) {
    // The six values are copied through a std::array so they can be bound by name; v must point to
    // at least six values.
    const auto [j1, m1, j2, m2, j, m] = std::array{v[0], v[1], v[2], v[3], v[4], v[5]};
    // The core leaves magnetic numbers unchecked (the bases only pass valid ones); a magnetic
    // number that names no state has no coefficient but zero, and is not memoised.
    if (!is_state(j1, m1) || !is_state(j2, m2) || !is_state(j, m)) {
        // Such input counts as a valid zero, not a refusal, and the core is never called. A
        // negative doubled spin also ends here, since is_state rejects it.
        out = 0.0;
        return true;
    }
    // Selection-rule zeros such as m1 + m2 != m also come back as 0.0. They too take the second
    // evaluation below before being accepted.
    out = clebsch_gordan(j1, m1, j2, m2, j, m);
    // Spins far beyond any basis the system can hold make the core give up with 0.0; asking for
    // the road again only happens for zeros, which are cheap to evaluate but this one.
    return out != 0.0 || evaluate_clebsch_gordan(j1, m1, j2, m2, j, m).road != CGRoad::BeyondBudget;
}

// The SymbolKind is unused. The message names only the doubled spins j1, j2 and j (v[0], v[2],
// v[4]) and appends suffix exactly as given.
void raise_cg_refused(const SymbolKind &, const std::int32_t *v, const char *suffix) {
    PyErr_Format(PyExc_ValueError,
                 "Spins too large for an exact Clebsch-Gordan coefficient: j1=%d, j2=%d, j=%d "
                 "(doubled)%s",
                 static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[4]), suffix);
}

// Keyword names in argument order; the docstring's signature lists the same six.
const char *const kCGNames[] = {"j1", "m1", "j2", "m2", "j", "m"};
// Besides the two names, the argument names and their count, it holds a bit mask, the scalar and
// array-element evaluators and the refusal raiser. The mask 0b10101 sets bits 0, 2 and 4, the
// positions of j1, j2 and j in kCGNames; in every kind in this file the set bits fall exactly on
// the spin arguments. Both evaluators are evaluate_cg, unlike the Wigner kinds.
const SymbolKind kClebschGordan = {
    "clebsch_gordan", "clebsch_gordan()", kCGNames,    6,
    0b10101,          evaluate_cg,        evaluate_cg, raise_cg_refused};

// symbol_call serves scalar and array arguments alike and is driven entirely by the kind passed
// in. guarded runs it under the name clebsch_gordan().
PyObject *fn_clebsch_gordan(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("clebsch_gordan()", [&] { return symbol_call(kClebschGordan, args, kwargs); });
}

/// Sets `dict[key]` to a new reference `value`; false with an exception when either fails.
bool set_item(PyObject *dict, const char *key, PyRef value) {
    // A null value means creating it failed with an exception set, so the dictionary is not
    // touched. PyDict_SetItemString does not steal, so the PyRef still owns its reference and
    // drops it on return.
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

/// A list of str from UTF-8 texts (new reference, or null with an exception).
PyRef str_list(const std::vector<std::string> &texts) {
    // If PyList_New fails, list is null and the loop's first check stops before any item is made.
    // The function then returns null with PyList_New's exception.
    PyRef list = PyRef::steal(PyList_New(0));
    for (const std::string &text : texts) {
        // The check sits at the top of the loop so that, after a failure below, the remaining
        // texts are skipped and no further exception is raised over the first.
        if (!list) break;
        PyRef item = PyRef::steal(str_from_utf8(text));
        // On either failure, resetting the list drops the items appended so far and makes the
        // function return null with the failing call's exception. An empty vector yields an empty
        // list.
        if (!item || PyList_Append(list.get(), item.get()) != 0) list.reset();
    }
    return list;
}

// Under METH_NOARGS the second parameter is always null, and it is unused.
PyObject *fn_cache_info(PyObject *, PyObject *) {
    return guarded("cache_info()", [&]() -> PyObject * {
        // One snapshot of the counters, so every figure taken from info comes from the same
        // moment. records_failed is read separately, in the chain below.
        const CacheInfo info = cache_info();
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        // Wraps a counter as a Python int. A null result flows into set_item, which then stops the
        // chain.
        const auto count = [](std::uint64_t v) {
            return PyRef::steal(PyLong_FromUnsignedLongLong(v));
        };
        // The && chain stops at the first failed key. The later values are never built, the partly
        // filled dict is dropped, and the exception of the failing step becomes the call's error.
        // Keys are inserted in this order, which is the order Python shows them in.
        const bool ok = set_item(dict.get(), "path", PyRef::steal(str_from_utf8(info.path))) &&
                        set_item(dict.get(), "memory_used", count(info.memory_used)) &&
                        set_item(dict.get(), "memory_limit", count(info.memory_limit)) &&
                        set_item(dict.get(), "basis_entries", count(info.basis_entries)) &&
                        set_item(dict.get(), "basis_hits", count(info.basis_hits)) &&
                        set_item(dict.get(), "basis_misses", count(info.basis_misses)) &&
                        set_item(dict.get(), "symbol_entries", count(info.symbol_entries)) &&
                        set_item(dict.get(), "symbol_hits", count(info.symbol_hits)) &&
                        set_item(dict.get(), "symbol_misses", count(info.symbol_misses)) &&
                        set_item(dict.get(), "memo_bytes", count(info.memo_bytes)) &&
                        set_item(dict.get(), "cg_entries", count(info.cg_entries)) &&
                        set_item(dict.get(), "wigner_entries", count(info.wigner_entries)) &&
                        set_item(dict.get(), "rows_stored", count(info.rows_stored)) &&
                        set_item(dict.get(), "stores_skipped", count(info.stores_skipped)) &&
                        set_item(dict.get(), "reads_skipped", count(info.reads_skipped)) &&
                        set_item(dict.get(), "records_failed", count(records_failed())) &&

                        set_item(dict.get(), "packs", str_list(info.packs)) &&
                        set_item(dict.get(), "pack_hits", count(info.pack_hits));
        // Releasing gives the caller the only reference. When ok is false, the PyRef drops the
        // dictionary instead.
        return ok ? dict.release() : nullptr;
    });
}

// Same METH_NOARGS shape as fn_cache_info, with the second parameter unused.
PyObject *fn_clear_memory(PyObject *, PyObject *) {
    return guarded("clear_memory()", [&]() -> PyObject * {
        // Only the memory layers are emptied. There is no result of its own to return, so the call
        // reports None.
        clear_memory();
        // Py_NewRef gives the caller its own reference to None, as any function returning an
        // object must.
        return Py_NewRef(Py_None);
    });
}

// A Wigner symbol past the work budget of its exact evaluation is refused.
template <WignerValue (*Evaluate)(const std::int32_t *, WignerMemoUse), WignerMemoUse Use>
bool evaluate_wigner(const std::int32_t *v, double &out) {
    // Evaluate and Use are fixed at compile time. Each combination is a separate function with the
    // same signature as evaluate_cg, so all of them fit the evaluator slots of a SymbolKind.
    const WignerValue w = Evaluate(v, Use);
    // The value is written even when it is refused. A false return makes the caller raise instead
    // of using it.
    out = w.value;
    return !w.too_large;
}

// The message names the function through kind.function with parentheses added. The argument values
// are ignored, unlike the CG message, which lists the spins.
void raise_wigner_refused(const SymbolKind &kind, const std::int32_t *, const char *suffix) {
    PyErr_Format(PyExc_ValueError,
                 "Spins too large for an exact Wigner symbol: %s() exceeds its work budget%s",
                 kind.function, suffix);
}

// Adapts wigner_3j to the pointer-and-memo signature that evaluate_wigner expects. v must hold six
// values: the three doubled spins, then the three doubled magnetic numbers, as in k3jNames.
WignerValue eval_3j(const std::int32_t *v, WignerMemoUse use) {
    return wigner_3j(v[0], v[1], v[2], v[3], v[4], v[5], use);
}
// The same adapter for the 6j symbol. The six doubled spins keep their argument order, upper row
// first.
WignerValue eval_6j(const std::int32_t *v, WignerMemoUse use) {
    return wigner_6j(v[0], v[1], v[2], v[3], v[4], v[5], use);
}
WignerValue eval_9j(const std::int32_t *v, WignerMemoUse use) {
    // The nine values are copied into a local array because wigner_9j takes them as one array; v
    // must hold at least nine values.
    const std::int32_t nine[9] = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
    return wigner_9j(nine, use);
}

// Array calls leave the memo alone: their symbols are mostly distinct, and probing and filling
// the table would cost them more than it saves.
template <WignerValue (*Evaluate)(const std::int32_t *, WignerMemoUse)>
constexpr auto scalar_wigner = evaluate_wigner<Evaluate, WignerMemoUse::Use>;
// Array elements use WignerMemoUse::Skip and scalar calls use Use, so only scalar calls read or
// fill the memo. This pairing is what makes the docstrings' promise of array elements evaluated
// without the table hold.
template <WignerValue (*Evaluate)(const std::int32_t *, WignerMemoUse)>
constexpr auto element_wigner = evaluate_wigner<Evaluate, WignerMemoUse::Skip>;

// The counts in the SymbolKinds below must match these arrays: six, six and nine names.
const char *const k3jNames[] = {"tj1", "tj2", "tj3", "tm1", "tm2", "tm3"};
const char *const k6jNames[] = {"tj1", "tj2", "tj3", "tj4", "tj5", "tj6"};
const char *const k9jNames[] = {"tj1", "tj2", "tj3", "tj4", "tj5", "tj6", "tj7", "tj8", "tj9"};
// The mask 0b111 marks only tj1, tj2 and tj3; the magnetic numbers tm1 to tm3 have no bit set.
// Scalar calls use the memo and array elements skip it.
const SymbolKind kWigner3j = {"wigner_3j",
                              "wigner_3j()",
                              k3jNames,
                              6,
                              0b111,
                              scalar_wigner<eval_3j>,
                              element_wigner<eval_3j>,
                              raise_wigner_refused};
// All six bits are set, since every 6j argument is a doubled spin.
const SymbolKind kWigner6j = {"wigner_6j",
                              "wigner_6j()",
                              k6jNames,
                              6,
                              0b111111,
                              scalar_wigner<eval_6j>,
                              element_wigner<eval_6j>,
                              raise_wigner_refused};
// Nine bits for the nine doubled spins of the 9j symbol, matching the count 9 and the nine names.
const SymbolKind kWigner9j = {"wigner_9j",
                              "wigner_9j()",
                              k9jNames,
                              9,
                              0b111111111,
                              scalar_wigner<eval_9j>,
                              element_wigner<eval_9j>,
                              raise_wigner_refused};

// The three Wigner wrappers differ only in the SymbolKind passed to symbol_call. The name given to
// guarded matches the second name stored in that kind.
PyObject *fn_wigner_3j(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("wigner_3j()", [&] { return symbol_call(kWigner3j, args, kwargs); });
}

PyObject *fn_wigner_6j(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("wigner_6j()", [&] { return symbol_call(kWigner6j, args, kwargs); });
}

PyObject *fn_wigner_9j(PyObject *, PyObject *args, PyObject *kwargs) {
    return guarded("wigner_9j()", [&] { return symbol_call(kWigner9j, args, kwargs); });
}

} // namespace

// The final entry is filled with nulls to end the table, as CPython requires. as_cfunction adapts
// each three-parameter function to the pointer type the table stores, and METH_VARARGS |
// METH_KEYWORDS makes CPython pass args and kwargs as those functions expect. Each docstring opens
// with the signature followed by a line of two dashes, the form CPython reads as the text
// signature for inspect.
PyMethodDef module_functions[] = {
    {"compute_xsymbol", as_cfunction<fn_compute_xsymbol>(), METH_VARARGS | METH_KEYWORDS,
     "compute_xsymbol(spec_a, spec_b, contraction)\n--\n\n"
     "Compute X-symbol for tensor network contraction.\n"
     "\n"
     "The X-symbol represents the coupling coefficients for contracting two\n"
     "Clebsch-Gordan (CG) tensors with specified edges.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "spec_a : CGSpec\n"
     "    First CGSpec to contract.\n"
     "spec_b : CGSpec\n"
     "    Second CGSpec to contract.\n"
     "contraction : Contraction\n"
     "    Specification of which edges to contract.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "tuple[numpy.ndarray, CGSpec]\n"
     "    A tuple containing:\n"
     "    - X-symbol array of shape [om_a, om_b, om_c] where om_a, om_b, om_c\n"
     "      are the outer multiplicity dimensions of A, B, and C respectively.\n"
     "    - Output CGSpec C representing the contracted tensor structure.\n"
     "\n"
     "Raises\n"
     "------\n"
     "ValueError\n"
     "    If the contraction specification is invalid.\n"
     "RuntimeError\n"
     "    If computation fails or cache error occurs.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> j_half = zelqua.Spin(1)\n"
     ">>> spec_a = zelqua.CGSpec.from_edges([\n"
     "...     zelqua.Edge.incoming(j_half),\n"
     "...     zelqua.Edge.incoming(j_half),\n"
     "...     zelqua.Edge.outgoing(zelqua.Spin(2))\n"
     "... ])\n"
     ">>> spec_b = zelqua.CGSpec.from_edges([\n"
     "...     zelqua.Edge.incoming(zelqua.Spin(2)),\n"
     "...     zelqua.Edge.outgoing(j_half),\n"
     "...     zelqua.Edge.outgoing(j_half)\n"
     "... ])\n"
     ">>> contraction = zelqua.Contraction([2], [0])\n"
     ">>> x_array, spec_c = zelqua.compute_xsymbol(spec_a, spec_b, contraction)\n"
     ">>> print(x_array.shape)\n"
     "(1, 1, 2)"},
    {"compute_rsymbol", as_cfunction<fn_compute_rsymbol>(), METH_VARARGS | METH_KEYWORDS,
     "compute_rsymbol(spec, permutation)\n--\n\n"
     "Compute R-symbol for tensor edge permutation.\n"
     "\n"
     "The R-symbol represents how outer multiplicity indices transform under\n"
     "permutation of tensor edges.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "spec : CGSpec\n"
     "    The CGSpec to permute.\n"
     "permutation : list[int]\n"
     "    Permutation of external edge indices. Must be a valid permutation\n"
     "    (each index from 0 to num_external-1 appears exactly once).\n"
     "\n"
     "Returns\n"
     "-------\n"
     "tuple[numpy.ndarray, CGSpec]\n"
     "    A tuple containing:\n"
     "    - R-symbol array of shape [om_original, om_permuted].\n"
     "    - Permuted CGSpec with edges reordered according to permutation.\n"
     "\n"
     "Raises\n"
     "------\n"
     "ValueError\n"
     "    If the permutation is invalid.\n"
     "RuntimeError\n"
     "    If computation fails or cache error occurs.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> j_half = zelqua.Spin(1)\n"
     ">>> spec = zelqua.CGSpec.from_edges([\n"
     "...     zelqua.Edge.incoming(j_half),\n"
     "...     zelqua.Edge.incoming(j_half),\n"
     "...     zelqua.Edge.incoming(j_half),\n"
     "...     zelqua.Edge.incoming(j_half)\n"
     "... ])\n"
     ">>> # Swap first two edges\n"
     ">>> permutation = [1, 0, 2, 3]\n"
     ">>> r_array, spec_permuted = zelqua.compute_rsymbol(spec, permutation)\n"
     ">>> print(r_array.shape)\n"
     "(2, 2)"},
    {"canonical_basis", as_cfunction<fn_canonical_basis>(), METH_VARARGS | METH_KEYWORDS,
     "canonical_basis(spec)\n--\n\n"
     "Compute canonical basis data for a coupled gauge tree.\n"
     "\n"
     "Computes the transformation matrix from magnetic quantum number basis to\n"
     "outer multiplicity (OM) basis for a given CGSpec. The basis is cached for\n"
     "efficiency using an SQLite database.\n"
     "\n"
     "The canonical basis is only defined for CGSpecs with at least 2 external edges.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "spec : CGSpec\n"
     "    The CGSpec for which to compute the canonical basis.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "numpy.ndarray\n"
     "    The canonical basis transformation matrix. Shape depends on the CGSpec:\n"
     "    - For n external edges with spins j_i, shape is [d_1, d_2, ..., d_n, om_dim]\n"
     "      where d_i = 2*j_i + 1 is the dimension of the i-th edge, and om_dim\n"
     "      is the outer multiplicity dimension.\n"
     "\n"
     "Raises\n"
     "------\n"
     "ValueError\n"
     "    If the CGSpec has fewer than 2 external edges.\n"
     "RuntimeError\n"
     "    If computation fails or cache error occurs.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> j_half = zelqua.Spin(1)  # j=1/2\n"
     ">>> spec = zelqua.CGSpec.from_edges([\n"
     "...     zelqua.Edge.incoming(j_half),\n"
     "...     zelqua.Edge.incoming(j_half),\n"
     "...     zelqua.Edge.incoming(j_half),\n"
     "...     zelqua.Edge.outgoing(j_half)\n"
     "... ])\n"
     ">>> basis = zelqua.canonical_basis(spec)\n"
     ">>> print(basis.shape)\n"
     "(2, 2, 2, 2, 2)"},
    {"fs_phase_for_spin", as_cfunction<fn_fs_phase_for_spin>(), METH_VARARGS | METH_KEYWORDS,
     "fs_phase_for_spin(spin)\n--\n\n"
     "Return the Frobenius-Schur phase ``(-1)^{2j}`` for a single spin.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "spin : Spin\n"
     "    The spin quantum number.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "float\n"
     "    ``+1.0`` for integer spins, ``-1.0`` for half-integer spins.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> zelqua.fs_phase_for_spin(zelqua.Spin(1))   # j=1/2, half-integer\n"
     "-1.0\n"
     ">>> zelqua.fs_phase_for_spin(zelqua.Spin(2))   # j=1, integer\n"
     "1.0"},
    {"compute_conjugate", as_cfunction<fn_compute_conjugate>(), METH_VARARGS | METH_KEYWORDS,
     "compute_conjugate(spec)\n--\n\n"
     "Compute the conjugate CGSpec and the cumulated Frobenius-Schur phase.\n"
     "\n"
     "The conjugated spec has all edge directions reversed. The cumulated FS\n"
     "phase corrects for edges in the conjugated spec that differ from the\n"
     "canonical conjugate pattern (first ``n-1`` edges Outgoing, last edge\n"
     "Incoming). Each such differing edge contributes a factor of ``(-1)^{2j}``.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "spec : CGSpec\n"
     "    The CGSpec to conjugate.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "tuple[float, CGSpec]\n"
     "    A tuple ``(phase, conj_spec)`` where ``phase`` is ``+1.0`` or ``-1.0``\n"
     "    and ``conj_spec`` has the same spins as ``spec`` with all directions\n"
     "    flipped.\n"
     "\n"
     "Raises\n"
     "------\n"
     "ValueError\n"
     "    If the conjugated edge configuration is invalid.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> j_half = zelqua.Spin(1)\n"
     ">>> spec = zelqua.CGSpec.from_edges([\n"
     "...     zelqua.Edge.incoming(j_half),\n"
     "...     zelqua.Edge.incoming(j_half),\n"
     "...     zelqua.Edge.outgoing(zelqua.Spin(2)),\n"
     "... ])\n"
     ">>> phase, conj = zelqua.compute_conjugate(spec)\n"
     ">>> phase\n"
     "1.0"},
    {nullptr, nullptr, 0, nullptr},
};

// The second table holds the scalar-or-array symbol functions, the cache figures and clear_memory,
// the recoupled routes, and _reconstruct for pickle; it also ends with a null entry. cache_info
// and clear_memory use METH_NOARGS, matching their two-parameter functions.
PyMethodDef module_extra_functions[] = {
    {"clebsch_gordan", as_cfunction<fn_clebsch_gordan>(), METH_VARARGS | METH_KEYWORDS,
     "clebsch_gordan(j1, m1, j2, m2, j, m)\n--\n\n"
     "Return the Clebsch-Gordan coefficient <j1 m1; j2 m2 | j m>.\n"
     "\n"
     "The real coefficient of the Condon-Shortley convention, exactly the float\n"
     "the canonical bases are built from: the basis of the edges (j1 incoming,\n"
     "j2 incoming, j outgoing) holds it divided by sqrt(2j + 1). Coefficients are\n"
     "remembered for the life of the process, shared with the bases.\n"
     "\n"
     "Every argument may also be a NumPy integer array (any integer dtype), or a\n"
     "list or tuple of ints; the arguments broadcast together, and the result is\n"
     "a float64 array of the broadcast shape, each element the float of the\n"
     "scalar call. An array call releases the interpreter lock while it\n"
     "evaluates, on up to two threads of its own.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "j1 : int or array of int\n"
     "    Doubled first spin (2j1).\n"
     "m1 : int or array of int\n"
     "    Doubled magnetic number of the first spin (2m1).\n"
     "j2 : int or array of int\n"
     "    Doubled second spin (2j2).\n"
     "m2 : int or array of int\n"
     "    Doubled magnetic number of the second spin (2m2).\n"
     "j : int or array of int\n"
     "    Doubled coupled spin (2j).\n"
     "m : int or array of int\n"
     "    Doubled magnetic number of the coupled spin (2m).\n"
     "\n"
     "Returns\n"
     "-------\n"
     "float or numpy.ndarray\n"
     "    The coefficient; 0.0 when a selection rule fails: m1 + m2 differs from m,\n"
     "    a magnetic number lies outside -j ... j or differs from its spin in\n"
     "    parity, j1 + j2 + j is odd, or j lies outside |j1 - j2| ... j1 + j2.\n"
     "    A float64 array of the broadcast shape when any argument is an array.\n"
     "\n"
     "Raises\n"
     "------\n"
     "TypeError\n"
     "    If an argument is not an integer (a float such as 0.5, a Fraction, a\n"
     "    float or bool array): spins are given doubled, as integers.\n"
     "ValueError\n"
     "    If a spin is negative, a value lies beyond the 32-bit range, the\n"
     "    spins are too large for an exact evaluation, or the shapes do not\n"
     "    broadcast.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> zelqua.clebsch_gordan(1, 1, 1, -1, 0, 0)   # <1/2 1/2; 1/2 -1/2 | 0 0>\n"
     "0.7071067811865476\n"
     ">>> zelqua.clebsch_gordan(2, 0, 2, 0, 2, 0)    # <1 0; 1 0 | 1 0>\n"
     "0.0\n"
     ">>> zelqua.clebsch_gordan(1, [1, -1], 1, [-1, 1], 0, 0)   # both orders\n"
     "array([ 0.70710678, -0.70710678])"},
    {"cache_info", as_cfunction<fn_cache_info>(), METH_NOARGS,
     "cache_info()\n--\n\n"
     "Return the cache's figures for this process.\n"
     "\n"
     "Bases read or stored, R- and X-symbols computed, and the memos of\n"
     "Clebsch-Gordan coefficients and Wigner symbols are kept in memory under one\n"
     "byte budget (ZELQUA_MEMORY_LIMIT, default 512M; 0 keeps no basis or symbol,\n"
     "and the two memos only a few MiB).\n"
     "Before serving anything kept, each call checks the database file, so a\n"
     "change made by any program is seen by the very next call. Counts run from\n"
     "the start of the process.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "None\n"
     "\n"
     "Returns\n"
     "-------\n"
     "dict\n"
     "    - ``path`` (str): the database file of this moment.\n"
     "    - ``memory_used``, ``memory_limit`` (int): bytes kept, and the budget.\n"
     "    - ``memo_bytes`` (int): the part of ``memory_used`` held by the memos.\n"
     "    - ``cg_entries``, ``wigner_entries`` (int): Clebsch-Gordan coefficients\n"
     "      and Wigner symbols memoised.\n"
     "    - ``basis_entries``, ``symbol_entries`` (int): bases and symbols kept.\n"
     "    - ``basis_hits``, ``basis_misses`` (int): bases served from memory, and\n"
     "      bases looked up in the database.\n"
     "    - ``symbol_hits``, ``symbol_misses`` (int): R- and X-symbols served\n"
     "      from memory, and computed.\n"
     "    - ``rows_stored`` (int): rows this process stored.\n"
     "    - ``stores_skipped`` (int): stores given up, the result returned all\n"
     "      the same: while another process held the database locked, or because\n"
     "      the cache cannot be written (read-only, a full disk) or used at all; a\n"
     "      later call tries again.\n"
     "    - ``reads_skipped`` (int): reads given up while another process held the\n"
     "      database locked, by calls from a signal handler during a cache\n"
     "      operation, or on a WAL file of a network file system that another\n"
     "      process held; the basis was built instead.\n"
     "    - ``records_failed`` (int): lines that could not be appended to the file\n"
     "      named by ZELQUA_RECORD (the call itself succeeded).\n"
     "    - ``packs`` (list of str): the read-only packs of ZELQUA_CACHE_PACKS, in\n"
     "      the order they are consulted, before the cache.\n"
     "    - ``pack_hits`` (int): bases read from a pack.\n"
     "\n"
     "Raises\n"
     "------\n"
     "None\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> info = zelqua.cache_info()\n"
     ">>> info[\"memory_used\"] <= info[\"memory_limit\"]\n"
     "True"},
    {"clear_memory", as_cfunction<fn_clear_memory>(), METH_NOARGS,
     "clear_memory()\n--\n\n"
     "Empty the memory layers: kept bases, remembered symbols and the memos.\n"
     "\n"
     "The database is not touched; later calls read it again. Results never\n"
     "depend on what is kept, so this only frees memory.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "None\n"
     "\n"
     "Returns\n"
     "-------\n"
     "None\n"
     "\n"
     "Raises\n"
     "------\n"
     "None\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> zelqua.clear_memory()\n"
     ">>> zelqua.cache_info()[\"memory_used\"]\n"
     "0"},
    {"recoupled_rsymbol", as_cfunction<fn_recoupled_rsymbol>(), METH_VARARGS | METH_KEYWORDS,
     "recoupled_rsymbol(spec, permutation)\n--\n\n"
     "Compute R-symbol for tensor edge permutation from fusion-tree algebra.\n"
     "\n"
     "The R-symbol of compute_rsymbol, with the same arguments, result and\n"
     "errors, computed from Wigner 6j symbols (one per adjacent exchange of\n"
     "edges) instead of canonical bases: no basis is built and no cache is\n"
     "read or written, so any size whose result can be held is computed.\n"
     "Values agree with compute_rsymbol to rounding (about 1e-15), not to the\n"
     "bit; the sums run in a fixed order, so results are identical run to run.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "spec : CGSpec\n"
     "    The CGSpec to permute.\n"
     "permutation : list[int]\n"
     "    Permutation of external edge indices. Must be a valid permutation\n"
     "    (each index from 0 to num_external-1 appears exactly once).\n"
     "\n"
     "Returns\n"
     "-------\n"
     "tuple[numpy.ndarray, CGSpec]\n"
     "    A tuple containing:\n"
     "    - R-symbol array of shape [om_original, om_permuted].\n"
     "    - Permuted CGSpec with edges reordered according to permutation.\n"
     "\n"
     "Raises\n"
     "------\n"
     "ValueError\n"
     "    If the permutation is invalid, or the result would exceed the size\n"
     "    limit.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> j20 = zelqua.Spin(40)\n"
     ">>> spec = zelqua.CGSpec.from_edges([zelqua.Edge.incoming(j20)] * 4)\n"
     ">>> r_array, spec_permuted = zelqua.recoupled_rsymbol(spec, [3, 2, 1, 0])\n"
     ">>> print(r_array.shape)\n"
     "(41, 41)"},
    {"recoupled_xsymbol", as_cfunction<fn_recoupled_xsymbol>(), METH_VARARGS | METH_KEYWORDS,
     "recoupled_xsymbol(spec_a, spec_b, contraction)\n--\n\n"
     "Compute X-symbol for tensor network contraction from fusion-tree algebra.\n"
     "\n"
     "The X-symbol of compute_xsymbol, with the same arguments, result and\n"
     "errors, computed from the R-symbols of A and B and one vertex identity\n"
     "instead of canonical bases: no basis is built and no cache is read or\n"
     "written, so any size whose result can be held is computed. Values agree\n"
     "with compute_xsymbol to rounding (about 1e-15), not to the bit; the sums\n"
     "run in a fixed order, so results are identical run to run.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "spec_a : CGSpec\n"
     "    First CGSpec to contract.\n"
     "spec_b : CGSpec\n"
     "    Second CGSpec to contract.\n"
     "contraction : Contraction\n"
     "    Specification of which edges to contract.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "tuple[numpy.ndarray, CGSpec]\n"
     "    A tuple containing:\n"
     "    - X-symbol array of shape [om_a, om_b, om_c] where om_a, om_b, om_c\n"
     "      are the outer multiplicity dimensions of A, B, and C respectively.\n"
     "    - Output CGSpec C representing the contracted tensor structure.\n"
     "\n"
     "Raises\n"
     "------\n"
     "ValueError\n"
     "    If the contraction specification is invalid, or the result would\n"
     "    exceed the size limit.\n"
     "RuntimeError\n"
     "    If a contraction index is out of range or the paired spins differ.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> big = zelqua.Spin(642)\n"
     ">>> mid = zelqua.Spin(321)\n"
     ">>> spec_a = zelqua.CGSpec.from_edges([\n"
     "...     zelqua.Edge.incoming(mid), zelqua.Edge.incoming(mid), zelqua.Edge.outgoing(big)])\n"
     ">>> spec_b = zelqua.CGSpec.from_edges([\n"
     "...     zelqua.Edge.incoming(big), zelqua.Edge.outgoing(mid), zelqua.Edge.outgoing(mid)])\n"
     ">>> x_array, spec_c = zelqua.recoupled_xsymbol(spec_a, spec_b, zelqua.Contraction([2], [0]))\n"
     ">>> print(x_array.shape)\n"
     "(1, 1, 322)"},
    {"wigner_3j", as_cfunction<fn_wigner_3j>(), METH_VARARGS | METH_KEYWORDS,
     "wigner_3j(tj1, tj2, tj3, tm1, tm2, tm3)\n--\n\n"
     "Return the Wigner 3j symbol (j1 j2 j3; m1 m2 m3).\n"
     "\n"
     "Evaluated by Racah's formula in exact integer arithmetic and rounded once\n"
     "to the nearest float, so the value is within one ulp of the exact symbol\n"
     "for any spins, and identical on every machine. Values of scalar calls are\n"
     "remembered for the life of the process in a table of bounded size.\n"
     "\n"
     "Every argument may also be a NumPy integer array (any integer dtype), or a\n"
     "list or tuple of ints; the arguments broadcast together, and the result is\n"
     "a float64 array of the broadcast shape, each element the float of the\n"
     "scalar call. An array call releases the interpreter lock while it\n"
     "evaluates, on up to two threads of its own, each element afresh (without\n"
     "the table).\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "tj1, tj2, tj3 : int or array of int\n"
     "    Doubled spins (2j).\n"
     "tm1, tm2, tm3 : int or array of int\n"
     "    Doubled magnetic numbers (2m).\n"
     "\n"
     "Returns\n"
     "-------\n"
     "float or numpy.ndarray\n"
     "    The symbol; exactly 0.0 when m1 + m2 + m3 differs from 0, a magnetic\n"
     "    number lies outside -j ... j or differs from its spin in parity, or the\n"
     "    spins violate the triangle rule or have an odd sum.\n"
     "    A float64 array of the broadcast shape when any argument is an array.\n"
     "\n"
     "Raises\n"
     "------\n"
     "TypeError\n"
     "    If an argument is not an integer (a float such as 0.5, a Fraction, a\n"
     "    float or bool array): spins are given doubled, as integers.\n"
     "ValueError\n"
     "    If a spin is negative or beyond the 32-bit range, the spins are too\n"
     "    large for an exact evaluation within the work budget (doubled spins\n"
     "    of many thousands), or the shapes do not broadcast.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> zelqua.wigner_3j(1, 1, 0, 1, -1, 0)    # (1/2 1/2 0; 1/2 -1/2 0)\n"
     "0.7071067811865476\n"
     ">>> zelqua.wigner_3j(2, 2, 2, 0, 0, 0)     # (1 1 1; 0 0 0)\n"
     "0.0\n"
     ">>> zelqua.wigner_3j([2, 4], 2, 2, 0, 0, 0)   # (1 1 1; 0 0 0), (2 1 1; 0 0 0)\n"
     "array([0.        , 0.36514837])"},
    {"wigner_6j", as_cfunction<fn_wigner_6j>(), METH_VARARGS | METH_KEYWORDS,
     "wigner_6j(tj1, tj2, tj3, tj4, tj5, tj6)\n--\n\n"
     "Return the Wigner 6j symbol {j1 j2 j3; j4 j5 j6}.\n"
     "\n"
     "Evaluated by Racah's formula in exact integer arithmetic and rounded once\n"
     "to the nearest float, so the value is within one ulp of the exact symbol\n"
     "for any spins, and identical on every machine. Values of scalar calls are\n"
     "remembered for the life of the process in a table of bounded size.\n"
     "\n"
     "Every argument may also be a NumPy integer array (any integer dtype), or a\n"
     "list or tuple of ints; the arguments broadcast together, and the result is\n"
     "a float64 array of the broadcast shape, each element the float of the\n"
     "scalar call. An array call releases the interpreter lock while it\n"
     "evaluates, on up to two threads of its own, each element afresh (without\n"
     "the table).\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "tj1, tj2, tj3, tj4, tj5, tj6 : int or array of int\n"
     "    Doubled spins (2j), upper row first.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "float or numpy.ndarray\n"
     "    The symbol; exactly 0.0 when one of the triads (j1 j2 j3), (j1 j5 j6),\n"
     "    (j4 j2 j6), (j4 j5 j3) violates the triangle rule or has an odd sum.\n"
     "    A float64 array of the broadcast shape when any argument is an array.\n"
     "\n"
     "Raises\n"
     "------\n"
     "TypeError\n"
     "    If an argument is not an integer (a float such as 0.5, a Fraction, a\n"
     "    float or bool array): spins are given doubled, as integers.\n"
     "ValueError\n"
     "    If a spin is negative or beyond the 32-bit range, the spins are too\n"
     "    large for an exact evaluation within the work budget (doubled spins\n"
     "    of many thousands), or the shapes do not broadcast.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> zelqua.wigner_6j(2, 2, 2, 2, 2, 2)     # {1 1 1; 1 1 1} = 1/6\n"
     "0.16666666666666666\n"
     ">>> zelqua.wigner_6j(1, 1, 1, 1, 1, 1)     # odd triad sums\n"
     "0.0\n"
     ">>> zelqua.wigner_6j(2, 2, 2, 2, 2, [0, 2, 4])  # {1 1 1; 1 1 j}, j = 0, 1, 2\n"
     "array([-0.33333333,  0.16666667,  0.16666667])"},
    {"wigner_9j", as_cfunction<fn_wigner_9j>(), METH_VARARGS | METH_KEYWORDS,
     "wigner_9j(tj1, tj2, tj3, tj4, tj5, tj6, tj7, tj8, tj9)\n--\n\n"
     "Return the Wigner 9j symbol {j1 j2 j3; j4 j5 j6; j7 j8 j9}.\n"
     "\n"
     "Evaluated as the sum over x of (-1)^(2x) (2x + 1) times three 6j symbols,\n"
     "in exact rational arithmetic, and rounded once to the nearest float, so\n"
     "the value is within one ulp of the exact symbol and identical on every\n"
     "machine. Values of scalar calls are remembered for the life of the process\n"
     "in a table of bounded size.\n"
     "\n"
     "Every argument may also be a NumPy integer array (any integer dtype), or a\n"
     "list or tuple of ints; the arguments broadcast together, and the result is\n"
     "a float64 array of the broadcast shape, each element the float of the\n"
     "scalar call. An array call releases the interpreter lock while it\n"
     "evaluates, on up to two threads of its own, each element afresh (without\n"
     "the table).\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "tj1, tj2, tj3, tj4, tj5, tj6, tj7, tj8, tj9 : int or array of int\n"
     "    Doubled spins (2j), row by row.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "float or numpy.ndarray\n"
     "    The symbol; exactly 0.0 when a row or a column violates the triangle\n"
     "    rule or has an odd sum.\n"
     "    A float64 array of the broadcast shape when any argument is an array.\n"
     "\n"
     "Raises\n"
     "------\n"
     "TypeError\n"
     "    If an argument is not an integer (a float such as 0.5, a Fraction, a\n"
     "    float or bool array): spins are given doubled, as integers.\n"
     "ValueError\n"
     "    If a spin is negative or beyond the 32-bit range, the spins are too\n"
     "    large for an exact evaluation within the work budget (doubled spins\n"
     "    of many thousands), or the shapes do not broadcast.\n"
     "\n"
     "Examples\n"
     "--------\n"
     ">>> import zelqua\n"
     ">>> zelqua.wigner_9j(2, 2, 0, 2, 2, 0, 0, 0, 0)   # {1 1 0; 1 1 0; 0 0 0} = 1/3\n"
     "0.3333333333333333\n"
     ">>> j = [0, 2, 4]                                 # {1 1 j; 1 1 j; 0 0 0}\n"
     ">>> zelqua.wigner_9j(2, 2, j, 2, 2, j, 0, 0, 0)\n"
     "array([0.33333333, 0.19245009, 0.1490712 ])"},
    {"_reconstruct", as_cfunction<reconstruct>(), METH_VARARGS | METH_KEYWORDS,
     "_reconstruct(kind, state)\n--\n\n"
     "Rebuild an instance of the class named kind from the state its __reduce__\n"
     "returned. Used by pickle; not part of the interface."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace zelqua::py
