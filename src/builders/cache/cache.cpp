// The cache database: where it lives, its one process-wide connection, and its rows.
#include "builders/cache/cache.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "builders/cache/npy.hpp"
#include "builders/cache/utf8.hpp"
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
constexpr const char *kSelect = "SELECT data FROM cgbasis WHERE spins = ?";
constexpr const char *kInsert = "INSERT OR REPLACE INTO cgbasis (spins, data) VALUES (?1, ?2)";

/// The one connection of the process and the path it was opened for.
struct ConnectionSlot {
    std::mutex mutex;
    bool poisoned = false;
    std::string path;
    sqlite3 *db = nullptr; // null until the first successful open
};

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

/// Finalizes a prepared statement on every exit path.
class Statement {
  public:
    Statement() = default;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }
    sqlite3_stmt **out() noexcept { return &stmt_; }
    sqlite3_stmt *get() const noexcept { return stmt_; }

  private:
    sqlite3_stmt *stmt_ = nullptr;
};

/// Binds the bytes as a BLOB. An empty key must stay an empty BLOB: a null pointer would bind
/// SQL NULL, which never matches and would let every store add another row.
int bind_blob(sqlite3_stmt *stmt, int index, std::span<const std::uint8_t> bytes) {
    static const std::uint8_t kEmpty = 0;
    const void *data = bytes.empty() ? &kEmpty : bytes.data();
    return sqlite3_bind_blob64(stmt, index, data, bytes.size(), SQLITE_STATIC);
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
    std::unique_lock<std::mutex> lock(slot.mutex);
    if (slot.poisoned) {
        lock.unlock();
        return fail(ZelquaError::cache_error(
            "Failed to acquire lock: poisoned lock: another task failed inside"));
    }

    std::string path = get_db_path();
    if (slot.db != nullptr && components(slot.path) == components(path))
        return ConnectionGuard(std::move(lock), slot.db, &slot.poisoned);

    // Every failure below leaves the slot untouched; the lock is released on return.
    if (const std::string dir = parent_dir(path); !dir.empty()) {
        if (const int err = create_directories(dir); err != 0)
            return fail(cache_error("Failed to create cache directory", os_message(err)));
    }

    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(sqlite_file_name(path).c_str(), &db, kOpenFlags, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (rc != SQLITE_OK) {
        std::string message = sqlite_message(db, rc);
        sqlite3_close_v2(db);
        return fail(cache_error("Failed to open database", message));
    }
    rc = sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = sqlite_message(db, rc);
        sqlite3_close_v2(db);
        return fail(cache_error("Failed to create table", message));
    }

    // No-throw from here on, so the slot is never left half-updated.
    sqlite3 *previous = std::exchange(slot.db, db);
    slot.path = std::move(path);
    if (previous != nullptr) sqlite3_close_v2(previous);
    return ConnectionGuard(std::move(lock), slot.db, &slot.poisoned);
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

Result<std::optional<NDArray>> query_canonical_basis(const std::vector<Spin> &spins) {
    ZQ_ASSIGN_OR_RETURN(ConnectionGuard guard, get_connection());
    sqlite3 *db = guard.db();
    const std::vector<std::uint8_t> key = serialize_spins(spins);

    Statement stmt;
    int rc = sqlite3_prepare_v2(db, kSelect, -1, stmt.out(), nullptr);
    if (rc != SQLITE_OK)
        return fail(cache_error("Failed to prepare query", sqlite_message(db, rc)));
    rc = bind_blob(stmt.get(), 1, key);
    if (rc != SQLITE_OK) return fail(cache_error("Query failed", sqlite_message(db, rc)));

    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return std::optional<NDArray>();
    if (rc != SQLITE_ROW) return fail(cache_error("Query failed", sqlite_message(db, rc)));
    const int type = sqlite3_column_type(stmt.get(), 0);
    if (type != SQLITE_BLOB) {
        const char *name = type == SQLITE_TEXT      ? "TEXT"
                           : type == SQLITE_INTEGER ? "INTEGER"
                           : type == SQLITE_FLOAT   ? "REAL"
                                                    : "NULL";
        return fail(
            cache_error("Query failed", str_cat("column data holds ", name, ", not a BLOB")));
    }
    const auto *blob = static_cast<const std::uint8_t *>(sqlite3_column_blob(stmt.get(), 0));
    const int length = sqlite3_column_bytes(stmt.get(), 0);
    const std::span<const std::uint8_t> bytes(
        blob, blob == nullptr ? 0 : static_cast<std::size_t>(length));
    auto array = from_npy_bytes(bytes);
    if (!array) return fail(cache_error("Failed to deserialize array", array.error()));
    return std::optional<NDArray>(std::move(*array));
}

Status store_canonical_basis(const std::vector<Spin> &spins, const NDArray &basis) {
    ZQ_ASSIGN_OR_RETURN(ConnectionGuard guard, get_connection());
    sqlite3 *db = guard.db();
    const std::vector<std::uint8_t> key = serialize_spins(spins);
    auto blob = to_npy_bytes(basis);
    if (!blob) return fail(cache_error("Failed to serialize array", blob.error()));

    Statement stmt;
    int rc = sqlite3_prepare_v2(db, kInsert, -1, stmt.out(), nullptr);
    if (rc == SQLITE_OK) rc = bind_blob(stmt.get(), 1, key);
    if (rc == SQLITE_OK) rc = bind_blob(stmt.get(), 2, *blob);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) return {};
    }
    return fail(cache_error("Failed to insert data", sqlite_message(db, rc)));
}

} // namespace zelqua
