// The cache database: where it lives, its one process-wide connection, its rows, and the
// in-memory layer that serves repeated reads while the file is unchanged.
#include "builders/cache/cache.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "builders/cache/npy.hpp"
#include "builders/cache/utf8.hpp"
#include "error/cancel.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

constexpr const char *kFileName = "cgbasis.db";
constexpr const char *kDefaultPath = ".zelqua/cgbasis.db";
constexpr int kBusyTimeoutMs = 5000;
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

constexpr const char *kCreateTable = "CREATE TABLE IF NOT EXISTS cgbasis (\n"
                                     "            spins BLOB PRIMARY KEY,\n"
                                     "            data BLOB NOT NULL\n"
                                     "        )";

/// The statements kept prepared on the connection, and their texts.
enum class Sql : std::uint8_t { Select, Insert, Begin, Commit };
constexpr std::size_t kSqlCount = 4;
constexpr const char *kSqlText[kSqlCount] = {
    // The data itself only up to kWholeBlobBytes (8 MiB; length() reads no content): a larger
    // blob is read in pieces through a blob handle, under this statement's read lock.
    "SELECT rowid, typeof(data), length(data), "
    "CASE WHEN length(data) <= 8388608 THEN data END FROM cgbasis WHERE spins = ?",
    "INSERT OR REPLACE INTO cgbasis (spins, data) VALUES (?1, ?2)",
    // Immediate: the write lock is taken up front, so the change counter read inside the
    // transaction is the one that the commit moves on by exactly one.
    "BEGIN IMMEDIATE",
    "COMMIT",
};

/// Default bound of the in-memory layer.
constexpr std::size_t kDefaultLayerBytes = std::size_t{64} << 20;
/// Largest encoding buffer kept between stores.
constexpr std::size_t kKeptBlobBytes = std::size_t{4} << 20;
/// Largest blob read or written by one SQLite call; larger ones go in pieces of the size below,
/// with a cancellation poll between pieces (one call on hundreds of megabytes runs for a large
/// fraction of a second).
constexpr std::size_t kWholeBlobBytes = std::size_t{8} << 20;
constexpr std::size_t kBlobPieceBytes = std::size_t{4} << 20;
static_assert(kWholeBlobBytes == 8388608, "the query's text spells this limit out");
/// Bookkeeping counted per kept basis besides its elements and key.
constexpr std::size_t kEntryOverhead = 256;

} // namespace

namespace cache_detail {

/// Canonical bases read or stored through the current connection. Invariant: when `known_`,
/// every entry is the row of its key in the committed state of the database file whose change
/// counter is `counter_`, and it passed its shape check. Every member keeps the layer
/// consistent when an allocation fails: the layer is only an accelerator, so a basis that
/// cannot be kept is simply not kept.
class MemoryLayer {
  public:
    /// Whether the entries may be served for a file whose counter reads `counter` now.
    bool valid_at(std::optional<std::uint32_t> counter) const noexcept {
        return counter && known_ && *counter == counter_;
    }

    /// The kept basis for the key (marked most recently used), or null.
    const NDArray *find(std::string_view key) noexcept {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second);
        return &it->second->basis;
    }

    /// A checked row read while the read lock was held at counter `read_at`.
    void admit_read(std::string_view key, const NDArray &basis,
                    std::optional<std::uint32_t> read_at) noexcept {
        if (!read_at) return forget();
        if (!valid_at(read_at)) {
            clear();
            known_ = true;
            counter_ = *read_at;
        }
        insert(key, basis);
    }

    /// Our own commit replaced the row of `key`; `before` is the counter read inside the write
    /// transaction, so the file is now at `before` + 1 and differs from that state by this row
    /// alone. `kept` (may be null) is the basis to serve from now on.
    void note_store(std::string_view key, const NDArray *kept,
                    std::optional<std::uint32_t> before) noexcept {
        if (const auto it = index_.find(key); it != index_.end()) erase(it->second);
        if (!before) return forget();
        if (!valid_at(before)) clear();
        known_ = true;
        counter_ = *before + 1;
        if (kept != nullptr) insert(key, *kept);
    }

    /// Drops every entry; nothing is served until a read or store under lock says otherwise.
    void forget() noexcept {
        clear();
        known_ = false;
    }

