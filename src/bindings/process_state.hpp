// Every process-wide object of the module, in one list: what it holds, where it is defined, how
// long it lives, and what guards it. Whoever adds, moves or removes one updates this list.
//
// Two rules hold for all of them:
// - Nothing is destroyed before the process ends. Objects created on first use are leaked on
//   purpose (`new`, never `delete`): arrays and cached bases may be released by the interpreter
//   during its own shutdown, after static destructors would have run.
// - CG_CACHE's mutex and DB_CONNECTION's are taken with lock_blocking (error/blocking.hpp), so
//   a thread that holds the interpreter lock waits for them with it released. The others are
//   taken plainly.
// - No two of the mutexes below are ever held together, so no lock order arises. Most are held
//   for one lookup or insertion; the connection's for one whole cache query or store, the Wigner
//   scratch mutex for one whole evaluation.
//
// Object                     Defined in                      Lifetime              Guard
// -------------------------- ------------------------------- --------------------- ---------------
// Core and numerics
//   cancel hook slot         error/cancel.cpp (hook_slot)    set once at import    atomic
//   blocking hooks           error/blocking.cpp              set once at import    atomics
//   (release_hook,
//   restore_hook)
//   cancel_budget            error/cancel.cpp (detail::)     static                atomic, relaxed:
//                                                                                  it only paces
//   last_asked               error/cancel.cpp                thread_local          none (per
//                                                            (initial-exec)        thread)
//   CG_CACHE (CGTable)       primitives/cg/cg.cpp            first use, leaked     its own mutex,
//                                                                                  per lookup or
//                                                                                  insertion
//   ln-factorial and atanh   primitives/cg/cg.cpp            first use (function-  C++ static
//   tables                                                   local statics)        initialisation
//   BufferPool               primitives/ndarray/ndarray.cpp  first use, leaked     its own mutex,
//                                                                                  per take/give
//   Wigner symbol memo       primitives/wigner/wigner.cpp    first use, leaked     16 stripe
//   (memo()): slots and                                                            mutexes, slot i
//   their tags in one block                                                        under stripe
//                                                                                  i % 16, per
//                                                                                  lookup or
//                                                                                  store; all 16
//                                                                                  to set it up
//   n! and sqrt(n!) tables   primitives/wigner/wigner.cpp    first use, leaked     C++ static
//   (tables())                                                                     initialisation
//   thread_scratch,          primitives/wigner/wigner.cpp    thread_local          none (per
//   thread_scratch_leased    (a WignerThreadScratch's set)   (initial-exec)        thread)
//   Wigner scratch integers  primitives/wigner/wigner.cpp    first use, leaked     scratch_mutex,
//   (ScratchLease)                                                                 try-locked for
//                                                                                  one whole
//                                                                                  evaluation;
//                                                                                  never waited
//                                                                                  for (a busy
//                                                                                  set means a
//                                                                                  private one)
//   leased_scratch           primitives/wigner/wigner.cpp    thread_local          none (per
//                                                                                  thread)
// Cache
//   DB_CONNECTION            builders/cache/connection.cpp   first use, leaked     its own mutex
//   (ConnectionSlot): the    (connection_slot())                                   (with the
//   connection, its path                                                           holding thread
//   and file identity,                                                             in `owner`), for
//   prepared statements,                                                           one query or
//   the memory layer of                                                            store; the
//   kept bases (each with                                                          memory layer's
//   its off-sector verdict,                                                        figures under
//   an atomic shared with                                                          the same mutex;
//   the arrays read from                                                           a verdict is an
//   it) and remembered                                                             atomic of its
//   symbols, with their one                                                        own
//   budget (following
//   ZELQUA_MEMORY_LIMIT)
//   and figures, the store
//   buffer
//   C locale of the NPY      builders/cache/pyliteral.cpp    first use             C++ static
//   header parser                                                                  initialisation
// Bindings (every one touched only with the interpreter lock held, but released_work)
//   class objects: Spin,     bindings/values.cpp, cgspec.cpp module init, never    interpreter lock
//   Direction, Edge,         (*_slot)                        freed
//   Contraction, CGSpec
//   _ArrayOwner class        bindings/arrays.cpp             first array, never    interpreter lock
//                            (owner_slot)                    freed
//   NumPy C API table and    bindings/arrays.cpp             first array, never    interpreter lock
//   numpy_ready              (PyArray_API, numpy_ready)      freed
//   InternalFailure class    bindings/errors.cpp             first internal        interpreter lock
//                            (internal_failure_type)         failure, never freed
//   python_call_depth        bindings/bindings.hpp           thread_local          none (per
//                                                            (initial-exec)        thread)
//   released_work: the stop  bindings/symbol_arrays.hpp      thread_local          none (per
//   flag and deadline that                                   (initial-exec)        thread); the
//   polls answer from                                                              flag an atomic
//   without the lock                                                               of the call
//   ForkGate (its fork      bindings/symbol_arrays.cpp      first array call,     its own mutex;
//   handlers): evaluations                                    leaked                held from
//   without the lock in                                                             fork prepare
//   progress                                                                        to the fork's
//                                                                                   end
// An array call of a Wigner symbol or CG coefficient (bindings/symbol_arrays.cpp) releases the
// interpreter lock while it evaluates, on the calling thread and on at most two worker threads
// joined before it returns; none of them touches a Python object meanwhile (python_call_depth
// is 0 there, so the cancellation hook and lock_blocking leave the interpreter alone).
#pragma once
