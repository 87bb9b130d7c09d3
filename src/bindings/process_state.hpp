// Every process-wide object of the module, in one list: what it holds, where it is defined, how
// long it lives, and what guards it. Each layer (or part of the cache) keeps its objects in one
// state struct, whose members carry their locking notes; tests/test_source_lint.py fails on a
// mutable object of static storage duration, or a fork or exit handler, outside such a struct.
// Whoever adds, moves or removes one updates this list.
//
// Three rules hold for all of them:
// - Nothing is destroyed before the process ends. Objects created on first use are leaked on
//   purpose (`new`, never `delete`): arrays and cached bases may be released by the interpreter
//   during its own shutdown, after static destructors would have run.
// - A forked child starts every state that holds a mutex afresh (PerProcess, error/
//   process_state.hpp): a mutex another thread held at the fork stays held for ever in the child,
//   and what it guards may be half-updated. The parent's instance is left as it was, never freed.
//   The memos of pure functions (CG_CACHE, the Wigner memo) are started afresh too: a store
//   another thread had half done would leave a slot with a new key and an old value.
// - Lock order. DB_CONNECTION's mutex is taken first and held for one whole cache query or store;
//   under it the memory part's mutex (one lookup or admission) and the buffer pool's (an array
//   decoded or freed) may be taken. Both are leaves, as are all the others: nothing is taken or
//   waited for while they are held (but the buffer pool's, when a dropped entry frees its
//   array). DB_CONNECTION's and CG_CACHE's mutexes are taken with lock_blocking
//   (error/blocking.hpp), so a thread that holds the interpreter lock waits for them with it
//   released; the others are taken plainly, as no holder ever waits for the interpreter lock.
//
// Object                     Defined in                      Lifetime              Guard
// -------------------------- ------------------------------- --------------------- ---------------
// Error layer: ErrorState (error/process_state.hpp), made at load, kept by a forked child
//   cancel hook, blocking    error/process_state.cpp         set once at import    atomics
//   hooks (release, restore) (error_state)
//   cancel_budget            error/process_state.cpp         static                atomic, relaxed:
//                                                                                  it only paces
//   forks, with its          error/process_state.cpp         registered at load    atomic, counted
//   pthread_atfork handler                                                         in the child
//   last_asked               error/cancel.cpp                thread_local          none (per
//                                                            (initial-exec)        thread)
// Core
//   CGSpec::no_configs()     core/cgspec.cpp                 first use (function-  const after
//   (an empty list)                                          local static)         initialisation
//   BudgetState: the memory  core/memory_budget.cpp          first use per         atomics; its
//   budget's account (bytes  (budget)                        process, leaked       own mutex (a
//   held per holder, the                                                           leaf) for the
//   ZELQUA_MEMORY_LIMIT                                                            variable's text
//   text and its warning)
// Primitives
//   ln-factorial and atanh   primitives/cg/cg.cpp            first use (function-  const after
//   tables                                                   local statics)        initialisation
//   BufferPoolState          primitives/ndarray/ndarray.cpp  first use per         its own mutex,
//                            (pool)                          process, leaked       per take/give
//   CGState: CG_CACHE        primitives/cg/cg.cpp            first use per         its own mutex,
//                            (cg_state)                      process, leaked       per probe or
//                                                                                  resize (a leaf)
//   WignerMemoState: the     primitives/wigner/wigner.cpp    first use per         16 stripe
//   Wigner symbol memo       (memo_state)                    process, leaked       mutexes, slot i
//   (slots and their tags                                                          under stripe
//   in one block, sized                                                            i % 16, per
//   from the budget)                                                               lookup or
//                                                                                  store; all 16
//                                                                                  to set it up
//   n! and sqrt(n!) tables   primitives/wigner/wigner.cpp    first use, leaked     C++ static
//   (tables())                                                                     initialisation
//   thread_scratch,          primitives/wigner/wigner.cpp    thread_local          none (per
//   thread_scratch_leased    (a WignerThreadScratch's set)   (initial-exec)        thread)
//   fast_path (its switch),  primitives/wigner/wigner.cpp    static; the count     the switch an
//   fast_path_decided (its                                   thread_local          atomic, relaxed;
//   count, for tests)                                        (initial-exec)        the count per
//                                                                                  thread
//   ScratchState: Wigner     primitives/wigner/wigner.cpp    first use per         its own mutex,
//   scratch integers         (scratch_state)                 process, leaked       try-locked for
//                                                                                  one whole
//                                                                                  evaluation;
//                                                                                  never waited
//                                                                                  for (a busy
//                                                                                  set means a
//                                                                                  private one)
//   leased_scratch           primitives/wigner/wigner.cpp    thread_local          none (per
//                                                                                  thread)
// Cache: store, StoreState (builders/cache/store/connection.hpp), per process
//   DB_CONNECTION            builders/cache/store/           first use per         its own mutex
//   (ConnectionSlot): the    connection.cpp (store)          process, leaked       (the holding
//   connection, its path,                                                          thread in
//   prepared statements,                                                           `owner`), for
//   freshness (file                                                                one query or
//   identity, inotify                                                              store
//   watch), store buffer
//   counters (rows stored,   builders/cache/store/           per process           atomics
//   stores and reads         connection.cpp
//   skipped, pack hits),
//   openings
//   packs (PackSet): the     builders/cache/store/           per process, while    DB_CONNECTION's
//   read-only packs open     connection.cpp                  listed                mutex
//   parent (a child's view   builders/cache/store/           until the child's     DB_CONNECTION's
//   of the state it was      connection.cpp                  first access          mutex
//   forked with)
// Cache: memory, MemoryState (builders/cache/memory/memory_layer.hpp), per process
//   kept bases (each with    builders/cache/memory/          first use per         its own mutex
//   its off-sector verdict,  memory_layer.cpp (memory)       process, leaked       (a leaf); a
//   an atomic shared with                                                          verdict is an
//   the arrays read from                                                           atomic of its
//   it), remembered symbols,                                                       own
//   their budget (following
//   ZELQUA_MEMORY_LIMIT) and
//   figures
//   C locale of the NPY      builders/cache/store/           first use             C++ static
//   header parser            pyliteral.cpp                                         initialisation
// Recorder
//   RecorderState: the       builders/record/record.cpp      first use, leaked     its own mutex
//   ZELQUA_RECORD file's     (RecorderState::state())                              (lock_blocking),
//   descriptor and path,                                                           for one call's
//   the specs written to                                                           lines; held
//   it, a fork flag (its                                                           across fork()
//   pthread_atfork                                                                 by its atfork
//   handlers), and the                                                             handlers; the
//   count of lines not                                                             count an atomic
//   written
// Bindings: BindingsState (bindings/bindings.hpp); every member touched only with the
// interpreter lock held (but released_work and ForkGateState), kept by a forked child (CPython
// makes its lock afresh there)
//   class objects: Spin,     bindings/module.cpp             module init, never    interpreter lock
//   Direction, Edge,         (bindings_state)                freed
//   Contraction, CGSpec
//   _ArrayOwner class,       bindings/module.cpp             first array, never    interpreter lock
//   numpy_ready                                              freed
//   InternalFailure class    bindings/module.cpp             first internal        interpreter lock
//                                                            failure, never freed
//   NumPy C API table        bindings/arrays.cpp             first array, never    interpreter lock
//                            (PyArray_API, NumPy's own)      freed
//   python_call_depth        bindings/bindings.hpp           thread_local          none (per
//                                                            (initial-exec)        thread)
//   released_work: the stop  bindings/symbol_arrays.hpp      thread_local          none (per
//   flag and deadline that                                   (initial-exec)        thread); the
//   polls answer from                                                              flag an atomic
//   without the lock                                                               of the call
//   ForkGateState (its       bindings/symbol_arrays.cpp      first array call,     its own mutex;
//   fork handlers):                                          leaked                held from
//   evaluations without the                                                         fork prepare
//   lock in progress                                                                to the fork's
//                                                                                   end
// An array call of a Wigner symbol or CG coefficient (bindings/symbol_arrays.cpp) releases the
// interpreter lock while it evaluates, on the calling thread and on at most two worker threads
// joined before it returns; none of them touches a Python object meanwhile (python_call_depth
// is 0 there, so the cancellation hook and lock_blocking leave the interpreter alone).
#pragma once