    void set_capacity(std::size_t bytes) noexcept {
        capacity_ = bytes;
        evict_to(capacity_);
    }
    std::size_t capacity() const noexcept { return capacity_; }
    MemoryLayerStats stats() const noexcept { return {index_.size(), bytes_}; }

  private:
    struct Entry {
        std::string key;
        NDArray basis; ///< shares its buffer with every array handed out from it; never written
        std::size_t bytes;
    };
    using Iterator = std::list<Entry>::iterator;

    std::list<Entry> lru_;                                 ///< most recently used first
    std::unordered_map<std::string_view, Iterator> index_; ///< views of the entries' keys
    std::size_t bytes_ = 0;
    std::size_t capacity_ = kDefaultLayerBytes;
    bool known_ = false;
    std::uint32_t counter_ = 0;

    void clear() noexcept {
        index_.clear();
        lru_.clear();
        bytes_ = 0;
    }
    void erase(Iterator it) noexcept {
        index_.erase(std::string_view(it->key));
        bytes_ -= it->bytes;
        lru_.erase(it);
    }
    void evict_to(std::size_t limit) noexcept {
        while (bytes_ > limit && !lru_.empty()) erase(std::prev(lru_.end()));
    }
    void insert(std::string_view key, const NDArray &basis) noexcept {
        if (const auto it = index_.find(key); it != index_.end()) erase(it->second);
        const std::size_t bytes = sizeof(double) * basis.size() + key.size() + kEntryOverhead;
        if (bytes > capacity_) return; // never kept, and nothing else is evicted for it
        evict_to(capacity_ - bytes);
        try {
            lru_.push_front(Entry{std::string(key), basis, bytes});
        } catch (const std::bad_alloc &) {
            return;
        }
        try {
            index_.emplace(std::string_view(lru_.front().key), lru_.begin());
        } catch (const std::bad_alloc &) {
            lru_.pop_front();
            return;
        }
        bytes_ += bytes;
    }
};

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
    bool id_known = false;          ///< whether `dev` and `ino` were read at opening
    dev_t dev = 0;                  ///< identity of the open file
    ino_t ino = 0;                  ///< identity of the open file
    sqlite3 *db = nullptr;          ///< null until the first successful open
    sqlite3_file *handle = nullptr; ///< SQLite's own handle on the open file
    std::array<sqlite3_stmt *, kSqlCount> statements{};
    MemoryLayer layer;
    /// The blob of the store in progress; its pages are reused by the next store unless large.
    std::vector<std::uint8_t> blob;
};

} // namespace cache_detail

namespace {

using cache_detail::ConnectionSlot;

/// Created on first use and deliberately never destroyed: no destructor may close the
/// connection (or touch the mutex) while other code still runs during process exit.
ConnectionSlot &connection_slot() {
    static ConnectionSlot *const DB_CONNECTION = new ConnectionSlot();
    return *DB_CONNECTION;
}

ZelquaError cache_error(std::string_view context, std::string_view detail) {
    return ZelquaError::cache_error(str_cat(context, ": ", detail));
}

/// SQLite's message for the failure `rc` just reported on `db`.
std::string sqlite_message(sqlite3 *db, int rc) {
    if (db != nullptr && sqlite3_errcode(db) == (rc & 0xFF)) return sqlite3_errmsg(db);
    if (db != nullptr && sqlite3_extended_errcode(db) == rc) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

/// The CacheError "context: SQLite's message" for the failure `rc`. Running out of memory is
/// the process's failure, not the cache's: it unwinds as std::bad_alloc, like every other
/// allocation that fails.
ZelquaError sqlite_failure(std::string_view context, sqlite3 *db, int rc) {
    if ((rc & 0xFF) == SQLITE_NOMEM) throw std::bad_alloc();
    return cache_error(context, sqlite_message(db, rc));
}

std::string os_message(int err) { return std::system_category().message(err); }

/// The parts of a path that decide which file it names when compared as a path: whether it
/// is absolute, whether it starts with "." (which is significant), and its other components.
/// Repeated separators, a trailing separator and interior "." make no difference.
struct PathComponents {
    bool absolute = false;
    bool leading_dot = false;
    std::vector<std::string_view> parts;
    friend bool operator==(const PathComponents &, const PathComponents &) = default;
};

PathComponents components(std::string_view path) {
    PathComponents out;
    out.absolute = !path.empty() && path.front() == '/';
    bool first = true;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty()) {
            if (part == ".") {
                if (first && !out.absolute) out.leading_dot = true;
            } else {
                out.parts.push_back(part);
            }
            first = false;
        }
        i = j + 1;
    }
    return out;
}

