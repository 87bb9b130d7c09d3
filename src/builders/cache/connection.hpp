// The process's one cache connection: the slot that holds it, the file it is open on, its kept
// statements and the in-memory layer over it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "builders/cache/file_version.hpp"
#include "builders/cache/memory_layer.hpp"
#include "builders/cache/statements.hpp"

struct sqlite3;
struct sqlite3_file;

namespace zelqua::cache_detail {

/// The one connection of the process, the file it is open on, its prepared statements and
/// the in-memory layer over it.
struct ConnectionSlot {
    std::mutex mutex;
    /// The thread holding `mutex`, if any. Long cache operations poll for cancellation, and
    /// the host's hook may run code (a Python signal handler) that calls into the cache again
    /// on the same thread: that call must fail, not wait for itself forever.
    std::atomic<std::thread::id> owner{};
    std::string path;               ///< as resolved when opened; compared as a path
    std::string file;               ///< SQLite's absolute name of the open file
    FileIdentity id;                ///< identity of the open file
    sqlite3 *db = nullptr;          ///< null until the first successful open
    sqlite3_file *handle = nullptr; ///< SQLite's own handle on the open file
    Statements statements{};
    MemoryLayer layer;
    /// Rows committed by this process, and stores given up because the file stayed locked.
    std::uint64_t rows_stored = 0;
    std::uint64_t stores_skipped = 0;
    /// The blob of the store in progress; its pages are reused by the next store unless large.
    std::vector<std::uint8_t> blob;
};

/// Created on first use and deliberately never destroyed: no destructor may close the
/// connection (or touch the mutex) while other code still runs during process exit.
ConnectionSlot &connection_slot();

} // namespace zelqua::cache_detail
