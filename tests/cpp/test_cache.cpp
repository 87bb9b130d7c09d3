// The cache database: its location, the one connection, stored rows, damaged and locked files,
// and several processes sharing one file. Each test works in a temporary directory of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "builders/cache/cache.hpp"
#include "builders/cache/store/npy.hpp"
#include "error/cancel.hpp"
#include "support/cache_reads.hpp"

// This file replaces the global operator new and delete (to inject allocation failures) with
// malloc and free, which g++ would otherwise flag wherever it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace zelqua;
namespace fs = std::filesystem;

namespace {

// Every test sets or unsets this variable to point the cache at a directory, and the cache reads
// it again at each access. CacheTest saves its value in SetUp and restores it in TearDown, so no
// test leaves a location behind for the next one.
constexpr const char *kEnv = "ZELQUA_CACHE_PATH";

// Builds spins straight from doubled values through Spin::unchecked, so keys such as 0 or
// 0x7FFFFFFF can be made without any validation. For example, spins({1, 1, 2}) yields three spins
// whose key bytes are 1, 1 and 2, as the CacheKey test shows.
std::vector<Spin> spins(std::initializer_list<int> doubled) {
    std::vector<Spin> out;
    for (int j : doubled) out.push_back(Spin::unchecked(j));
    return out;
}

// Twelve doubles shaped {2, 2, 3, 1}, where values[i] = salt + 1/(i+3). With salt 0 this gives
// 1/3, then 1/4, and so on, before indices 1 and 2 are overwritten. The -0.0 and the NaN only
// survive a bit-for-bit comparison, because -0.0 == 0.0 and NaN != NaN under ==. Different salts
// give different bases, so a test can tell which store a read returned.
NDArray sample_basis(double salt = 0.0) {
    std::vector<double> values(2 * 2 * 3);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = salt + 1.0 / static_cast<double>(i + 3);
    values[1] = -0.0;
    values[2] = std::bit_cast<double>(std::uint64_t{0x7FF8000000000042}); // NaN with payload
    return NDArray::from_row_major({2, 2, 3, 1}, values);
}

// Compares arrays as raw 64-bit patterns, so a sign of zero or a NaN payload lost in storage shows
// up as a difference. The walk follows to_row_major, which is the logical order, so a view whose
// memory order differs still compares by its elements.
std::vector<std::uint64_t> bits_of(const NDArray &a) {
    std::vector<std::uint64_t> out;
    for (double d : a.to_row_major()) out.push_back(std::bit_cast<std::uint64_t>(d));
    return out;
}

/// A separate connection for looking at (or damaging) the file from outside the cache layer.
class RawDb {
  public:
    // READWRITE | CREATE means that naming a missing file creates an empty database. Opening fails
    // only when SQLite cannot open the path at all, and then the constructor throws.
    explicit RawDb(const fs::path &path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path.string());
        // With a 10-second busy timeout, this outside connection waits for locks held by the cache
        // connection instead of failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 10000);
    }
    // sqlite3_close_v2 defers the close while statements are still unfinalized, rather than
    // failing.
    ~RawDb() { sqlite3_close_v2(db_); }
    sqlite3 *handle() const { return db_; }
    // The handle has a single owner; a copy would close it twice.
    RawDb(const RawDb &) = delete;
    RawDb &operator=(const RawDb &) = delete;

    // Runs one or more statements separated by semicolons. On error, it frees SQLite's message
    // buffer and then throws, with the SQL and the message joined in the text.
    void exec(const std::string &sql) {
        char *err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(sql + ": " + msg);
        }
    }
    /// Rows as (key bytes, typeof(data), data bytes), ordered by key.
    struct Row {
        std::vector<std::uint8_t> key;
        std::string key_type, data_type;
        std::vector<std::uint8_t> data;
    };
    // Reads the whole table in key order. The SELECT puts typeof(spins) in column 1 and
    // typeof(data) in column 2, so each Row records the SQL storage class alongside the bytes.
    std::vector<Row> rows() {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(
            db_, "SELECT spins, typeof(spins), typeof(data), data FROM cgbasis ORDER BY spins", -1,
            &st, nullptr);
        std::vector<Row> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row r;
            const auto *k = static_cast<const std::uint8_t *>(sqlite3_column_blob(st, 0));
            // The length is read after sqlite3_column_blob, which is the order SQLite needs for
            // the byte count to describe the pointer just returned.
            r.key.assign(k, k + sqlite3_column_bytes(st, 0));
            r.key_type = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
            r.data_type = reinterpret_cast<const char *>(sqlite3_column_text(st, 2));
            const auto *d = static_cast<const std::uint8_t *>(sqlite3_column_blob(st, 3));
            r.data.assign(d, d + sqlite3_column_bytes(st, 3));
            out.push_back(std::move(r));
        }
        sqlite3_finalize(st);
        return out;
    }
    // Returns the CREATE statement exactly as SQLite stored it in sqlite_master, or an empty
    // string when the table does not exist. It is compared against kCreateTableAsStored to check
    // which statement created the table.
    std::string schema() {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, "SELECT sql FROM sqlite_master WHERE name = 'cgbasis'", -1, &st,
                           nullptr);
        std::string out = sqlite3_step(st) == SQLITE_ROW
                              ? reinterpret_cast<const char *>(sqlite3_column_text(st, 0))
                              : "";
        sqlite3_finalize(st);
        return out;
    }
    /// Puts `data` in place for the key, bound as the given SQL type.
    void put(const std::vector<std::uint8_t> &key,
             const std::function<void(sqlite3_stmt *)> &bind_data) {
        // INSERT OR REPLACE overwrites any row with the same key. Binding ?2 is left to the
        // callback, so a case can store a blob, text or an integer. Because this runs on a
        // separate connection, each put is a commit the cache connection did not make itself.
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO cgbasis (spins, data) VALUES (?1, ?2)", -1,
                           &st, nullptr);
        // SQLITE_TRANSIENT makes SQLite copy the key bytes before the call returns, so the vector
        // need not outlive the statement.
        sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        bind_data(st);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw std::runtime_error("raw insert failed");
    }

  private:
    // Owned by this object and closed in the destructor.
    sqlite3 *db_ = nullptr;
};

// The exact text, newlines and indentation included, that sqlite_master holds after the cache
// creates the table. The schema() comparisons are whitespace-sensitive, so this string and the
// cache's CREATE statement must change together.
const char *const kCreateTableAsStored = "CREATE TABLE cgbasis (\n"
                                         "            spins BLOB PRIMARY KEY,\n"
                                         "            data BLOB NOT NULL\n"
                                         "        )";

// Creates the table from outside with a compact spelling of the same columns, for cases that
// prepare a file before the cache opens it. IF NOT EXISTS lets it run on a file that already has
// the table. The temporary RawDb closes at the end of the statement.
void make_table(const fs::path &db) {
    RawDb(db).exec(
        "CREATE TABLE IF NOT EXISTS cgbasis (spins BLOB PRIMARY KEY, data BLOB NOT NULL)");
}

// ---- child processes -------------------------------------------------------------------------

constexpr int kSkipped = 77;

/// Runs `body` in a forked child and returns its exit status (-1 when it died of a signal).
/// The child never returns into the test framework.
int run_in_child(const std::function<int()> &body) {
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // Only the child enters this branch. An escaping exception is printed and turns into exit code
    // 1.
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "child: %s\n", e.what());
        }
        std::fflush(nullptr);
        // _exit skips atexit handlers and static destructors, so the child never runs the
        // framework's shutdown or prints a report of its own. The parent sees only the exit code.
        _exit(code);
    }
    int status = 0;
    // Blocks until the child ends. A child killed by a signal maps to -1, which never equals 0 or
    // kSkipped.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Gives up root, so that file permissions apply; false when that is impossible.
bool drop_root() {
    // Returns true at once when not running as root. Otherwise it clears the supplementary groups
    // and sets the group id before the user id, because after setuid the process may no longer
    // change its group. It then confirms the effective uid. Any step that fails yields false, and
    // callers answer with kSkipped.
    if (geteuid() != 0) return true;
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
           geteuid() == 65534;
}

/// Child-side check: prints and fails the child.
#define CHILD_EXPECT(cond, what)                                                                   \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__,                  \
                         std::string(what).c_str());                                               \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

// Lets the child checks build their messages from the plain text of an error.
std::string error_text(const ZelquaError &e) { return e.text(); }

/// Marks the connection with a temporary table, which lives exactly as long as the connection:
/// a reopened connection is unmarked, whatever its pointer value.
void mark(sqlite3 *db) {
    // IF NOT EXISTS makes marking the same connection twice harmless. Any error is ignored, and
    // marked() would then report false.
    sqlite3_exec(db, "CREATE TEMP TABLE IF NOT EXISTS opened_before (x)", nullptr, nullptr,
                 nullptr);
}
// Looks only in the temp schema, which belongs to this one connection, so it is true only for the
// connection on which mark ran.
bool marked(sqlite3 *db) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1 FROM temp.sqlite_master WHERE name = 'opened_before'", -1, &st,
                       nullptr);
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
}

// ---- fixture ---------------------------------------------------------------------------------

class CacheTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX and creates a fresh directory, which POSIX makes with mode 0700.
    // The umask is set to 022 so that directory modes come out predictable. The cache is pointed
    // at root/cache, which does not exist yet, so the first access has to create it.
    void SetUp() override {
        char tmpl[] = "/tmp/zelqua-cache-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::chmod(root_.c_str(), 0755); // reachable after dropping root
        if (const char *v = std::getenv(kEnv)) saved_env_ = v;
        saved_cwd_ = fs::current_path();
        saved_umask_ = ::umask(022);
        use_dir(root_ / "cache");
    }
    // Undoes SetUp in reverse order. Before deleting, it adds owner rwx to every entry, because
    // some cases leave files at 0444 or directories at 0555, and removal inside a directory that
    // is not writable would fail. The error_code overloads keep the cleanup from throwing.
    void TearDown() override {
        fs::current_path(saved_cwd_);
        ::umask(saved_umask_);
        if (saved_env_)
            setenv(kEnv, saved_env_->c_str(), 1);
        else
            unsetenv(kEnv);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec);
             !ec && it != fs::recursive_directory_iterator(); ++it)
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    // Keeps dir_ and the variable in step, since db_file() is derived from dir_ while the cache
    // reads only the variable. Setting the variable opens nothing; the cache notices the change at
    // its next access.
    void use_dir(const fs::path &dir) {
        dir_ = dir;
        setenv(kEnv, dir.c_str(), 1);
    }
    // For an absolute directory this matches the path get_db_path builds, as the CachePath cases
    // show.
    fs::path db_file() const { return dir_ / "cgbasis.db"; }
    // Returns the raw handle of the cache's own connection. On an error it records a non-fatal
    // failure and returns nullptr. The returned object is gone once this returns, so callers only
    // compare the pointer, mark it, or read its autocommit state.
    sqlite3 *connection() {
        auto g = get_connection();
        EXPECT_TRUE(g.has_value()) << g.error().to_string();
        return g ? g->db() : nullptr;
    }

    // root_ is the temporary directory; dir_ is the cache directory currently in use; saved_cwd_
    // is restored in TearDown.
    fs::path root_, dir_, saved_cwd_;
    // nullopt means the variable was unset before the test ran.
    std::optional<std::string> saved_env_;
    // Holds the umask that was in force before SetUp set 022.
    mode_t saved_umask_ = 022;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Location

struct PathCase {
    // Used as the suffix of the instantiated test name.
    std::string name;
    std::optional<std::string> value; // nullopt: unset
    // The exact string get_db_path must return.
    std::string path;
};

// Has no fixture, so each case saves and restores the variable itself.
class CachePath : public ::testing::TestWithParam<PathCase> {};

// Each case sets the variable and then calls get_db_path. The expected strings show that
// "cgbasis.db" is appended to the value with no normalising. An empty value gives the bare file
// name, and an unset or non-UTF-8 value falls back to ".zelqua/cgbasis.db".
TEST_P(CachePath, ResolvesFromTheVariableAtEveryCall) {
    const std::optional<std::string> saved =
        std::getenv(kEnv) ? std::optional<std::string>(std::getenv(kEnv)) : std::nullopt;
    const PathCase &c = GetParam();
    if (c.value)
        setenv(kEnv, c.value->c_str(), 1);
    else
        unsetenv(kEnv);
    // A plain string comparison, so repeated slashes, "." components and "~" must come back
    // exactly as set.
    EXPECT_EQ(get_db_path(), c.path);
    if (saved)
        setenv(kEnv, saved->c_str(), 1);
    else
        unsetenv(kEnv);
}

// The third field of each case is the path expected for the value in the second field. For
// example, "/var/cache/z/" keeps its separator and still gives "/var/cache/z/cgbasis.db".
INSTANTIATE_TEST_SUITE_P(
    Values, CachePath,
    ::testing::Values(PathCase{"Unset", std::nullopt, ".zelqua/cgbasis.db"},
                      PathCase{"Empty", "", "cgbasis.db"},
                      PathCase{"Absolute", "/var/cache/z", "/var/cache/z/cgbasis.db"},
                      PathCase{"TrailingSeparatorKept", "/var/cache/z/", "/var/cache/z/cgbasis.db"},
                      PathCase{"NothingNormalised", "a//./b//", "a//./b//cgbasis.db"},
                      PathCase{"Relative", "rel", "rel/cgbasis.db"},
                      PathCase{"NoTildeExpansion", "~/c", "~/c/cgbasis.db"},
                      PathCase{"Utf8", "caf\xc3\xa9", "caf\xc3\xa9/cgbasis.db"},
                      PathCase{"InvalidUtf8FallsBackToDefault", "caf\xe9", ".zelqua/cgbasis.db"},
                      PathCase{"LoneSurrogateIsNotUnicode", "\xed\xa0\x80", ".zelqua/cgbasis.db"}),
    [](const auto &case_info) { return case_info.param.name; });

// All three missing levels must be created as directories with mode 0777, the existing root must
// keep 0755, and the table must be created with the statement text in kCreateTableAsStored.
TEST_F(CacheTest, CreatesMissingDirectoriesWithOpenModeAndTheTable) {
    ::umask(0); // so the requested 0777 shows unchanged
    use_dir(root_ / "a" / "b" / "c");
    ASSERT_NE(connection(), nullptr);
    for (const fs::path &d : {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "c"}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so an
        // extra special bit would also fail.
        EXPECT_EQ(st.st_mode & 07777, 0777u) << d;
    }
    struct stat root_st {};
    ::stat(root_.c_str(), &root_st);
    EXPECT_EQ(root_st.st_mode & 07777, 0755u) << "an existing directory is left alone";
    ASSERT_TRUE(fs::is_regular_file(db_file()));
    EXPECT_EQ(RawDb(db_file()).schema(), kCreateTableAsStored);
}

// With umask 027, the requested 0777 becomes 0777 & ~027 = 0750, and that is the mode expected on
// the deepest created directory.
TEST_F(CacheTest, UmaskAppliesToCreatedDirectories) {
    ::umask(027);
    use_dir(root_ / "x" / "y");
    ASSERT_NE(connection(), nullptr);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "x" / "y").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// With the variable unset, the relative default is resolved against the working directory at the
// moment of opening. A later change of working directory alone keeps the same connection and
// creates nothing under the new directory. Changing the variable to empty does reopen, relative to
// the current directory, giving second/cgbasis.db.
TEST_F(CacheTest, DefaultAndEmptyLocationsFollowTheWorkingDirectoryOnlyWhenOpened) {
    const fs::path first = root_ / "first", second = root_ / "second";
    fs::create_directories(first);
    fs::create_directories(second);

    unsetenv(kEnv);
    fs::current_path(first);
    sqlite3 *db = connection();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(fs::is_regular_file(first / ".zelqua" / "cgbasis.db"));
    fs::current_path(second);
    EXPECT_EQ(connection(), db) << "a new working directory alone does not reopen";
    EXPECT_FALSE(fs::exists(second / ".zelqua"));

    setenv(kEnv, "", 1);
    EXPECT_NE(connection(), nullptr);
    EXPECT_TRUE(fs::is_regular_file(second / "cgbasis.db"));
}

// Six spellings that differ only in repeated slashes, "." components and trailing separators must
// all resolve to the connection marked after the first open. The mark shows it was never closed
// and reopened at the same address.
TEST_F(CacheTest, EquivalentSpellingsReuseTheConnection) {
    fs::current_path(root_);
    setenv(kEnv, "cache/sub", 1);
    sqlite3 *db = connection();
    ASSERT_NE(db, nullptr);
    mark(db);
    for (const char *spelling : {"cache/sub", "cache/sub/", "cache//sub//", "cache/./sub",
                                 "cache/sub/.", "cache/././sub/./"}) {
        SCOPED_TRACE(spelling);
        setenv(kEnv, spelling, 1);
        EXPECT_EQ(connection(), db);
        EXPECT_TRUE(marked(db));
    }
    // A leading "." is part of the path as compared, so "./cache/sub" opens anew.
    setenv(kEnv, "./cache/sub", 1);
    sqlite3 *other = connection();
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(marked(other));
}

// Rows stay in the file they were stored in. Pointing at B creates B's file and misses, and
// pointing back at A finds the first row again, bit for bit.
TEST_F(CacheTest, ChangingTheDirectoryReopensAndOldRowsStayInTheOldFile) {
    const fs::path a = root_ / "A", b = root_ / "B";
    use_dir(a);
    ASSERT_TRUE(store_canonical_basis(spins({1, 1, 2}), sample_basis()).has_value());
    use_dir(b);
    auto miss = query_canonical_basis(spins({1, 1, 2}));
    ASSERT_TRUE(miss.has_value()) << miss.error().to_string();
    EXPECT_FALSE(miss->has_value());
    EXPECT_TRUE(fs::is_regular_file(b / "cgbasis.db"));
    use_dir(a);
    auto hit = query_canonical_basis(spins({1, 1, 2}));
    ASSERT_TRUE(hit.has_value()) << hit.error().to_string();
    ASSERT_TRUE(hit->has_value());
    EXPECT_EQ(bits_of(**hit), bits_of(sample_basis()));
}

