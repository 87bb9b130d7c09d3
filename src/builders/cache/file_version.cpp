// Which committed state of which file the connection sees (the argument is in the header).
#include "builders/cache/file_version.hpp"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace zelqua::cache_detail {

std::optional<FileIdentity> identity_at_opening(sqlite3 *db, const std::string &file) {
    FileIdentity id;
    struct stat st;
    id.known = !file.empty() && ::stat(file.c_str(), &st) == 0;
    id.dev = id.known ? st.st_dev : 0;
    id.ino = id.known ? st.st_ino : 0;
    // A file swapped in between opening and looking at the path would give the connection an
    // identity that is not its own; a second look through SQLite's handle catches that.
    int moved = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
        return std::nullopt;
    return id;
}

bool still_in_place(const std::string &file, const FileIdentity &id) noexcept {
    if (!id.known) return true;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    return st.st_dev == id.dev && st.st_ino == id.ino;
}

sqlite3_file *file_handle(sqlite3 *db) noexcept {
    sqlite3_file *handle = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &handle) != SQLITE_OK)
        return nullptr;
    return handle;
}

std::optional<int> header_mode(sqlite3_file *handle) noexcept {
    if (handle == nullptr || handle->pMethods == nullptr) return std::nullopt;
    unsigned char h[2]; // bytes 18 and 19: file format write and read versions
    if (handle->pMethods->xRead(handle, h, sizeof h, 18) != SQLITE_OK) return std::nullopt;
    if (h[0] != h[1] || (h[0] != 1 && h[0] != 2)) return std::nullopt;
    return h[0];
}

const volatile unsigned char *wal_index_of(sqlite3 *db, sqlite3_file *handle) noexcept {
    if (handle == nullptr || handle->pMethods == nullptr || handle->pMethods->iVersion < 2 ||
        handle->pMethods->xShmMap == nullptr || sqlite3_db_readonly(db, "main") != 0)
        return nullptr;
    // The pager's own mode: WAL only when it has the WAL open (after a read in WAL mode).
    bool wal = false;
    if (sqlite3_exec(
            db, "PRAGMA main.journal_mode",
            [](void *arg, int n, char **values, char **) {
                *static_cast<bool *>(arg) =
                    n == 1 && values[0] != nullptr && std::strcmp(values[0], "wal") == 0;
                return 0;
            },
            &wal, nullptr) != SQLITE_OK ||
        !wal)
        return nullptr;
    // Region 0 at SQLite's region size; with the region mapped already, this maps nothing.
    constexpr int kRegionBytes = 32768;
    volatile void *region = nullptr;
    if (handle->pMethods->xShmMap(handle, 0, kRegionBytes, 0, &region) != SQLITE_OK) return nullptr;
    return static_cast<const volatile unsigned char *>(region);
}

namespace {

std::atomic<std::uint64_t> forks{0};

void note_fork() noexcept { forks.fetch_add(1, std::memory_order_relaxed); }

/// Registered when the module is loaded, before any connection or watch is made. Should it fail
/// (no memory), forks go uncounted, and a child uses what its parent made.
[[maybe_unused]] const int fork_handler = ::pthread_atfork(nullptr, nullptr, note_fork);

/// Watched on the file: writes and truncation, its own move or deletion, and its links and
/// attributes. Whatever takes its name (deleted, renamed over) changes its link count, so the
/// entries of its directory need no watch of their own.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
/// Watched on each directory of its path: its own move or deletion.
constexpr std::uint32_t kDirEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
/// Events after which a watch is gone or events were dropped: the instance is made anew.
constexpr std::uint32_t kLostEvents = IN_IGNORED | IN_Q_OVERFLOW | IN_UNMOUNT;

} // namespace

std::uint64_t forks_so_far() noexcept { return forks.load(std::memory_order_relaxed); }

std::optional<FileWatch::Header>
FileWatch::header_of(const volatile unsigned char *wal_index) noexcept {
    // The writer stores the second copy, a barrier, then the first: read the other way round,
    // two equal copies are one whole header.
    // Word by word: SQLite maps the index page-aligned, and the header is made of 32-bit fields.
    static_assert(kHeaderBytes % sizeof(std::uint32_t) == 0);
    constexpr std::size_t kWords = kHeaderBytes / sizeof(std::uint32_t);
    const auto *words = reinterpret_cast<const volatile std::uint32_t *>(wal_index);
    std::array<std::uint32_t, kWords> first, second;
    for (std::size_t i = 0; i < kWords; ++i) first[i] = words[i];
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < kWords; ++i) second[i] = words[kWords + i];
    if (first != second) return std::nullopt;
    Header out;
    std::memcpy(out.data(), first.data(), kHeaderBytes);
    return out;
}

void FileWatch::close() noexcept {
    drop();
    given_up_ = false;
}

void FileWatch::drop() noexcept {
    armed_ = looked_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    file_.clear();
}

bool FileWatch::set_up(const std::string &file) noexcept {
    drop();
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash + 1 == file.size()) return false;
    bool ok = false;
    try {
        file_ = file;
        forks_ = forks_so_far();
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ok = fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), kFileEvents) >= 0;
        // The directories, from the file's own up to the one below the root.
        for (std::string dir = file.substr(0, slash); ok && !dir.empty();) {
            ok = ::inotify_add_watch(fd_, dir.c_str(), kDirEvents) >= 0;
            const std::size_t up = dir.rfind('/');
            dir.resize(up == std::string::npos ? 0 : up);
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok) drop();
    // No instance left, or a directory that cannot be watched: that stays so for this file, and
    // every look trying again would cost its accesses several failing system calls.
    given_up_ = !ok;
    return ok;
}

FileWatch::Events FileWatch::read_events() noexcept {
    alignas(inotify_event) char buffer[4096];
    Events found = Events::None;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN ? found : Events::Lost;
        if (n == 0) return Events::Lost;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & kLostEvents) return Events::Lost;
            found = Events::Changed;
        }
    }
}

void FileWatch::look(const std::string &file, const volatile unsigned char *wal_index) noexcept {
    armed_ = looked_ = false;
    if (wal_index == nullptr || file.empty() || given_up_) return;
    // The queue of a parent's instance is the parent's to read.
    if (fd_ >= 0 && forks_ != forks_so_far()) drop();
    // Drained: what the full look that follows does not see comes in from now on. Watches
    // that went (a directory deleted, say) are set up again on what is at the path now.
    if (fd_ < 0 || file != file_ || read_events() == Events::Lost) {
        if (!set_up(file)) return;
    }
    const auto header = header_of(wal_index);
    if (!header) return;
    wal_index_ = wal_index;
    header_ = *header;
    looked_ = true;
}

void FileWatch::arm(std::int64_t data_version) noexcept {
    armed_ = std::exchange(looked_, false);
    version_ = data_version;
}

std::optional<std::int64_t> FileWatch::unchanged() noexcept {
    if (!armed_ || forks_ != forks_so_far()) return std::nullopt;
    // Asking how much is queued costs less than a read that finds nothing.
    int queued = 0;
    const bool quiet = ::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0;
    switch (quiet ? Events::None : read_events()) {
    case Events::None:
        break;
    case Events::Changed:
        armed_ = false;
        return std::nullopt;
    case Events::Lost:
        drop();
        return std::nullopt;
    }
    const auto header = header_of(wal_index_);
    if (!header || *header != header_) return std::nullopt;
    return version_;
}

} // namespace zelqua::cache_detail
