// Whether the cache file is still in the state of a token (the argument is in the header).
#include "builders/cache/freshness/freshness.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <string_view>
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
/// Watched on a directory that holds a symbolic link of the named path: its entries, of which
/// only the link's name counts.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
/// Links followed before a path counts as a loop (as the kernel's own bound).
constexpr int kMaxLinks = 40;

/// The directory part of `path`: "" when it has none, "/" for a name in the root.
std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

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
    for (const int fd : {fd_, mounts_fd_, ready_fd_})
        if (fd >= 0) ::close(fd);
    fd_ = mounts_fd_ = ready_fd_ = -1;
    file_.clear();
    named_.clear();
    links_.clear();
}

bool FileWatch::mounts_changed() noexcept {
    pollfd mounts{mounts_fd_, POLLPRI, 0};
    const int n = ::poll(&mounts, 1, 0);
    return n != 0 || mounts.revents != 0;
}

bool FileWatch::watch_named_path(const std::string &named) {
    if (named.empty() || named.front() != '/') return false; // made absolute when opened
    const std::string &start = named;
    // Followed component by component, as the kernel does: each link met is read and what it
    // names takes its place.
    std::deque<std::string> rest;
    const auto push_front_path = [&rest](const std::string &path) {
        std::vector<std::string> parts;
        for (std::size_t at = 0; at <= path.size();) {
            std::size_t end = path.find('/', at);
            if (end == std::string::npos) end = path.size();
            if (end > at) parts.push_back(path.substr(at, end - at));
            at = end + 1;
        }
        rest.insert(rest.begin(), parts.begin(), parts.end());
    };
    push_front_path(start);
    std::string done; // the directory reached so far ("" for the root)
    int links = 0;
    while (!rest.empty()) {
        const std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            done = done.empty() ? done : directory_of(done);
            if (done == "/") done.clear();
            continue;
        }
        const std::string next = done + "/" + part;
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0) return true; // nothing further to watch there
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return false;
            const std::string holder = done.empty() ? "/" : done;
            const int wd =
                ::inotify_add_watch(fd_, holder.c_str(), kEntryEvents | kDirEvents | IN_MASK_ADD);
            if (wd < 0) return false;
            links_.emplace_back(wd, part);
            char target[PATH_MAX];
            const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
            if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
            const std::string to(target, static_cast<std::size_t>(n));
            if (!to.empty() && to.front() == '/') done.clear();
            push_front_path(to);
            continue;
        }
        done = next;
        if (S_ISDIR(st.st_mode) &&
            ::inotify_add_watch(fd_, done.c_str(), kDirEvents | IN_MASK_ADD) < 0)
            return false;
    }
    return true;
}

bool FileWatch::set_up(const std::string &file, const std::string &named) noexcept {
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
        if (ok && !named.empty()) {
            named_ = named;
            ok = watch_named_path(named);
        }
        // Mounts make no inotify event; the mount table reports them. Both are asked through
        // one epoll instance, whose wait looks at its ready list only: cheaper than a poll of
        // each.
        if (ok) mounts_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (ok && mounts_fd_ >= 0) ready_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        ok = ok && ready_fd_ >= 0;
        epoll_event watch_ready{};
        watch_ready.events = EPOLLIN;
        watch_ready.data.fd = fd_;
        ok = ok && ::epoll_ctl(ready_fd_, EPOLL_CTL_ADD, fd_, &watch_ready) == 0;
        epoll_event mounts_ready{};
        mounts_ready.events = EPOLLPRI;
        mounts_ready.data.fd = mounts_fd_;
        ok = ok && ::epoll_ctl(ready_fd_, EPOLL_CTL_ADD, mounts_fd_, &mounts_ready) == 0;
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok) drop();
    // No instance left, or a directory that cannot be watched: that stays so for this file, and
    // every look trying again would cost its accesses several failing system calls.
    given_up_ = !ok;
    return ok;
}

bool FileWatch::names_link(const inotify_event *event) const noexcept {
    if (event->len == 0) return false;
    const std::string_view name(event->name); // padded with NULs
    for (const auto &[wd, link] : links_)
        if (wd == event->wd && name == link) return true;
    return false;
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
            // In a directory holding a link of the path, only that name counts.
            if ((event->mask & kEntryEvents) != 0 && !names_link(event)) continue;
            found = Events::Changed;
        }
    }
}

void FileWatch::look(const std::string &file, const volatile unsigned char *wal_index,
                     const std::string &named) noexcept {
    armed_ = looked_ = false;
    if (wal_index == nullptr || file.empty() || given_up_) return;
    // Drained: what the full look that follows does not see comes in from now on. Watches
    // that went (a directory deleted, say) are set up again on what is at the path now, and so
    // are they after any event on the named path or any mount (a link may lead elsewhere now).
    const Events events = fd_ < 0 ? Events::Lost : read_events();
    const bool mounts = fd_ >= 0 && mounts_changed();
    if (events == Events::Lost || file != file_ || named != named_ ||
        (!links_.empty() && events == Events::Changed) || mounts) {
        if (!set_up(file, named)) return;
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
    // One system call for both: events queued on the watch, a change of the mount table.
    epoll_event ready[2];
    const int n = ::epoll_wait(ready_fd_, ready, 2, 0);
    bool queued = false;
    for (int i = 0; i < n; ++i) {
        if (ready[i].data.fd == mounts_fd_) {
            armed_ = false;
            return std::nullopt;
        }
        queued = true;
    }
    if (n < 0) {
        armed_ = false;
        return std::nullopt;
    }
    switch (!queued ? Events::None : read_events()) {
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

void Freshness::opened(std::string file, FileIdentity id, std::string named) noexcept {
    watch_.close();
    file_ = std::move(file);
    id_ = id;
    named_.clear();
    dir_id_ = {};
    if (named.empty()) return;
    try {
        // A relative path stays resolved against the working directory of the opening: a change
        // of the working directory alone never moves the cache.
        if (named.front() != '/') {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd) == nullptr) return;
            named = std::string(cwd) + "/" + named;
        }
        named_ = std::move(named);
        dir_id_ = identity_at(directory_of(named_));
    } catch (const std::bad_alloc &) {
        named_.clear();
    }
}

void Freshness::close() noexcept {
    watch_.close();
    file_.clear();
    id_ = {};
    named_.clear();
    dir_id_ = {};
}

Freshness::Look Freshness::in_place(bool wal, bool local, const volatile unsigned char *wal_index,
                                    std::optional<int> header_mode) noexcept {
    if (wal && local)
        watch_.look(file_, wal_index, named_);
    else
        watch_.disarm();
    // A file in WAL mode that no longer says so in its header was overwritten in place (copied
    // over, truncated): the connection's view (its WAL index, cached pages) is of the old one.
    if (wal && header_mode != 2) return Look::Overwritten;
    if (!still_in_place(file_, id_)) return Look::Moved;
    if (named_.empty()) return Look::InPlace;
    // The path as named may lead elsewhere now, the file's own name unchanged: a symbolic link
    // on it retargeted, a directory mounted over one of its directories. The directory is
    // compared too: the same file reached through another directory would have another -wal.
    if (!still_in_place(named_, id_)) return Look::Moved;
    try {
        if (!still_in_place(directory_of(named_), dir_id_)) return Look::Moved;
    } catch (const std::bad_alloc &) {
        return Look::Moved;
    }
    return Look::InPlace;
}

} // namespace zelqua::cache_detail