TEST_F(CacheTest, AFileColonNameIsAPlainDirectoryNotAnSqliteUri) {
    // With URI names enabled, "file:..." would otherwise be parsed as a URI, opening a different
    // file (or applying query parameters) than the directory that was created.
    fs::current_path(root_);
    // The name holds '?', '=' and '&', and all of them must be kept literally in the created
    // directory's name.
    setenv(kEnv, "file:cache?mode=memory&x=", 1);
    ASSERT_TRUE(store_canonical_basis(spins({2, 2}), sample_basis()).has_value());
    const fs::path made = root_ / "file:cache?mode=memory&x=" / "cgbasis.db";
    ASSERT_TRUE(fs::is_regular_file(made));
    EXPECT_EQ(RawDb(made).rows().size(), 1u);
    // No directory named after the part before '?' may appear, because that would mean the value
    // was split up.
    EXPECT_FALSE(fs::exists(root_ / "cache"));
}

// ---------------------------------------------------------------------------------------------
// Opening failures: each message, and the previous connection stays in place

struct OpenFailureCase {
    // Becomes the test name suffix.
    std::string name;
    // Runs in the parent before the fork, so whatever it creates already exists when the child
    // tries to open.
    std::function<fs::path(const fs::path &root)> prepare; // returns the directory to use
    // The exact error text expected from get_connection.
    std::string message;
    // When true, the child drops root before trying, and the case is skipped where that is
    // impossible.
    bool needs_unprivileged = false;
};

class CacheOpenFailure : public CacheTest, public ::testing::WithParamInterface<OpenFailureCase> {};

// Opens the good database and stores a row first. Everything after that runs in a child, so the
// failed opens and the changed variable never touch the parent's cache state. Each failure is
// tried twice, and query and store must hand back exactly the error get_connection reports.
TEST_P(CacheOpenFailure, ReportsAndKeepsThePreviousConnection) {
    const OpenFailureCase &c = GetParam();
    use_dir(root_ / "good");
    ASSERT_TRUE(store_canonical_basis(spins({1, 1}), sample_basis()).has_value());
    const fs::path bad = c.prepare(root_);

    const int status = run_in_child([&]() -> int {
        sqlite3 *before = nullptr;
        {
            auto g = get_connection();
            CHILD_EXPECT(g.has_value(), "open the good database");
            before = g->db();
            mark(before);
        }
        // The good connection was opened before privileges were dropped, so only the new path is
        // judged under the restricted rights.
        if (c.needs_unprivileged && !drop_root()) return kSkipped;
        setenv(kEnv, bad.c_str(), 1);
        for (int attempt = 0; attempt < 2; ++attempt) { // nothing is remembered about a failure
            auto g = get_connection();
            CHILD_EXPECT(!g.has_value(), "opening must fail");
            CHILD_EXPECT(g.error().kind() == ErrorKind::CacheError, "kind");
            CHILD_EXPECT(error_text(g.error()) == c.message,
                         "message was: " + error_text(g.error()));
            auto q = query_canonical_basis(spins({1, 1}));
            CHILD_EXPECT(!q.has_value() && q.error() == g.error(),
                         "query passes the error on unchanged");
            auto s = store_canonical_basis(spins({1, 1}), sample_basis());
            CHILD_EXPECT(!s.has_value() && s.error() == g.error(),
                         "store passes the error on unchanged");
        }
        // Going back to the good path must return the connection marked before, which shows the
        // failures did not close it.
        setenv(kEnv, (root_ / "good").c_str(), 1);
        auto again = get_connection();
        CHILD_EXPECT(again.has_value(), "the old path still works");
        CHILD_EXPECT(again->db() == before && marked(before), "the previous connection was kept");
        return 0;
    });
    // The child's kSkipped code becomes a skip here in the parent.
    if (status == kSkipped) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheOpenFailure,
    ::testing::Values(OpenFailureCase{"BelowARegularFile",
                                      [](const fs::path &r) {
                                          // A regular file named "plain" sits where a directory is
                                          // needed, so creating plain/sub fails with "Not a
                                          // directory".
                                          std::ofstream(r / "plain") << "x";
                                          return r / "plain" / "sub" / "deeper";
                                      },
                                      "Failed to create cache directory: Not a directory"},
                      OpenFailureCase{"DirectoryIsARegularFile",
                                      [](const fs::path &r) {
                                          // The cache directory itself is a regular file, so
                                          // creating it fails with "File exists".
                                          std::ofstream(r / "plain") << "x";
                                          return r / "plain";
                                      },
                                      "Failed to create cache directory: File exists"},
                      OpenFailureCase{"DatabaseIsADirectory",
                                      [](const fs::path &r) {
                                          // The directory exists, but the database name is taken
                                          // by a directory, so SQLite cannot open it as a file.
                                          fs::create_directories(r / "d" / "cgbasis.db");
                                          return r / "d";
                                      },
                                      "Failed to open database: unable to open database file"},
                      OpenFailureCase{"FileIsNotADatabase",
                                      [](const fs::path &r) {
                                          // 4096 bytes of 'z' do not form a valid database header.
                                          // Opening still succeeds, because SQLite reads the file
                                          // lazily, so the failure comes from the first statement,
                                          // the table creation, as the expected message shows.
                                          fs::create_directories(r / "n");
                                          std::ofstream(r / "n" / "cgbasis.db")
                                              << std::string(4096, 'z');
                                          return r / "n";
                                      },
                                      "Failed to create table: file is not a database"}),
    [](const auto &case_info) { return case_info.param.name; });

// A directory that may not be written costs the stores, never the result: the cache is not used
// (no error), and the previous connection stays for its own path.
TEST_F(CacheTest, ADirectoryThatCannotBeCreatedIsNotUsedAndKeepsThePreviousConnection) {
    // The parent creates "locked" with mode 0555 while still root. The child drops root and points
    // the cache at a subdirectory it cannot create. get_connection must then succeed but report
    // usable() == false, twice. A read misses, a store succeeds while raising stores_skipped by
    // exactly 1, nothing is created, and the earlier connection comes back marked.
    use_dir(root_ / "good");
    ASSERT_TRUE(store_canonical_basis(spins({1, 1}), sample_basis()).has_value());
    fs::create_directories(root_ / "locked");
    ::chmod((root_ / "locked").c_str(), 0555);

    const int status = run_in_child([&]() -> int {
        sqlite3 *before = nullptr;
        {
            auto g = get_connection();
            CHILD_EXPECT(g.has_value() && g->usable(), "open the good database");
            before = g->db();
            mark(before);
        }
        if (!drop_root()) return kSkipped;
        setenv(kEnv, (root_ / "locked" / "sub").c_str(), 1);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto g = get_connection();
            CHILD_EXPECT(g.has_value() && !g->usable(), "not used, no error");
        }
        const CacheCounters counted = cache_counters();
        auto q = query_canonical_basis(spins({1, 1}));
        CHILD_EXPECT(q.has_value() && !q->has_value(), "a read finds nothing");
        auto s = store_canonical_basis(spins({1, 1}), sample_basis());
        CHILD_EXPECT(s.has_value(), "the store is skipped, not failed");
        CHILD_EXPECT(cache_counters().stores_skipped == counted.stores_skipped + 1, "counted");
        CHILD_EXPECT(!fs::exists(root_ / "locked" / "sub"), "nothing created");
        setenv(kEnv, (root_ / "good").c_str(), 1);
        auto again = get_connection();
        CHILD_EXPECT(again.has_value() && again->usable(), "the old path still works");
        CHILD_EXPECT(again->db() == before && marked(before), "the previous connection was kept");
        return 0;
    });
    if (status == kSkipped) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------------------------------------
// The lock

