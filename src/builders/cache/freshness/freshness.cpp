// Whether the cache file is still in the state of a token (the argument is in the header).
#include "builders/cache/freshness/freshness.hpp"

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
namespace {

/// Watched on the file: writes and truncation, its own move or deletion, and its links and
/// attributes. Whatever takes its name (deleted, renamed over) changes its link count, so the
/// entries of its directory need no watch of their own.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
/// Watched on each directory of its path: its own move or deletion.
constexpr std::uint32_t kDirEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
/// Events after which a watch is gone or events were dropped: the instance is made anew.
constexpr std::uint32_t kLostEvents = IN_IGNORED | IN_Q_OVERFLOW | IN_UNMOUNT;

} // namespace

FileIdentity identity_at(const std::string &file) noexcept {
    FileIdentity id;
    struct stat st;
    id.known = !file.empty() && ::stat(file.c_str(), &st) == 0;
    id.dev = id.known ? st.st_dev : 0;
    id.ino = id.known ? st.st_ino : 0;
    return id;
}

bool still_in_place(const std::string &file, const FileIdentity &id) noexcept {
    if (!id.known) return true;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    return st.st_dev == id.dev && st.st_ino == id.ino;
}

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
    if (first != second || first[0] != kWalIndexVersion) return std::nullopt;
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
    if (!armed_) return std::nullopt;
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

void Freshness::opened(std::string file, FileIdentity id) noexcept {
    watch_.close();
    file_ = std::move(file);
    id_ = id;
}

void Freshness::close() noexcept {
    watch_.close();
    file_.clear();
    id_ = {};
}

Freshness::Look Freshness::in_place(bool wal, bool local, const volatile unsigned char *wal_index,
                                    std::optional<int> header_mode) noexcept {
    if (wal && local)
        watch_.look(file_, wal_index);
    else
        watch_.disarm();
    // A file in WAL mode that no longer says so in its header was overwritten in place (copied
    // over, truncated): the connection's view (its WAL index, cached pages) is of the old one.
    if (wal && header_mode != 2) return Look::Overwritten;
    return still_in_place(file_, id_) ? Look::InPlace : Look::Moved;
}

} // namespace zelqua::cache_detail
