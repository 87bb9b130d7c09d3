// A pass-through VFS over SQLite's default one whose writes and syncs can be told to stop.
#include "builders/cache/store/stoppable_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "error/cancel.hpp"

namespace zelqua::cache_detail {
namespace {

// Where this thread records a stop, while a StopWritesOnCancel is alive (null otherwise).
// Initial-exec, as every thread-local here: a first touch allocates nothing.
[[gnu::tls_model("initial-exec")]] thread_local bool *stop_record = nullptr;

/// Whether this write or sync is to fail: the first one after the host said stop.
bool stop_here() noexcept {
    bool *const stopped = stop_record;
    if (stopped == nullptr || *stopped || !cancel_requested()) return false;
    *stopped = true;
    return true;
}

/// Our file: a header, then the default VFS's own file object (szOsFile bytes) right after it.
struct ShimFile {
    sqlite3_file base;
    sqlite3_file *real;
    /// The descriptor of the default VFS's file, where it could be found and checked: used only
    /// to start and wait for writeback in pieces before a sync, never closed here.
    int fd;
};

/// The head of the unix VFS's file object, which has begun this way in every release; what it
/// gives is only used when it names the file that was opened (checked by device and inode).
struct UnixFileHead {
    const sqlite3_io_methods *methods;
    sqlite3_vfs *vfs;
    void *inode;
    int fd;
};

/// The descriptor of `real`, opened by the unix VFS on `name`, or -1.
int descriptor_of(const sqlite3_vfs *vfs, const sqlite3_file *real, const char *name) noexcept {
    if (name == nullptr || std::strncmp(vfs->zName, "unix", 4) != 0 ||
        vfs->szOsFile < static_cast<int>(sizeof(UnixFileHead)))
        return -1;
    const int fd = reinterpret_cast<const UnixFileHead *>(real)->fd;
    struct stat opened, named;
    if (fd < 0 || ::fstat(fd, &opened) != 0 || ::stat(name, &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || !S_ISREG(opened.st_mode))
        return -1;
    return fd;
}

/// Files up to this size are synced in one go; larger ones are written back in pieces of it
/// first, with a look at the host between: a sync of hundreds of megabytes takes a second.
constexpr sqlite3_int64 kSyncPieceBytes = sqlite3_int64{16} << 20;

sqlite3_file *real_of(sqlite3_file *file) noexcept {
    return reinterpret_cast<ShimFile *>(file)->real;
}
const sqlite3_io_methods &io(sqlite3_file *file) noexcept { return *real_of(file)->pMethods; }

int shim_close(sqlite3_file *file) {
    sqlite3_file *real = real_of(file);
    return real->pMethods == nullptr ? SQLITE_OK : real->pMethods->xClose(real);
}
int shim_read(sqlite3_file *file, void *out, int n, sqlite3_int64 at) {
    return io(file).xRead(real_of(file), out, n, at);
}
int shim_write(sqlite3_file *file, const void *in, int n, sqlite3_int64 at) {
    if (stop_here()) return SQLITE_IOERR_WRITE;
    return io(file).xWrite(real_of(file), in, n, at);
}
int shim_truncate(sqlite3_file *file, sqlite3_int64 size) {
    return io(file).xTruncate(real_of(file), size);
}
int shim_sync(sqlite3_file *file, int flags) {
    // A sync cannot be stopped once begun. Inside a store, what it would write is first written
    // back piece by piece, asking the host between pieces, so that the sync itself has little
    // left to do; durability is the sync's, which still follows.
    if (stop_here()) return SQLITE_IOERR_FSYNC;
    const int fd = reinterpret_cast<ShimFile *>(file)->fd;
    sqlite3_int64 size = 0;
    if (stop_record != nullptr && fd >= 0 &&
        io(file).xFileSize(real_of(file), &size) == SQLITE_OK && size > kSyncPieceBytes) {
        // Each piece is handed to the device while the one before is waited for, which keeps the
        // device as busy as one sync would.
        for (sqlite3_int64 at = 0; at < size; at += kSyncPieceBytes) {
            if (::sync_file_range(fd, at, kSyncPieceBytes, SYNC_FILE_RANGE_WRITE) != 0 ||
                (at > 0 && ::sync_file_range(fd, at - kSyncPieceBytes, kSyncPieceBytes,
                                             SYNC_FILE_RANGE_WAIT_BEFORE) != 0))
                break; // not supported here: the sync does it all
            if (stop_here()) return SQLITE_IOERR_FSYNC;
        }
    }
    return io(file).xSync(real_of(file), flags);
}
int shim_file_size(sqlite3_file *file, sqlite3_int64 *size) {
    return io(file).xFileSize(real_of(file), size);
}
int shim_lock(sqlite3_file *file, int level) { return io(file).xLock(real_of(file), level); }
int shim_unlock(sqlite3_file *file, int level) { return io(file).xUnlock(real_of(file), level); }
int shim_check_reserved_lock(sqlite3_file *file, int *out) {
    return io(file).xCheckReservedLock(real_of(file), out);
}
int shim_file_control(sqlite3_file *file, int op, void *arg) {
    return io(file).xFileControl(real_of(file), op, arg);
}
int shim_sector_size(sqlite3_file *file) { return io(file).xSectorSize(real_of(file)); }
int shim_device_characteristics(sqlite3_file *file) {
    return io(file).xDeviceCharacteristics(real_of(file));
}
int shim_shm_map(sqlite3_file *file, int region, int size, int extend, void volatile **out) {
    return io(file).xShmMap(real_of(file), region, size, extend, out);
}
int shim_shm_lock(sqlite3_file *file, int offset, int n, int flags) {
    return io(file).xShmLock(real_of(file), offset, n, flags);
}
void shim_shm_barrier(sqlite3_file *file) { io(file).xShmBarrier(real_of(file)); }
int shim_shm_unmap(sqlite3_file *file, int remove) {
    return io(file).xShmUnmap(real_of(file), remove);
}
int shim_fetch(sqlite3_file *file, sqlite3_int64 at, int n, void **out) {
    return io(file).xFetch(real_of(file), at, n, out);
}
int shim_unfetch(sqlite3_file *file, sqlite3_int64 at, void *page) {
    return io(file).xUnfetch(real_of(file), at, page);
}

/// Our methods at each version 1 to 3: a file gets the version of the default VFS's file, so
/// SQLite never calls a method that file lacks (and sees shared memory only where it has it).
constexpr sqlite3_io_methods methods_at(int version) {
    return {version,
            shim_close,
            shim_read,
            shim_write,
            shim_truncate,
            shim_sync,
            shim_file_size,
            shim_lock,
            shim_unlock,
            shim_check_reserved_lock,
            shim_file_control,
            shim_sector_size,
            shim_device_characteristics,
            shim_shm_map,
            shim_shm_lock,
            shim_shm_barrier,
            shim_shm_unmap,
            shim_fetch,
            shim_unfetch};
}
constexpr std::array<sqlite3_io_methods, 3> kMethods = {methods_at(1), methods_at(2),
                                                        methods_at(3)};

sqlite3_vfs *real_vfs(sqlite3_vfs *vfs) noexcept {
    return static_cast<sqlite3_vfs *>(vfs->pAppData);
}

int shim_open(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags,
              int *out_flags) {
    auto *shim = reinterpret_cast<ShimFile *>(file);
    shim->real = reinterpret_cast<sqlite3_file *>(shim + 1);
    shim->real->pMethods = nullptr;
    shim->fd = -1;
    sqlite3_vfs *real = real_vfs(vfs);
    const int rc = real->xOpen(real, name, shim->real, flags, out_flags);
    if (rc == SQLITE_OK) shim->fd = descriptor_of(real, shim->real, name);
    // SQLite closes a file whose methods are set, even when the open failed: so do we.
    const sqlite3_io_methods *inner = shim->real->pMethods;
    shim->base.pMethods =
        inner == nullptr
            ? nullptr
            : &kMethods[static_cast<std::size_t>(std::clamp(inner->iVersion, 1, 3) - 1)];
    return rc;
}

/// The VFS, made and registered once per process (the registration is SQLite's, which a forked
/// child inherits) and never unregistered: connections may use it until the process ends.
struct StoppableVfsState {
    sqlite3_vfs vfs{};
    bool registered = false;

    StoppableVfsState() noexcept {
        sqlite3_vfs *real = sqlite3_vfs_find(nullptr);
        if (real == nullptr) return;
        vfs = *real; // every other method is the default VFS's own, called with its own object
        vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + real->szOsFile;
        vfs.pNext = nullptr;
        vfs.zName = "zelqua-stoppable";
        vfs.pAppData = real;
        vfs.xOpen = shim_open;
        // Forwarded methods receive our vfs object: give each its own back.
        vfs.xDelete = [](sqlite3_vfs *v, const char *name, int sync) {
            return real_vfs(v)->xDelete(real_vfs(v), name, sync);
        };
        vfs.xAccess = [](sqlite3_vfs *v, const char *name, int flags, int *out) {
            return real_vfs(v)->xAccess(real_vfs(v), name, flags, out);
        };
        vfs.xFullPathname = [](sqlite3_vfs *v, const char *name, int n, char *out) {
            return real_vfs(v)->xFullPathname(real_vfs(v), name, n, out);
        };
        vfs.xDlOpen = [](sqlite3_vfs *v, const char *name) {
            return real_vfs(v)->xDlOpen(real_vfs(v), name);
        };
        vfs.xDlError = [](sqlite3_vfs *v, int n, char *out) {
            real_vfs(v)->xDlError(real_vfs(v), n, out);
        };
        vfs.xDlSym = [](sqlite3_vfs *v, void *handle, const char *symbol) {
            return real_vfs(v)->xDlSym(real_vfs(v), handle, symbol);
        };
        vfs.xDlClose = [](sqlite3_vfs *v, void *handle) {
            real_vfs(v)->xDlClose(real_vfs(v), handle);
        };
        vfs.xRandomness = [](sqlite3_vfs *v, int n, char *out) {
            return real_vfs(v)->xRandomness(real_vfs(v), n, out);
        };
        vfs.xSleep = [](sqlite3_vfs *v, int us) { return real_vfs(v)->xSleep(real_vfs(v), us); };
        vfs.xCurrentTime = [](sqlite3_vfs *v, double *out) {
            return real_vfs(v)->xCurrentTime(real_vfs(v), out);
        };
        vfs.xGetLastError = [](sqlite3_vfs *v, int n, char *out) {
            return real_vfs(v)->xGetLastError(real_vfs(v), n, out);
        };
        if (real->iVersion >= 2 && real->xCurrentTimeInt64 != nullptr)
            vfs.xCurrentTimeInt64 = [](sqlite3_vfs *v, sqlite3_int64 *out) {
                return real_vfs(v)->xCurrentTimeInt64(real_vfs(v), out);
            };
        // Replacing the default VFS's system calls is its own business, not done through ours.
        vfs.xSetSystemCall = nullptr;
        vfs.xGetSystemCall = nullptr;
        vfs.xNextSystemCall = nullptr;
        vfs.iVersion = std::min(real->iVersion, 2);
        registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }
};

} // namespace

const char *stoppable_vfs() noexcept {
    // Built on first use (thread-safe); trivially destructible, so it outlives every connection
    // closed at exit.
    static StoppableVfsState state;
    return state.registered ? state.vfs.zName : nullptr;
}

StopWritesOnCancel::StopWritesOnCancel(bool &stopped) noexcept : outer_(stop_record) {
    stop_record = &stopped;
}

StopWritesOnCancel::~StopWritesOnCancel() { stop_record = outer_; }

} // namespace zelqua::cache_detail