TEST_F(CacheTest, AHolderEndingByExceptionLeavesTheConnectionUsable) {
    // The object is abandoned with an uncommitted INSERT of the one-byte key x'01' still open. The
    // following accesses must roll that back and not treat it as data. The first query misses (i
    // == 0), the store adds {1, 1}, and the second query hits (i == 1).
    try {
        auto guard = get_connection();
        ASSERT_TRUE(guard.has_value());
        // Abandoned inside a write transaction, as after a rollback that itself failed.
        ASSERT_EQ(sqlite3_exec(guard->db(),
                               "BEGIN IMMEDIATE; INSERT INTO cgbasis VALUES (x'01', x'02')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error &) {
    }
    for (int i = 0; i < 2; ++i) {
        auto q = query_canonical_basis(spins({1, 1}));
        ASSERT_TRUE(q.has_value()) << q.error().to_string();
        EXPECT_EQ(q->has_value(), i == 1);
        auto s = store_canonical_basis(spins({1, 1}), sample_basis());
        ASSERT_TRUE(s.has_value()) << s.error().to_string();
    }
    // Exactly one row may remain, and its key must be the four-byte encoding of {1, 1}, not x'01'.
    const auto rows = RawDb(db_file()).rows();
    ASSERT_EQ(rows.size(), 1u) << "the abandoned insert was rolled back";
    EXPECT_EQ(rows[0].key, serialize_spins(spins({1, 1})));
}

// ---------------------------------------------------------------------------------------------
// Rows

TEST(CacheKey, FourLittleEndianBytesPerDoubledSpin) {
    using B = std::vector<std::uint8_t>;
    // Each doubled spin becomes four little-endian bytes, with no length prefix or separator. For
    // example, 0x01020304 becomes 04 03 02 01, 0x7FFFFFFF becomes FF FF FF 7F, and an empty list
    // becomes an empty vector.
    EXPECT_EQ(serialize_spins(spins({1, 1, 2})), (B{1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(serialize_spins({}), B{});
    EXPECT_EQ(serialize_spins(spins({0, 0x01020304, 0x7FFFFFFF})),
              (B{0, 0, 0, 0, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0x7F}));
}

// A miss must not leave a placeholder row behind.
TEST_F(CacheTest, EmptyTableQueryMissesAndWritesNothing) {
    auto q = query_canonical_basis(spins({1, 1}));
    ASSERT_TRUE(q.has_value()) << q.error().to_string();
    EXPECT_FALSE(q->has_value());
    EXPECT_TRUE(RawDb(db_file()).rows().empty());
}

// Beyond the round trip, the raw row must hold exactly the bytes of to_npy_bytes(basis), and both
// columns must have storage class blob.
TEST_F(CacheTest, StoredBasisComesBackBitIdenticalUnderItsKey) {
    const NDArray basis = sample_basis();
    ASSERT_TRUE(store_canonical_basis(spins({1, 1, 2}), basis).has_value());
    auto q = query_canonical_basis(spins({1, 1, 2}));
    ASSERT_TRUE(q.has_value() && q->has_value());
    EXPECT_EQ((*q)->shape(), basis.shape());
    EXPECT_EQ(bits_of(**q), bits_of(basis));

    const auto rows = RawDb(db_file()).rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, serialize_spins(spins({1, 1, 2})));
    EXPECT_EQ(rows[0].key_type, "blob");
    EXPECT_EQ(rows[0].data_type, "blob");
    EXPECT_EQ(rows[0].data, *to_npy_bytes(basis));
}

// reversed_axis(2) yields an array whose memory order differs from its logical order. Since
// bits_of walks logical row-major order, equality shows the store wrote the elements in logical
// order and not the raw memory.
TEST_F(CacheTest, NonContiguousBasisIsStoredInRowMajorOrder) {
    const NDArray base = sample_basis();
    const NDArray flipped = base.reversed_axis(2);
    ASSERT_TRUE(store_canonical_basis(spins({1, 1, 2}), flipped).has_value());
    auto q = query_canonical_basis(spins({1, 1, 2}));
    ASSERT_TRUE(q.has_value() && q->has_value());
    EXPECT_EQ(bits_of(**q), bits_of(flipped));
}

// {1, 2} and {2, 1} are different keys, so three stores leave two rows. The third store replaces
// the first, so {1, 2} returns salt 3 and {2, 1} keeps salt 2.
TEST_F(CacheTest, KeysDependOnOrderAndALaterStoreReplaces) {
    ASSERT_TRUE(store_canonical_basis(spins({1, 2}), sample_basis(1)).has_value());
    ASSERT_TRUE(store_canonical_basis(spins({2, 1}), sample_basis(2)).has_value());
    ASSERT_TRUE(store_canonical_basis(spins({1, 2}), sample_basis(3)).has_value());
    EXPECT_EQ(RawDb(db_file()).rows().size(), 2u);
    EXPECT_EQ(bits_of(**query_canonical_basis(spins({1, 2}))), bits_of(sample_basis(3)));
    EXPECT_EQ(bits_of(**query_canonical_basis(spins({2, 1}))), bits_of(sample_basis(2)));
}

// Stores with salts 0, 1 and 2 share the one empty key, so the row holds salt 2.
TEST_F(CacheTest, EmptySpinListIsAnEmptyBlobKeyNotNull) {
    // A NULL key would never match and, not being unique, would pile up one row per store.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_canonical_basis({}, sample_basis(i)).has_value());
    const auto rows = RawDb(db_file()).rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key_type, "blob");
    EXPECT_TRUE(rows[0].key.empty());
    auto q = query_canonical_basis(std::vector<Spin>{});
    ASSERT_TRUE(q.has_value() && q->has_value());
    EXPECT_EQ(bits_of(**q), bits_of(sample_basis(2)));
}

struct DamagedRowCase {
    // Becomes the test name suffix.
    std::string name;
    // Binds ?2 of RawDb::put, which decides the storage class and bytes of the damaged data.
    std::function<void(sqlite3_stmt *)> bind_data;
    // The exact error text, which to_string prefixes with "Cache error: ".
    std::string message;
};

class CacheDamagedRow : public CacheTest, public ::testing::WithParamInterface<DamagedRowCase> {};

// Writes a bad row directly, then reads it twice and expects the same CacheError both times, so
// nothing about the failure is remembered. A normal store then replaces the row, and reads work
// again.
TEST_P(CacheDamagedRow, FailsTheSameWayUntilReplaced) {
    const DamagedRowCase &c = GetParam();
    // put inserts into an existing table, so the cache must create it first.
    ASSERT_NE(connection(), nullptr); // creates the table
    const auto key = serialize_spins(spins({1, 1}));
    RawDb(db_file()).put(key, c.bind_data);
    for (int i = 0; i < 2; ++i) {
        auto q = query_canonical_basis(spins({1, 1}));
        ASSERT_FALSE(q.has_value());
        EXPECT_EQ(q.error().kind(), ErrorKind::CacheError);
        EXPECT_EQ(q.error().text(), c.message);
        EXPECT_EQ(q.error().to_string(), "Cache error: " + c.message);
    }
    EXPECT_EQ(RawDb(db_file()).rows().size(), 1u)
        << "a damaged row is neither deleted nor repaired";
    ASSERT_TRUE(store_canonical_basis(spins({1, 1}), sample_basis()).has_value());
    auto fixed = query_canonical_basis(spins({1, 1}));
    ASSERT_TRUE(fixed.has_value() && fixed->has_value());
}

// Copies the bytes into the closure, so it stays valid after the caller's vector is gone. An empty
// vector is bound through a static byte, because sqlite3_bind_blob with a null pointer binds SQL
// NULL rather than a zero-length blob.
std::function<void(sqlite3_stmt *)> blob_of(std::vector<std::uint8_t> bytes) {
    return [bytes](sqlite3_stmt *st) {
        static const std::uint8_t none = 0;
        sqlite3_bind_blob(st, 2, bytes.empty() ? &none : bytes.data(),
                          static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    };
}

// Encodes a one-element array and overwrites the first "'<f8'" in its header in place. descr must
// be exactly as long as that text, five characters like "'<f4'", since the copy does not resize
// the buffer.
std::vector<std::uint8_t> npy_with(const std::string &descr) {
    std::vector<std::uint8_t> b = *to_npy_bytes(NDArray::from_row_major({1}, {1.0}));
    const std::string from = "'<f8'";
    auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
    std::copy(descr.begin(), descr.end(), it);
    return b;
}

// Four cases fail while decoding the array. TEXT and INTEGER data are refused because of their
// storage class, whatever their bytes, and are reported as query failures.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheDamagedRow,
    ::testing::Values(
        DamagedRowCase{
            "NotNpy", blob_of({'S', 'Q', 'L', 'i', 't', 'e', ' ', 'x'}),
            "Failed to deserialize array: error parsing header: start does not match magic string"},
        DamagedRowCase{"ShorterThanMagic", blob_of({0x93, 'N', 'U'}),
                       "Failed to deserialize array: I/O error: unexpected end of data"},
        DamagedRowCase{"EmptyBlob", blob_of({}),
                       "Failed to deserialize array: I/O error: unexpected end of data"},
        DamagedRowCase{"FloatsOfFourBytes", blob_of(npy_with("'<f4'")),
                       "Failed to deserialize array: incorrect descriptor ('<f4') for this type"},
        DamagedRowCase{
            "TextData",
            [](sqlite3_stmt *st) { sqlite3_bind_text(st, 2, "\x93NUMPY", -1, SQLITE_STATIC); },
            "Query failed: column data holds TEXT, not a BLOB"},
        DamagedRowCase{"IntegerData", [](sqlite3_stmt *st) { sqlite3_bind_int(st, 2, 7); },
                       "Query failed: column data holds INTEGER, not a BLOB"}),
    [](const auto &case_info) { return case_info.param.name; });

// Becomes the test name suffix.
struct EmptiedCase {
    std::string name;
    // Empties the cache from outside. It receives the database file and its directory.
    std::function<void(const fs::path &db, const fs::path &dir)> empty;
};

class CacheEmptiedFromOutside : public CacheTest,
                                public ::testing::WithParamInterface<EmptiedCase> {};

// Another program empties the cache while this process has it open: the next calls miss, store
// again and go on, as a fresh process would.
TEST_P(CacheEmptiedFromOutside, NextCallsMissAndStoreAgain) {
    // {1, 1} is stored with keep set. {2, 2} is stored without it and then kept by the accept_any
    // read. Both are therefore in memory before the file is emptied, so the misses below show the
    // memory layer did not serve them.
    ASSERT_TRUE(store_canonical_basis(spins({1, 1}), sample_basis(1), true).has_value());
    ASSERT_TRUE(store_canonical_basis(spins({2, 2}), sample_basis(2)).has_value());
    ASSERT_TRUE(query_canonical_basis(spins({2, 2}), accept_any).has_value()); // kept
    // Runs while the cache connection stays open.
    GetParam().empty(db_file(), dir_);
    // For each key, a read must miss and a kept store must succeed, with salts 11 and 12.
    for (const int j : {1, 2}) {
        auto q = query_canonical_basis(spins({j, j}), accept_any);
        ASSERT_TRUE(q.has_value()) << q.error().to_string();
        EXPECT_FALSE(q->has_value()) << "no row survives emptying";
        auto s = store_canonical_basis(spins({j, j}), sample_basis(10 + j), true);
        ASSERT_TRUE(s.has_value()) << s.error().to_string();
    }
    // Both new bases must come back, two rows must exist, and the table must again carry the
    // cache's statement text, including in cases that removed the table.
    for (const int j : {1, 2}) {
        auto q = query_canonical_basis(spins({j, j}), accept_any);
        ASSERT_TRUE(q.has_value() && q->has_value());
        EXPECT_EQ(bits_of(**q), bits_of(sample_basis(10 + j)));
    }
    EXPECT_EQ(RawDb(db_file()).rows().size(), 2u);
    EXPECT_EQ(RawDb(db_file()).schema(), kCreateTableAsStored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheEmptiedFromOutside,
    ::testing::Values(
        EmptiedCase{"DropTable", [](const fs::path &db,
                                    const fs::path &) { RawDb(db).exec("DROP TABLE cgbasis"); }},
        EmptiedCase{
            "DeleteAllRows",
            [](const fs::path &db, const fs::path &) { RawDb(db).exec("DELETE FROM cgbasis"); }},
        // In place, keeping the inode: a stale -wal beside an empty file is dropped with it.
        EmptiedCase{
            "TruncateToZeroBytes",
            [](const fs::path &db, const fs::path &) { ASSERT_EQ(::truncate(db.c_str(), 0), 0); }},
        // The same schema cookie as the live file, another table at its root page.
        EmptiedCase{"CopyOfAnotherDatabase",
                    [](const fs::path &db, const fs::path &dir) {
                        // Built beside the database in the same directory, then copied over it, so
                        // the database path now holds another file's content.
                        const fs::path other = dir / "other.db";
                        RawDb(other).exec("CREATE TABLE other (x)");
                        fs::copy_file(other, db, fs::copy_options::overwrite_existing);
                    }},
        EmptiedCase{"CopyOfAnEmptyFile",
                    [](const fs::path &db, const fs::path &dir) {
                        // Copying an empty file over the database leaves zero bytes at the path.
                        std::ofstream(dir / "empty.db").flush();
                        fs::copy_file(dir / "empty.db", db, fs::copy_options::overwrite_existing);
                    }}),
    [](const auto &case_info) { return case_info.param.name; });

// The file is made read-only with one row, and its directory read-only too, so no journal or other
// file can be created beside it. The child drops root, reads the row, and tries two stores. Each
// store is skipped without error, stores_skipped rises by 2 and rows_stored stays put. The parent
// then sees only the original row.
TEST_F(CacheTest, ReadOnlyDatabaseServesReadsAndSkipsStores) {
    fs::create_directories(dir_);
    make_table(db_file());
    RawDb(db_file()).put(serialize_spins(spins({1, 1})), blob_of(*to_npy_bytes(sample_basis())));
    ::chmod(db_file().c_str(), 0444);
    ::chmod(dir_.c_str(), 0555);

    const int status = run_in_child([&]() -> int {
        if (!drop_root()) return kSkipped;
        auto hit = query_canonical_basis(spins({1, 1}));
        CHILD_EXPECT(hit.has_value() && hit->has_value(), "reading still works");
        const CacheCounters counted = cache_counters();
        for (int attempt = 0; attempt < 2; ++attempt) { // each store is tried again
            auto s = store_canonical_basis(spins({2, 2}), sample_basis());
            CHILD_EXPECT(s.has_value(), "the store is skipped, not failed");
        }
        CHILD_EXPECT(cache_counters().stores_skipped == counted.stores_skipped + 2, "counted");
        CHILD_EXPECT(cache_counters().rows_stored == counted.rows_stored, "nothing stored");
        return 0;
    });
    if (status == kSkipped) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RawDb(db_file()).rows().size(), 1u) << "the skipped stores left nothing";
}

// ---------------------------------------------------------------------------------------------
// Several processes

/// A child process that holds an exclusive lock on the database until told to let go.
class ExclusiveLocker {
  public:
    // Creates two pipes and forks. The child opens the existing file (without CREATE), runs BEGIN
    // EXCLUSIVE, writes 'L' or 'E', and then blocks until the parent closes the release pipe. The
    // constructor returns only after reading that byte, so locked() is true only when the lock is
    // already held.
    explicit ExclusiveLocker(const fs::path &db) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Each side closes the pipe ends it does not use. If the child kept release[1] open,
            // its read would never see end-of-file and it would never let go.
            close(ready[0]);
            close(release[1]);
            alarm(120); // never outlive a broken test
            sqlite3 *conn = nullptr;
            sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
            const bool locked =
                sqlite3_exec(conn, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
            const char c = locked ? 'L' : 'E';
            (void)!write(ready[1], &c, 1);
            char dummy;
            (void)!read(release[0], &dummy, 1); // returns at the parent's close
            sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(conn);
            _exit(0);
        }
        // release_fd_ is the parent's only write end of the release pipe.
        close(ready[1]);
        close(release[0]);
        release_fd_ = release[1];
        char c = 0;
        // Any byte other than 'L', or a failed read, leaves ok_ false.
        ok_ = read(ready[0], &c, 1) == 1 && c == 'L';
        close(ready[0]);
    }
    // Also lets go when a test ends early through a failed assertion.
    ~ExclusiveLocker() { release(); }
    bool locked() const { return ok_; }
    // Closing release_fd_ wakes the child, and waitpid returns only after it has rolled back and
    // exited, so the lock is gone when this returns. Setting pid_ to -1 makes a second call,
    // including the destructor's, do nothing.
    void release() {
        if (pid_ <= 0) return;
        close(release_fd_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    // -1 once released or before the fork.
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool ok_ = false;
};

struct LockedCase {
    std::string name;
    // Decides how the file is prepared before the lock is taken.
    bool opened_before_lock; // then the file is in WAL mode, else in rollback mode
    // Returns the error the operation reported, or nullopt.
    std::function<std::optional<ZelquaError>()> operation;
    bool waits;                            // for the bound of the busy wait
    std::uint64_t CacheCounters::*counted; // the counter that moves, if any
};

// Combines the fixture with the parameter interface.
class CacheLockedByAnotherProcess : public CacheTest,
                                    public ::testing::WithParamInterface<LockedCase> {};

// A lock held past the bound of the busy wait costs the call its use of the cache, never its
// result: a read misses, a store is skipped, the table is created by a later call.
TEST_P(CacheLockedByAnotherProcess, CostsWaitingNeverTheResult) {
    // Either the cache opens the file itself, or only the table is created from outside, so the
    // cache first meets the file while it is locked.
    const LockedCase &c = GetParam();
    if (c.opened_before_lock) {
        ASSERT_NE(connection(), nullptr);
    } else {
        fs::create_directories(dir_);
        make_table(db_file());
    }
    ExclusiveLocker locker(db_file());
    ASSERT_TRUE(locker.locked());

    const CacheCounters before = cache_counters();
    const auto start = std::chrono::steady_clock::now();
    // The elapsed time around the call is measured so that waiting cases can be checked against
    // the lower bound below.
    const std::optional<ZelquaError> error = c.operation();
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The streamed message is only evaluated when the expectation fails, so error is dereferenced
    // only when it holds a value.
    EXPECT_FALSE(error.has_value()) << error->to_string();
    if (c.waits) {
        // Requires at least four seconds of waiting, so a lock that made the call give up at once
        // fails here.
        EXPECT_GE(waited, 4.0) << "the busy wait was not bounded as set";
    }
    // counted is a pointer to a member of CacheCounters; a null pointer means no counter is
    // checked.
    if (c.counted) {
        EXPECT_EQ(cache_counters().*c.counted, before.*c.counted + 1);
    }

    // After the lock is gone, a read must miss, because no case stored anything. A store must then
    // write the one row.
    locker.release();
    auto after = query_canonical_basis(spins({1, 1}));
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_FALSE(after->has_value()) << "the skipped store left no row";
    ASSERT_TRUE(store_canonical_basis(spins({1, 1}), sample_basis()).has_value());
    EXPECT_EQ(RawDb(db_file()).rows().size(), 1u) << "a later call stores";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CacheLockedByAnotherProcess,
    ::testing::Values(
        // In WAL mode a writer does not block readers.
        LockedCase{"QueryWal", true,
                   [] {
                       // No waiting is expected and no counter is named.
                       auto r = query_canonical_basis(spins({1, 1}));
                       return r ? std::nullopt : std::optional(r.error());
                   },
                   false, nullptr},
        LockedCase{"QueryRollback", false,
                   [] {
                       // An exclusive lock in rollback mode blocks readers, so the read must wait,
                       // miss and raise reads_skipped. A hit is turned into an error, because the
                       // table is empty.
                       auto r = query_canonical_basis(spins({1, 1}));
                       if (r && r->has_value())
                           return std::optional(ZelquaError::cache_error("hit"));
                       return r ? std::nullopt : std::optional(r.error());
                   },
                   true, &CacheCounters::reads_skipped},
        LockedCase{"Store", true,
                   [] {
                       // The write must wait, be skipped without error, and raise stores_skipped.
                       auto r = store_canonical_basis(spins({1, 1}), sample_basis());
                       return r ? std::nullopt : std::optional(r.error());
                   },
                   true, &CacheCounters::stores_skipped},
        LockedCase{"Open", false,
                   [] {
                       // Opening a file whose table was made from outside must wait and then
                       // succeed, with no counter named.
                       auto r = get_connection();
                       return r ? std::nullopt : std::optional(r.error());
                   },
                   true, nullptr}),
    [](const auto &case_info) { return case_info.param.name; });

// Four children each run 12 rounds. In each round, a child queries a fresh key, must miss, writes
// 'm', waits for 'g', stores and writes 's'. The parent sends 'g' only after all four have missed,
// so all four stores race on the same key. The end state must be one row per round with that
// round's basis.
TEST_F(CacheTest, ProcessesMissingAndStoringTheSameSpinsTogetherAllSucceed) {
    constexpr int kProcesses = 4;
    constexpr int kRounds = 12;
    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    std::vector<int> go_fds;
    std::vector<pid_t> pids;
    std::fflush(nullptr);
    for (int p = 0; p < kProcesses; ++p) {
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            // Stops a child that hangs on a pipe.
            alarm(120);
            close(go[1]);
            close(to_parent[0]);
            int code = 0;
            for (int round = 0; round < kRounds;
                 ++round) { // all rounds, so the parent never waits in vain
                // A fresh key each round, for example {0, 0, 0} in round 0 and {3, 3, 6} in round
                // 3.
                const auto key = spins({round, round, 2 * round});
                auto q = query_canonical_basis(key);
                // A failure only sets the code. The loop still writes both bytes each round, so
                // the parent's counts stay in step.
                if (!q || q->has_value()) code = 10; // every process must miss first
                if (!q)
                    std::fprintf(stderr, "child query failed: %s\n", q.error().to_string().c_str());
                char c = q && !q->has_value() ? 'm' : 'x';
                (void)!write(to_parent[1], &c, 1);
                // Fails when the parent closed its end early, which gives end-of-file.
                if (read(go[0], &c, 1) != 1) code = 11;
                if (code == 0) {
                    auto s = store_canonical_basis(key, sample_basis(round));
                    if (!s) {
                        std::fprintf(stderr, "child store failed: %s\n",
                                     s.error().to_string().c_str());
                        code = 12;
                    }
                }
                // 's' is written even when the store was not attempted, so the parent always reads
                // four bytes a round.
                c = 's';
                (void)!write(to_parent[1], &c, 1);
            }
            _exit(code);
        }
        close(go[0]);
        go_fds.push_back(go[1]);
        pids.push_back(pid);
    }
    // With the parent's write end closed, reads on to_parent return 0 if every child has died,
    // instead of blocking for ever.
    close(to_parent[1]);
    for (int round = 0; round < kRounds; ++round) {
        char c;
        // Four bytes, one 'm' or 'x' from each child, must arrive before any child may store.
        for (int p = 0; p < kProcesses; ++p) ASSERT_EQ(read(to_parent[0], &c, 1), 1); // all missed
        for (int fd : go_fds) ASSERT_EQ(write(fd, "g", 1), 1); // store at once
        for (int p = 0; p < kProcesses; ++p) ASSERT_EQ(read(to_parent[0], &c, 1), 1); // all stored
    }
    // Closing the go pipes gives end-of-file to any child still reading.
    for (int fd : go_fds) close(fd);
    close(to_parent[0]);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    // Twelve rounds with four stores each must leave exactly 12 rows, each holding
    // sample_basis(round), since every racing store wrote the same basis.
    const auto rows = RawDb(db_file()).rows();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRounds)) << "one row per spin list";
    for (int round = 0; round < kRounds; ++round) {
        auto q = query_canonical_basis(spins({round, round, 2 * round}));
        ASSERT_TRUE(q.has_value() && q->has_value());
        EXPECT_EQ(bits_of(**q), bits_of(sample_basis(round)));
    }
}

// ---------------------------------------------------------------------------------------------
// The in-memory layer

namespace {

/// A basis of the given shape whose elements depend on `salt`.
NDArray salted(const NDArray::Shape &shape, double salt) {
    // Element i is salt + i in storage order. For example, salted({2, 2, 1}, 1) holds 1, 2, 3, 4.
    NDArray a(shape);
    double *p = a.data();
    for (std::size_t i = 0; i < a.size(); ++i) p[i] = salt + static_cast<double>(i);
    return a;
}

// Reads with accept_any, so the row is checked and kept. On an error it records a non-fatal
// failure and returns nullopt, so nullopt means either a miss or a recorded failure.
std::optional<NDArray> checked_query(const std::vector<Spin> &key) {
    auto q = query_canonical_basis(key, accept_any);
    EXPECT_TRUE(q.has_value()) << q.error().to_string();
    return q ? *q : std::nullopt;
}

/// The memory budget for one test; the variable is read at every cache access.
void set_memory_limit(std::size_t bytes) {
    // Sets the memory budget through ZELQUA_MEMORY_LIMIT.
    setenv("ZELQUA_MEMORY_LIMIT", std::to_string(bytes).c_str(), 1);
}

// The number of bases the memory layer holds right now.
std::size_t kept_bases() { return cache_info().basis_entries; }

class MemoryLayer : public CacheTest {
  protected:
    // Drops the memory budget before the base TearDown, so no later test inherits it.
    void TearDown() override {
        unsetenv("ZELQUA_MEMORY_LIMIT");
        CacheTest::TearDown();
    }
};

} // namespace

// A kept store serves later reads from the same buffer, which is checked by comparing data
// pointers. A commit from another connection then empties the layer. Reads whose requested shape
// does not match the row fail twice with the same message and are not kept. In that message, the
// doubled values 2, 2 appear as "1", "1". Only a checked read keeps the row, and the second read
// shares the first one's buffer.
TEST_F(MemoryLayer, KeptBasesAreSharedAndOnlyCheckedRowsAreKept) {
    const NDArray built = salted({2, 2, 3, 1}, 1);
    ASSERT_TRUE(store_canonical_basis(spins({1, 1, 2}), built, /*keep=*/true).has_value());
    EXPECT_EQ(kept_bases(), 1u);
    auto hit = checked_query(spins({1, 1, 2}));
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->data(), built.data()) << "served from memory without a copy";

    // Rows from the database are kept only once a check has passed.
    RawDb(db_file()).put(serialize_spins(spins({2, 2})), blob_of(*to_npy_bytes(sample_basis())));
    ASSERT_TRUE(query_canonical_basis(spins({2, 2})).has_value());
    EXPECT_EQ(kept_bases(), 0u) << "the external write emptied the layer";
    // A row whose shape does not fit the request is refused, and never kept.
    for (int i = 0; i < 2; ++i) {
        auto q = query_canonical_basis(BasisRequest{spins({2, 2}), NDArray::Shape{3, 3, 2}});
        ASSERT_FALSE(q.has_value());
        EXPECT_EQ(q.error().text(),
                  "Stored basis does not match its key: the row for spins [\"1\", "
                  "\"1\"] holds an array of shape [2, 2, 3, 1], expected [3, 3, 2]");
    }
    EXPECT_EQ(kept_bases(), 0u);
    auto first = checked_query(spins({2, 2}));
    auto second = checked_query(spins({2, 2}));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(kept_bases(), 1u);
    EXPECT_EQ(first->data(), second->data());
    EXPECT_EQ(bits_of(*second), bits_of(sample_basis()));
}

