// ZELQUA_RECORD: one JSON line per CGSpec whose canonical basis the process reads or builds,
// appended once per process to a file that several processes may share.
#include "builders/record/record.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "error/blocking.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

/// Everything the recorder keeps for the process, reached through state() alone.
///
/// Locking: `mutex` guards every member but `failed` (an atomic counter). It is held for the
/// lines of one call, and the file's flock is taken and dropped inside it for each line; nothing
/// else is locked under it and its holder never waits for the interpreter lock, so no lock
/// order arises. A thread that may hold the interpreter lock takes it with lock_blocking.
///
/// Fork: the handlers registered by the constructor hold `mutex` across fork(), so the child
/// finds it free and the members consistent, and mark the child `forked`. The child's next
/// record closes the inherited descriptor (an flock belongs to the open file description, which
/// the parent still shares, so it would not keep the two apart) and opens the file anew with no
/// spec seen: a child records on its own.
struct RecorderState {
    std::mutex mutex;
    std::string path;                     ///< ZELQUA_RECORD's value that `fd` was opened for
    int fd = -1;                          ///< open for appending, or -1
    std::unordered_set<std::string> seen; ///< keys (the spins' bytes) written to `path`
    bool forked = false;                  ///< a fork's child that has not recorded yet
    std::atomic<std::uint64_t> failed{0}; ///< lines not written

    RecorderState() {
        // Should the registration fail (no memory), a child may share its parent's descriptor
        // and seen set: lines could then be missing from the file, never wrong.
        (void)::pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); },
                               [] {
                                   state().forked = true;
                                   state().mutex.unlock();
                               });
    }
    static RecorderState &state();
};

RecorderState &RecorderState::state() {
    static RecorderState *const instance = new RecorderState; // leaked: see process_state.hpp
    return *instance;
}

/// The spins' bytes: what tells two specs apart for the cache, whatever their directions.
std::string spins_key(const CGSpec &spec) {
    std::string key;
    for (const Edge &e : spec.edges()) {
        const auto v = static_cast<std::uint32_t>(e.j.twice());
        for (int i = 0; i < 4; ++i) key.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return key;
}

/// The line of a spec, with every edge incoming but the last.
std::string json_line(const CGSpec &spec) {
    const std::vector<Edge> &edges = spec.edges();
    std::string line = "{\"edges\": [";
    for (std::size_t i = 0; i < edges.size(); ++i)
        line += str_cat(i == 0 ? "[" : ", [", edges[i].j.twice(),
                        i + 1 < edges.size() ? ", \"in\"]" : ", \"out\"]");
    line += "]}\n";
    return line;
}

/// How long a line waits for another holder of the file's lock. A recorder holds it for one
/// write; whoever keeps it longer costs this line, never the call.
constexpr auto kLockWait = std::chrono::seconds(5);

/// Takes the exclusive flock of `fd` within kLockWait. Polled rather than waited for: the
/// thread holds the interpreter lock, and fork() waits for RecorderState's mutex.
bool lock_file(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

/// Appends `line` with one write() under an exclusive flock, so lines of processes sharing the
/// file never interleave. A short write (a full disk) is cut off again, so the file holds whole
/// lines only.
bool append_line(int fd, const std::string &line) {
    if (!lock_file(fd)) return false;
    struct stat before {};
    bool ok = ::fstat(fd, &before) == 0;
    if (ok) {
        ssize_t written;
        do {
            written = ::write(fd, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        ok = written == static_cast<ssize_t>(line.size());
        if (!ok && written > 0) (void)::ftruncate(fd, before.st_size);
    }
    (void)::flock(fd, LOCK_UN);
    return ok;
}

} // namespace

Status record_canonical_specs(std::span<const CGSpec *const> specs) {
    const char *value = std::getenv("ZELQUA_RECORD");
    if (value == nullptr || *value == '\0') return {};
    RecorderState &s = RecorderState::state();
    std::unique_lock lock(s.mutex, std::defer_lock);
    lock_blocking(lock);
    if (s.forked) {
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        s.path.clear();
        s.seen.clear();
        s.forked = false;
    }
    if (s.fd < 0 || s.path != value) {
        std::string path = value;
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            const int err = errno;
            return fail(ZelquaError::cache_error(
                str_cat("Failed to open the record file named by ZELQUA_RECORD: ", path, ": ",
                        std::system_category().message(err))));
        }
        if (s.fd >= 0) ::close(s.fd);
        s.fd = fd;
        s.path = std::move(path);
        s.seen.clear();
    }
    for (const CGSpec *spec : specs) {
        std::string key = spins_key(*spec);
        if (s.seen.contains(key)) continue;
        // Not marked as seen when the write fails: a later call tries that line again.
        if (append_line(s.fd, json_line(*spec)))
            s.seen.insert(std::move(key));
        else
            s.failed.fetch_add(1, std::memory_order_relaxed);
    }
    return {};
}

std::uint64_t records_failed() {
    return RecorderState::state().failed.load(std::memory_order_relaxed);
}

} // namespace zelqua