/// The directory part of `path` ("" when it has none; "/" for a file in the root).
std::string parent_dir(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::size_t end = slash;
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return "/";
    return std::string(path.substr(0, end));
}

bool is_directory(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// mkdir -p with mode 0777 (the umask applies). Returns the errno of the failure, or 0.
int create_directories(const std::string &dir) {
    // Walk up until a directory exists or can be made, then create the missing ones downwards.
    std::vector<std::string> missing;
    std::string current = dir;
    for (;;) {
        if (::mkdir(current.c_str(), 0777) == 0) break;
        const int err = errno;
        if (is_directory(current)) break;
        if (err != ENOENT) return err;
        std::string up = parent_dir(current);
        if (up.empty() || up == current) return err;
        missing.push_back(std::move(current));
        current = std::move(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) continue;
        const int err = errno;
        if (!is_directory(*it)) return err; // a concurrent creator is fine, anything else is not
    }
    return 0;
}

/// The name handed to SQLite. The connection accepts URI file names, so a relative path that
/// happens to begin with "file:" would be read as a URI (with its own path and query
/// parameters) instead of the directory that was just created; "./" keeps it a plain path.
std::string sqlite_file_name(const std::string &path) {
    if (path.rfind("file:", 0) == 0) return "./" + path;
    return path;
}

/// Binds the bytes as a BLOB. An empty key must stay an empty BLOB: a null pointer would bind
/// SQL NULL, which never matches and would let every store add another row.
int bind_blob(sqlite3_stmt *stmt, int index, std::span<const std::uint8_t> bytes) {
    static const std::uint8_t kEmpty = 0;
    const void *data = bytes.empty() ? &kEmpty : bytes.data();
    // Static: the bytes outlive the statement's use, which clears its bindings when it ends.
    return sqlite3_bind_blob64(stmt, index, data, bytes.size(), SQLITE_STATIC);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

/// The change counter of the database file, read through SQLite's own handle (a second
/// descriptor would drop the process's locks on the file when closed). Nothing when the file
/// is not in rollback-journal mode, or cannot be read: in WAL mode commits do not move the
/// counter in the file, so it proves nothing.
///
/// Without a lock the value may be read while another connection commits. That is sound for
/// comparing: a commit writes page 1, which holds the counter, before any other page and
/// before its commit point, and the counter never returns to an earlier value except when a
/// failed transaction is rolled back to that very state. A value that is recorded as the state
/// of kept rows is only ever read under SQLite's read or write lock (see the callers).
std::optional<std::uint32_t> change_counter(sqlite3_file *handle) noexcept {
    if (handle == nullptr || handle->pMethods == nullptr) return std::nullopt;
    unsigned char h[12]; // header bytes 16 to 27
    if (handle->pMethods->xRead(handle, h, sizeof h, 16) != SQLITE_OK) return std::nullopt;
    // Bytes 18 and 19: file format write and read versions, 1 for rollback journal, 2 for WAL.
    if (h[2] != 1 || h[3] != 1) return std::nullopt;
    return (std::uint32_t{h[8]} << 24) | (std::uint32_t{h[9]} << 16) | (std::uint32_t{h[10]} << 8) |
           std::uint32_t{h[11]};
}

/// One use of a kept statement: bindings and the read lock it holds end with the use, on every
/// exit path. After a failure the statement is discarded, so the next use prepares it anew and
/// reports a schema that changed underneath as a preparation failure.
class StatementUse {
  public:
    StatementUse(ConnectionSlot &slot, Sql sql) noexcept : slot_(slot), sql_(sql) {}
    StatementUse(const StatementUse &) = delete;
    StatementUse &operator=(const StatementUse &) = delete;
    ~StatementUse() { finish(); }

    /// Prepares the statement unless it is kept; SQLite's result code.
    int prepare() noexcept {
        sqlite3_stmt *&kept = slot_.statements[static_cast<std::size_t>(sql_)];
        if (kept == nullptr) {
            const int rc = sqlite3_prepare_v3(slot_.db, kSqlText[static_cast<std::size_t>(sql_)],
                                              -1, SQLITE_PREPARE_PERSISTENT, &kept, nullptr);
            if (rc != SQLITE_OK) {
                sqlite3_finalize(kept);
                kept = nullptr;
                return rc;
            }
        }
        stmt_ = kept;
        return SQLITE_OK;
    }
    sqlite3_stmt *get() const noexcept { return stmt_; }

    /// Resets the statement, releasing what it holds.
    void finish() noexcept {
        if (stmt_ == nullptr) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        stmt_ = nullptr;
    }
    /// The CacheError for the failure `rc` of this statement, which is then discarded.
    ZelquaError failure(std::string_view context, int rc) {
        ZelquaError error = sqlite_failure(context, slot_.db, rc);
        discard();
        return error;
    }

  private:
    void discard() noexcept {
        if (stmt_ == nullptr) return;
        sqlite3_finalize(stmt_);
        slot_.statements[static_cast<std::size_t>(sql_)] = nullptr;
        stmt_ = nullptr;
    }

    ConnectionSlot &slot_;
    Sql sql_;
    sqlite3_stmt *stmt_ = nullptr;
};

/// Reads or writes the data of row `rowid` through a blob handle, `length` bytes in pieces with
/// a cancellation poll between them: `piece(handle, offset, size)` moves one piece and returns
/// SQLite's result code. The caller's transaction or statement keeps the row in place meanwhile.
template <class Piece>
Status blob_in_pieces(sqlite3 *db, sqlite3_int64 rowid, bool write, std::size_t length,
                      std::string_view context, Piece piece) {
    sqlite3_blob *handle = nullptr;
    int rc = sqlite3_blob_open(db, "main", "cgbasis", "data", rowid, write ? 1 : 0, &handle);
    struct Close {
        sqlite3_blob *&handle;
        ~Close() { sqlite3_blob_close(handle); }
    } close{handle};
    for (std::size_t at = 0; rc == SQLITE_OK && at < length; at += kBlobPieceBytes) {
        const std::size_t n = std::min(kBlobPieceBytes, length - at);
        rc = piece(handle, at, n);
        poll_cancel(static_cast<std::int64_t>(n / sizeof(double)));
    }
    if (rc != SQLITE_OK) return fail(sqlite_failure(context, db, rc));
    return {};
}

/// Overwrites the data of the row just inserted (as zeros of the same length) with `bytes`.
/// Same transaction, so the stored bytes, and what an interruption leaves behind (nothing), are
/// as with one INSERT.
Status write_in_pieces(sqlite3 *db, std::span<const std::uint8_t> bytes, std::string_view context) {
    return blob_in_pieces(db, sqlite3_last_insert_rowid(db), true, bytes.size(), context,
                          [&](sqlite3_blob *handle, std::size_t at, std::size_t n) {
                              return sqlite3_blob_write(handle, bytes.data() + at,
                                                        static_cast<int>(n), static_cast<int>(at));
                          });
}

/// The `length` bytes of the data of row `rowid`. The caller holds a read lock (an unfinished
/// statement on the row), so the row cannot change in between.
Result<std::unique_ptr<std::uint8_t[]>>
read_in_pieces(sqlite3 *db, sqlite3_int64 rowid, std::size_t length, std::string_view context) {
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(length, 1));
    ZQ_TRY(blob_in_pieces(db, rowid, false, length, context,
                          [&](sqlite3_blob *handle, std::size_t at, std::size_t n) {
                              return sqlite3_blob_read(handle, bytes.get() + at,
                                                       static_cast<int>(n), static_cast<int>(at));
                          }));
    return bytes;
}

/// Runs one kept statement without parameters or rows (BEGIN, COMMIT); SQLite's result code.
int run_simple(ConnectionSlot &slot, Sql sql, std::string_view context,
               std::optional<ZelquaError> &error) {
    StatementUse use(slot, sql);
    int rc = use.prepare();
    if (rc == SQLITE_OK) rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) return SQLITE_OK;
    error = use.get() != nullptr ? use.failure(context, rc) : sqlite_failure(context, slot.db, rc);
    return rc;
}