// Foreign puts use values 2, 3, 1 and 5, since salt 4 is swapped for 1. Each value must be
// returned by the very next checked read. After a foreign DELETE, the read must miss rather than
// return the kept basis.
TEST_F(MemoryLayer, EveryCommitElsewhereIsSeenByTheNextQuery) {
    const auto key = spins({1, 1, 2});
    ASSERT_TRUE(store_canonical_basis(key, salted({2, 2, 3, 1}, 1), true).has_value());
    RawDb raw(db_file());
    for (double salt = 2; salt < 6; ++salt) { // also back to an earlier value
        const double value = salt == 4 ? 1 : salt;
        raw.put(serialize_spins(key), blob_of(*to_npy_bytes(salted({2, 2, 3, 1}, value))));
        auto q = checked_query(key);
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(bits_of(*q), bits_of(salted({2, 2, 3, 1}, value)));
    }
    raw.exec("DELETE FROM cgbasis");
    auto gone = checked_query(key);
    EXPECT_FALSE(gone.has_value()) << "a deleted row is not served from memory";
}

// Two kept bases. Replacing {1, 1} through the cache keeps the count at 2 and serves the new
// buffer. A store of {2, 2} without keep removes that entry, leaving 1. A foreign CREATE TABLE, a
// commit touching no row, then drops every entry, and only the row read again is kept.
TEST_F(MemoryLayer, OwnStoresKeepTheOtherEntriesAndAForeignCommitDropsThem) {
    ASSERT_TRUE(store_canonical_basis(spins({1, 1}), salted({2, 2, 1}, 1), true).has_value());
    ASSERT_TRUE(store_canonical_basis(spins({2, 2}), salted({3, 3, 1}, 2), true).has_value());
    EXPECT_EQ(kept_bases(), 2u);
    // Replacing a kept row through the cache keeps serving the new basis.
    const NDArray replaced = salted({2, 2, 1}, 7);
    ASSERT_TRUE(store_canonical_basis(spins({1, 1}), replaced, true).has_value());
    EXPECT_EQ(kept_bases(), 2u);
    EXPECT_EQ(checked_query(spins({1, 1}))->data(), replaced.data());
    // A store that is not kept still leaves no stale entry behind.
    ASSERT_TRUE(store_canonical_basis(spins({2, 2}), salted({3, 3, 1}, 9)).has_value());
    EXPECT_EQ(kept_bases(), 1u);
    EXPECT_EQ(bits_of(*checked_query(spins({2, 2}))), bits_of(salted({3, 3, 1}, 9)));

    RawDb(db_file()).exec("CREATE TABLE IF NOT EXISTS unrelated (x)");
    EXPECT_EQ(bits_of(*checked_query(spins({1, 1}))), bits_of(replaced));
    EXPECT_EQ(kept_bases(), 1u) << "only the row read again is kept";
}

// One basis is 16*16*16 = 4096 doubles * 8 = 32768 bytes. The limit of 3*32768 + 3072 = 101376
// bytes holds three bases with 3 KiB to spare. Reading {0, 0, 0} makes it the most recent, so the
// fourth store evicts {1, 1, 0}. A basis of {16, 16, 16, 4} is 131072 bytes, more than the limit,
// so it is neither kept nor allowed to evict anything. Setting the limit to 0 then empties the
// layer.
TEST_F(MemoryLayer, BoundedInBytesWithLeastRecentlyUsedEviction) {
    const NDArray::Shape shape{16, 16, 16, 1}; // 32 KiB of elements
    const std::size_t one = 8 * 4096;
    set_memory_limit(3 * one + 3 * 1024);
    for (int j = 0; j < 3; ++j)
        ASSERT_TRUE(store_canonical_basis(spins({j, j, 0}), salted(shape, j), true).has_value());
    EXPECT_EQ(kept_bases(), 3u);
    ASSERT_TRUE(checked_query(spins({0, 0, 0}))); // most recent now; {1, 1, 0} is the oldest
    ASSERT_TRUE(store_canonical_basis(spins({3, 3, 0}), salted(shape, 3), true).has_value());
    EXPECT_EQ(kept_bases(), 3u);
    EXPECT_LE(cache_info().memory_used, cache_info().memory_limit);
    // The evicted one comes from the database (a new buffer), the kept ones from memory.
    const auto evicted = checked_query(spins({1, 1, 0}));
    ASSERT_TRUE(evicted.has_value());
    EXPECT_EQ(bits_of(*evicted), bits_of(salted(shape, 1)));

    // A basis larger than the bound is never kept and evicts nothing.
    const std::size_t before = kept_bases();
    // The Result is tested directly for success.
    ASSERT_TRUE(store_canonical_basis(spins({4, 4, 0}), salted({16, 16, 16, 4}, 4), true));
    EXPECT_EQ(kept_bases(), before);
    auto big = checked_query(spins({4, 4, 0}));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(kept_bases(), before);
    // The new limit takes effect at the next cache access, which kept_bases() makes.
    set_memory_limit(0);
    EXPECT_EQ(kept_bases(), 0u);
    EXPECT_EQ(cache_info().memory_used, 0u);
}