/// An explicit write transaction that rolls back unless committed, on every exit path.
class WriteTransaction {
  public:
    explicit WriteTransaction(ConnectionSlot &slot) noexcept : slot_(slot) {}
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;
    ~WriteTransaction() {
        if (open_ && !sqlite3_get_autocommit(slot_.db))
            sqlite3_exec(slot_.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    Status begin(std::string_view context) {
        std::optional<ZelquaError> error;
        if (run_simple(slot_, Sql::Begin, context, error) != SQLITE_OK) return fail(*error);
        open_ = true;
        return {};
    }
    Status commit(std::string_view context) {
        std::optional<ZelquaError> error;
        if (run_simple(slot_, Sql::Commit, context, error) != SQLITE_OK) return fail(*error);
        open_ = false;
        return {};
    }

  private:
    ConnectionSlot &slot_;
    bool open_ = false;
};

/// Finalizes the kept statements and closes the connection (no-throw).
void close_connection(sqlite3 *db, std::array<sqlite3_stmt *, kSqlCount> &statements) noexcept {
    for (sqlite3_stmt *&stmt : statements) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    if (db != nullptr) sqlite3_close_v2(db);
}

struct DbCloser {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close_v2(db); }
};

/// A newly opened connection with its table, not yet in the slot.
struct Opened {
    std::unique_ptr<sqlite3, DbCloser> db;
    std::string file;
    bool id_known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

/// Opens the database at `path` as on first use: directory, file, table. Nothing is kept.
Result<Opened> open_database(const std::string &path) {
    if (const std::string dir = parent_dir(path); !dir.empty()) {
        if (const int err = create_directories(dir); err != 0)
            return fail(cache_error("Failed to create cache directory", os_message(err)));
    }
    Opened opened;
    // A file swapped in between opening and looking at the path would give the connection an
    // identity that is not its own; a second look through SQLite's handle catches that.
    for (int attempt = 0; attempt < 3; ++attempt) {
        sqlite3 *raw = nullptr;
        int rc = sqlite3_open_v2(sqlite_file_name(path).c_str(), &raw, kOpenFlags, nullptr);
        opened.db.reset(raw);
        if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
        if (rc != SQLITE_OK) return fail(sqlite_failure("Failed to open database", raw, rc));
        rc = sqlite3_exec(raw, kCreateTable, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return fail(sqlite_failure("Failed to create table", raw, rc));

        const char *name = sqlite3_db_filename(raw, "main");
        opened.file = name != nullptr ? name : "";
        struct stat st;
        opened.id_known = !opened.file.empty() && ::stat(opened.file.c_str(), &st) == 0;
        opened.dev = opened.id_known ? st.st_dev : 0;
        opened.ino = opened.id_known ? st.st_ino : 0;
        int moved = 0;
        if (sqlite3_file_control(raw, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
            !moved)
            break;
        opened.id_known = false;
    }
    return opened;
}

/// Whether the file at the connection's path is still the file it has open. Only a file that
/// is gone or another file counts as moved; when the path cannot be looked at for any other
/// reason, the open connection stays in use.
bool still_in_place(const ConnectionSlot &slot) noexcept {
    if (!slot.id_known) return true;
    struct stat st;
    if (::stat(slot.file.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    return st.st_dev == slot.dev && st.st_ino == slot.ino;
}

} // namespace

std::string get_db_path() {
    const char *value = std::getenv("ZELQUA_CACHE_PATH");
    if (value == nullptr || !utf8::is_valid(value)) return kDefaultPath;
    std::string path = value;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += kFileName;
    return path;
}

Result<ConnectionGuard> get_connection() {
    ConnectionSlot &slot = connection_slot();
    if (slot.owner.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return fail(cache_error("Failed to acquire lock",
                                "already held by this thread (a call made while one of its cache "
                                "operations was running, for example from a signal handler)"));
    std::unique_lock<std::mutex> lock(slot.mutex);
    slot.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Cleared on every failure below; a guard handed out clears it when it goes.
    struct Disown {
        ConnectionSlot &slot;
        std::unique_lock<std::mutex> &lock;
        ~Disown() {
            if (lock.owns_lock()) slot.owner.store(std::thread::id(), std::memory_order_relaxed);
        }
    } disown{slot, lock};

    std::string path = get_db_path();
    if (slot.db != nullptr && (path == slot.path || components(slot.path) == components(path)) &&
        still_in_place(slot)) {
        // Every holder ends its transaction on every exit path; should a rollback itself have
        // failed, the next holder still starts from autocommit.
        if (!sqlite3_get_autocommit(slot.db))
            sqlite3_exec(slot.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return ConnectionGuard(std::move(lock), &slot, slot.db);
    }

    // A new path, or the file was deleted or replaced (for example with its directory): open as
    // on first use. Every failure leaves the slot untouched; the lock is released on return.
    ZQ_ASSIGN_OR_RETURN(Opened opened, open_database(path));

    // No-throw from here on, so the slot is never left half-updated. Kept bases belong to the
    // file they were read from, so they go with its connection.
    close_connection(slot.db, slot.statements);
    slot.layer.forget();
    slot.db = opened.db.release();
    slot.path = std::move(path);
    slot.file = std::move(opened.file);
    slot.id_known = opened.id_known;
    slot.dev = opened.dev;
    slot.ino = opened.ino;
    sqlite3_file *handle = nullptr;
    if (sqlite3_file_control(slot.db, "main", SQLITE_FCNTL_FILE_POINTER, &handle) != SQLITE_OK)
        handle = nullptr;
    slot.handle = handle;
    return ConnectionGuard(std::move(lock), &slot, slot.db);
}

std::vector<std::uint8_t> serialize_spins(const std::vector<Spin> &spins) {
    std::vector<std::uint8_t> key;
    key.reserve(4 * spins.size());
    for (const Spin s : spins) {
        const auto v = static_cast<std::uint32_t>(s.twice());
        for (int shift = 0; shift < 32; shift += 8)
            key.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
    }
    return key;
}

ConnectionGuard::~ConnectionGuard() {
    if (lock_.owns_lock()) slot_->owner.store(std::thread::id(), std::memory_order_relaxed);
}

Result<std::optional<NDArray>> query_canonical_basis(const std::vector<Spin> &spins,
                                                     StoredCheck check) {
    ZQ_ASSIGN_OR_RETURN(ConnectionGuard guard, get_connection());
    ConnectionSlot &slot = guard.slot();
    sqlite3 *db = guard.db();
    const std::vector<std::uint8_t> key = serialize_spins(spins);

    // Served from memory only while the file is in the committed state that the layer holds.
    if (slot.layer.valid_at(change_counter(slot.handle))) {
        if (const NDArray *kept = slot.layer.find(as_text(key)))
            return std::optional<NDArray>(*kept);
    } else {
        slot.layer.forget();
    }

    StatementUse use(slot, Sql::Select);
    int rc = use.prepare();
    if (rc != SQLITE_OK) return fail(sqlite_failure("Failed to prepare query", db, rc));
    rc = bind_blob(use.get(), 1, key);
    if (rc != SQLITE_OK) return fail(use.failure("Query failed", rc));

    rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) return std::optional<NDArray>();
    if (rc != SQLITE_ROW) return fail(use.failure("Query failed", rc));
    const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(use.get(), 1));
    if (type == nullptr) throw std::bad_alloc(); // typeof() always gives a name
    if (std::string_view(type) != "blob") {
        const std::string_view t(type);
        const char *name = t == "text"      ? "TEXT"
                           : t == "integer" ? "INTEGER"
                           : t == "real"    ? "REAL"
                                            : "NULL";
        return fail(
            cache_error("Query failed", str_cat("column data holds ", name, ", not a BLOB")));
    }
    std::span<const std::uint8_t> bytes;
    std::unique_ptr<std::uint8_t[]> large;
    if (sqlite3_column_type(use.get(), 3) == SQLITE_BLOB) {
        const auto *blob = static_cast<const std::uint8_t *>(sqlite3_column_blob(use.get(), 3));
        // SQLite assembles the blob in memory; a null pointer then means that failed, not
        // that the blob is empty.
        if (blob == nullptr && sqlite3_errcode(db) == SQLITE_NOMEM) throw std::bad_alloc();
        const int length = sqlite3_column_bytes(use.get(), 3);
        bytes = {blob, blob == nullptr ? 0 : static_cast<std::size_t>(length)};
    } else {
        const auto length = static_cast<std::size_t>(sqlite3_column_int64(use.get(), 2));
        ZQ_ASSIGN_OR_RETURN(
            large, read_in_pieces(db, sqlite3_column_int64(use.get(), 0), length, "Query failed"));
        bytes = {large.get(), length};
    }
    auto array = from_npy_bytes(bytes);
    if (!array) return fail(cache_error("Failed to deserialize array", array.error().text()));
    // Still under the statement's read lock: the counter of the state that holds this row.
    const std::optional<std::uint32_t> read_at = change_counter(slot.handle);
    use.finish();

    if (check) {
        ZQ_TRY(check(*array));
        slot.layer.admit_read(as_text(key), *array, read_at);
    }
    return std::optional<NDArray>(std::move(*array));
}

Result<std::optional<std::vector<NDArray>>>
kept_canonical_bases(std::span<const std::vector<Spin>> spin_lists) {
    ZQ_ASSIGN_OR_RETURN(ConnectionGuard guard, get_connection());
    ConnectionSlot &slot = guard.slot();
    if (!slot.layer.valid_at(change_counter(slot.handle)))
        return std::optional<std::vector<NDArray>>();
    std::vector<NDArray> out;
    out.reserve(spin_lists.size());
    for (const std::vector<Spin> &spins : spin_lists) {
        const NDArray *kept = slot.layer.find(as_text(serialize_spins(spins)));
        if (kept == nullptr) return std::optional<std::vector<NDArray>>();
        out.push_back(*kept);
    }
    return std::optional<std::vector<NDArray>>(std::move(out));
}

Status store_canonical_basis(const std::vector<Spin> &spins, const NDArray &basis, bool keep) {
    constexpr std::string_view kContext = "Failed to insert data";
    ZQ_ASSIGN_OR_RETURN(ConnectionGuard guard, get_connection());
    ConnectionSlot &slot = guard.slot();
    const std::vector<std::uint8_t> key = serialize_spins(spins);
    // Encoded into the slot's buffer, reused while the blobs are small: a fresh buffer of a few
    // hundred kilobytes costs a page fault per page on every store.
    struct ReleaseLarge {
        std::vector<std::uint8_t> &buffer;
        ~ReleaseLarge() {
            if (buffer.capacity() > kKeptBlobBytes) std::vector<std::uint8_t>().swap(buffer);
        }
    } release{slot.blob};
    const std::vector<std::uint8_t> *blob = &slot.blob;
    if (auto written = write_npy_bytes(basis, slot.blob); !written)
        return fail(cache_error("Failed to serialize array", written.error().text()));

    WriteTransaction transaction(slot);
    ZQ_TRY(transaction.begin(kContext));
    // Under the write lock nobody else commits before us, so our commit moves the counter from
    // exactly this value to the next.
    const std::optional<std::uint32_t> before = change_counter(slot.handle);
    {
        StatementUse use(slot, Sql::Insert);
        int rc = use.prepare();
        if (rc != SQLITE_OK) return fail(sqlite_failure(kContext, guard.db(), rc));
        rc = bind_blob(use.get(), 1, key);
        // A large blob is stored as zeros and then overwritten piece by piece: one INSERT of
        // hundreds of megabytes would run for a second with no chance to honour Ctrl-C.
        const bool in_pieces = blob->size() > kWholeBlobBytes;
        if (rc == SQLITE_OK)
            rc = in_pieces ? sqlite3_bind_zeroblob64(use.get(), 2, blob->size())
                           : bind_blob(use.get(), 2, *blob);
        if (rc == SQLITE_OK) rc = sqlite3_step(use.get());
        if (rc != SQLITE_DONE) return fail(use.failure(kContext, rc));
        if (in_pieces) ZQ_TRY(write_in_pieces(guard.db(), *blob, kContext));
    }
    // Written but not committed: an interruption here still leaves nothing stored.
    poll_cancel(static_cast<std::int64_t>(blob->size() / sizeof(double)));
    ZQ_TRY(transaction.commit(kContext));
    slot.layer.note_store(as_text(key), keep ? &basis : nullptr, before);
    return {};
}

void set_memory_layer_capacity(std::size_t bytes) {
    ConnectionSlot &slot = connection_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.layer.set_capacity(bytes);
}

std::size_t memory_layer_capacity() {
    ConnectionSlot &slot = connection_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.layer.capacity();
}

MemoryLayerStats memory_layer_stats() {
    ConnectionSlot &slot = connection_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.layer.stats();
}

} // namespace zelqua