namespace {
/// The journal mode recorded in the file's header: 1 rollback journal, 2 WAL.
int header_mode_of(const fs::path &db) {
    // A missing or short file leaves the buffer zeroed, which gives 0.
    std::ifstream in(db, std::ios::binary);
    char h[19] = {};
    in.read(h, sizeof h);
    return h[18];
}
} // namespace

// The file is put in WAL mode at opening; a file that another program keeps in rollback mode
// (it was switched back and read-locked while the cache opened it) stays so. In either mode the
// layer serves, and sees every commit of another connection at the next query.
TEST_F(MemoryLayer, BothJournalModesServeAndSeeEveryCommitElsewhere) {
    // Runs the same sequence twice: once with the file the cache put in WAL mode, then with a file
    // in rollback mode. In each pass, a kept store, three foreign puts, and after each put a fresh
    // value and then a pointer-stable memory hit are expected. An own store then replaces the
    // value, and a foreign DELETE must lead to a miss.
    const auto key = spins({1, 1});
    for (const int mode : {2, 1}) {
        SCOPED_TRACE(mode == 2 ? "WAL" : "rollback journal");
        if (mode == 1) {
            // For rollback mode, the cache moves away so its connection to this file closes. An
            // outside connection switches the file to DELETE journal mode and holds a read
            // transaction while the cache reopens the file, so the cache cannot switch it back to
            // WAL. The commit then releases the read lock.
            const fs::path here = dir_;
            use_dir(root_ / "elsewhere");
            ASSERT_NE(connection(), nullptr); // the file's connection is closed
            RawDb holder(here / "cgbasis.db");
            holder.exec("PRAGMA journal_mode=DELETE");
            holder.exec("BEGIN; SELECT count(*) FROM cgbasis");
            use_dir(here);
            ASSERT_NE(connection(), nullptr);
            holder.exec("COMMIT");
        }
        ASSERT_TRUE(store_canonical_basis(key, salted({2, 2, 1}, 1), true).has_value());
        // Checks the mode actually recorded in the file, not the mode that was asked for.
        ASSERT_EQ(header_mode_of(db_file()), mode);
        RawDb raw(db_file());
        for (double salt = 2; salt < 5; ++salt) {
            raw.put(serialize_spins(key), blob_of(*to_npy_bytes(salted({2, 2, 1}, salt))));
            EXPECT_EQ(bits_of(*checked_query(key)), bits_of(salted({2, 2, 1}, salt)));
            const double *kept = checked_query(key)->data();
            EXPECT_EQ(checked_query(key)->data(), kept) << "served from memory";
            EXPECT_EQ(kept_bases(), 1u);
        }
        ASSERT_TRUE(store_canonical_basis(key, salted({2, 2, 1}, 9), true).has_value());
        EXPECT_EQ(bits_of(*checked_query(key)), bits_of(salted({2, 2, 1}, 9)));
        raw.exec("DELETE FROM cgbasis");
        EXPECT_FALSE(checked_query(key).has_value());
    }
}

// ---------------------------------------------------------------------------------------------
// A deleted or replaced cache file

TEST_F(CacheTest, DeletedDirectoryIsCreatedAgainAtTheNextAccess) {
    // After the directory is removed, the next read must miss, because the kept basis is dropped
    // along with the file. The next store recreates the directory and a table with the cache's own
    // statement text.
    ASSERT_TRUE(store_canonical_basis(spins({1, 1}), sample_basis(), true).has_value());
    fs::remove_all(dir_);
    auto miss = query_canonical_basis(spins({1, 1}), accept_any);
    ASSERT_TRUE(miss.has_value()) << miss.error().to_string();
    EXPECT_FALSE(miss->has_value()) << "the kept basis went with the deleted file";
    ASSERT_TRUE(store_canonical_basis(spins({2, 2}), sample_basis(), true).has_value());
    EXPECT_EQ(RawDb(db_file()).rows().size(), 1u);
    EXPECT_EQ(RawDb(db_file()).schema(), kCreateTableAsStored);

    // Deleted again and made anew by someone else, with a row of its own.
    fs::remove_all(dir_);
    // A file made from outside at the same path, with a different basis under key {2, 2}, must be
    // what the next read returns.
    fs::create_directories(dir_);
    make_table(db_file());
    RawDb(db_file()).put(serialize_spins(spins({2, 2})), blob_of(*to_npy_bytes(sample_basis(5))));
    auto theirs = query_canonical_basis(spins({2, 2}), accept_any);
    ASSERT_TRUE(theirs.has_value() && theirs->has_value());
    EXPECT_EQ(bits_of(**theirs), bits_of(sample_basis(5)));
}

// Renaming another file over the database path replaces what is at that path. The next read must
// return salt 2 from the new file, not the kept salt 1.
TEST_F(CacheTest, FileReplacedByRenameIsOpenedAgain) {
    ASSERT_TRUE(store_canonical_basis(spins({1, 1}), sample_basis(1), true).has_value());
    const fs::path other = dir_ / "other.db";
    make_table(other);
    RawDb(other).put(serialize_spins(spins({1, 1})), blob_of(*to_npy_bytes(sample_basis(2))));
    fs::rename(other, db_file());
    auto q = query_canonical_basis(spins({1, 1}), accept_any);
    ASSERT_TRUE(q.has_value() && q->has_value());
    EXPECT_EQ(bits_of(**q), bits_of(sample_basis(2)));
}

// ---------------------------------------------------------------------------------------------
// Failures that unwind: running out of memory, cancellation

namespace {
/// Allocations left before the injected failure; negative: none is injected.
std::atomic<long> allocations_before_failure{-1};

/// Fails the k-th allocation from now (k = 0: the next one) by throwing std::bad_alloc.
struct FailAllocation {
    // Arms the counter, and the destructor disarms it even when std::bad_alloc escapes the scope.
    explicit FailAllocation(long k) { allocations_before_failure.store(k); }
    ~FailAllocation() { allocations_before_failure.store(-1); }
};
} // namespace

// Every non-aligned form is replaced, so that no block crosses between this allocator and
// another one (a sanitizer runtime brings its own operator new).
namespace {
// The compare-exchange loop decrements the counter only while it is non-negative. On failure it
// reloads left and tries again. The call that sees 0 moves the counter to -1 and throws, so each
// arming fails exactly one allocation. With k = 2, the counter goes 2 to 1, then 1 to 0, and the
// third allocation throws.
void *allocate(std::size_t n) {
    long left = allocations_before_failure.load(std::memory_order_relaxed);
    while (left >= 0 && !allocations_before_failure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) throw std::bad_alloc();
    // Asking for one byte when n is 0 still returns a distinct non-null pointer, as operator new
    // must.
    if (void *p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The nothrow forms turn the injected std::bad_alloc into a null result.
void *allocate_nothrow(std::size_t n) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
} // namespace

// All four non-aligned allocation forms go through allocate, so an armed failure hits whichever
// form the code under test uses.
void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate_nothrow(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate_nothrow(n); }
// Every delete form frees with std::free to match the std::malloc in allocate. The sized forms
// ignore the size.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

/// Runs `op` with the k-th allocation failing, for k = 0, 1, ... until it runs through; after
/// every failure `after` must hold. Returns the number of failures injected.
int sweep_allocation_failures(const std::function<void()> &op, const std::function<void()> &after) {
    // Tries k = 0, 1, and so on, and returns the first k at which op runs through without
    // std::bad_alloc, which is the number of failures injected. An ASSERT inside op or after only
    // returns from that lambda, so HasFatalFailure is checked to stop the sweep at the first
    // broken state.
    for (int k = 0; k < 10000; ++k) {
        bool failed = false;
        try {
            FailAllocation injected(k);
            op();
        } catch (const std::bad_alloc &) {
            failed = true;
        }
        if (!failed) return k;
        after();
        if (::testing::Test::HasFatalFailure()) return k;
    }
    ADD_FAILURE() << "the operation never ran through";
    return 0;
}

} // namespace

// The store sweep checks, after each injected failure, that no row exists and that nothing is
// served from memory. The store must then succeed and leave one row.
TEST_F(MemoryLayer, AllocationFailureAnywhereLeavesStoreAndQueryWorking) {
    const auto key = spins({2, 2, 0});
    const NDArray basis = salted({3, 3, 1, 1}, 1);
    ASSERT_NE(connection(), nullptr);
    const int store_failures = sweep_allocation_failures(
        [&] { ASSERT_TRUE(store_canonical_basis(key, basis, true).has_value()); },
        [&] {
            ASSERT_TRUE(RawDb(db_file()).rows().empty()) << "a failed store stores nothing";
            auto q = checked_query(key);
            ASSERT_FALSE(q.has_value());
        });
    EXPECT_GT(store_failures, 0);
    ASSERT_EQ(RawDb(db_file()).rows().size(), 1u);

    RawDb(db_file()).exec("CREATE TABLE IF NOT EXISTS unrelated (x)"); // empties the layer
    // Each round starts from an empty layer. The checked read would keep the row, and the after
    // step uses an unchecked read so nothing is kept, so every round still goes through the file
    // and its allocations.
    const int query_failures = sweep_allocation_failures(
        [&] {
            auto q = query_canonical_basis(key, accept_any);
            ASSERT_TRUE(q.has_value() && q->has_value());
        },
        [&] {
            auto q = query_canonical_basis(key); // unchecked: not kept, so the sweep goes on
            ASSERT_TRUE(q.has_value() && q->has_value()) << "the next call works";
            EXPECT_EQ(bits_of(**q), bits_of(basis));
        });
    EXPECT_GT(query_failures, 0);
    // Once the sweep is done, a checked read works, and a later foreign put is still seen.
    auto hit = checked_query(key);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(bits_of(*hit), bits_of(basis));
    RawDb(db_file()).put(serialize_spins(key), blob_of(*to_npy_bytes(salted({3, 3, 1, 1}, 2))));
    EXPECT_EQ(bits_of(*checked_query(key)), bits_of(salted({3, 3, 1, 1}, 2)))
        << "the layer still follows the file";
}

namespace {
// Set by each test to the cache connection, so hooks can ask SQLite whether a transaction is open.
// sqlite3_get_autocommit returns 0 inside an explicit transaction.
sqlite3 *watched_db = nullptr;
/// Asks to stop only while the cache connection is inside a write transaction; otherwise waits
/// out the hook's pacing interval, so that the next poll asks again.
bool cancel_inside_transaction() {
    if (!sqlite3_get_autocommit(watched_db)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return false;
}
// Asks to stop at the very first poll.
bool cancel_always() { return true; }

struct CancelHookScope {
    // The hook is active only for the scope's lifetime, and the destructor removes it even when
    // the call it wraps threw.
    explicit CancelHookScope(CancelHook hook) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3)); // past the pacing interval
        set_cancel_hook(hook);
    }
    ~CancelHookScope() { set_cancel_hook(nullptr); }
};
} // namespace

namespace {
// Reset to 0 by the test before each use.
int asks_inside_transaction = 0;
/// Lets the first ask inside the write transaction pass and stops at the second: with a blob
/// written in pieces, that lands between two pieces.
bool cancel_on_second_ask_inside_transaction() {
    // Sleeps on every pass that does not stop, so the next poll is not skipped by the pacing.
    if (!sqlite3_get_autocommit(watched_db) && ++asks_inside_transaction == 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return false;
}
} // namespace

// Blobs past a few megabytes are stored as zeros and overwritten piece by piece, and read back
// piece by piece, so that a cancellation can land between pieces. The row must hold exactly the
// bytes of one INSERT, and a cancellation between pieces must leave nothing behind.
TEST_F(MemoryLayer, LargeBlobsGoInPiecesByteIdenticalAndCancellable) {
    // The basis is 1024*1024*3 = 3145728 doubles, or 25165824 bytes. First, a kept store is
    // cancelled at the second poll inside its transaction, and neither a row nor a kept entry may
    // remain. Then an uncancelled store must write exactly the bytes write_npy_bytes produces and
    // read back bit for bit. Finally, a cancelled read must not disturb the next read.
    const auto key = spins({127, 127, 0});
    const NDArray large = salted({1024, 1024, 3, 1}, 0.125); // 24 MiB: six pieces
    // Must be set before any hook runs, since hooks read it.
    watched_db = connection();
    {
        asks_inside_transaction = 0;
        CancelHookScope scope(cancel_on_second_ask_inside_transaction);
        EXPECT_THROW((void)store_canonical_basis(key, large, true), Cancelled);
        // Exactly two asks inside the transaction shows the store stopped at the second one,
        // between two pieces.
        EXPECT_EQ(asks_inside_transaction, 2);
    }
    EXPECT_TRUE(RawDb(db_file()).rows().empty()) << "nothing was stored";
    EXPECT_FALSE(checked_query(key).has_value());

    ASSERT_TRUE(store_canonical_basis(key, large).has_value());
    std::vector<std::uint8_t> expected;
    ASSERT_TRUE(write_npy_bytes(large, expected).has_value());
    const auto rows = RawDb(db_file()).rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data_type, "blob");
    // Comparing the whole vector rather than with EXPECT_EQ keeps a 24 MiB difference from being
    // printed.
    EXPECT_TRUE(rows[0].data == expected) << "stored bytes differ from the encoding";
    auto q = checked_query(key); // read back in pieces as well
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(bits_of(*q), bits_of(large));

    // A read in pieces stops at the first poll that asks to, and the next read works.
    // Stored again without keeping it in memory: the next read goes to the file.
    ASSERT_TRUE(store_canonical_basis(key, large).has_value());
    {
        CancelHookScope scope(cancel_always);
        EXPECT_THROW((void)query_canonical_basis(key, accept_any), Cancelled);
    }
    q = checked_query(key);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(bits_of(*q), bits_of(large));
}

// With each hook in turn, a kept store must throw Cancelled and leave no row, no kept entry and no
// hit. cancel_always is used with the 512*512 basis of 2 MiB. cancel_inside_transaction is used
// with the 128*128 basis of 128 KiB. A stored basis read under cancel_always must also throw, keep
// nothing, and let the next read succeed.
TEST_F(MemoryLayer, CancelledStoreOrQueryStoresNothingAndTheNextCallWorks) {
    const auto key = spins({127, 127, 0});
    const NDArray large = salted({128, 128, 1, 1}, 0.5); // one copy chunk: polled once before
    const NDArray huge = salted({512, 512, 1, 1}, 0.25); // many copy chunks
    watched_db = connection();
    for (CancelHook hook : {cancel_always, cancel_inside_transaction}) {
        // Compares function pointers to pick the basis and the trace label for this hook.
        const NDArray &basis = hook == cancel_always ? huge : large;
        SCOPED_TRACE(hook == cancel_always ? "always" : "inside the transaction");
        {
            CancelHookScope scope(hook);
            EXPECT_THROW((void)store_canonical_basis(key, basis, true), Cancelled);
        }
        EXPECT_TRUE(RawDb(db_file()).rows().empty()) << "nothing was stored";
        EXPECT_EQ(kept_bases(), 0u);
        auto q = checked_query(key);
        EXPECT_FALSE(q.has_value());
    }
    // Stored without keep, so the cancelled read below has to go to the file.
    ASSERT_TRUE(store_canonical_basis(key, huge).has_value());
    {
        CancelHookScope scope(cancel_always);
        EXPECT_THROW((void)query_canonical_basis(key, accept_any), Cancelled);
    }
    EXPECT_EQ(kept_bases(), 0u);
    auto q = checked_query(key);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(bits_of(*q), bits_of(huge));
}
