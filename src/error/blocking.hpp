// Waiting for an internal mutex without holding the host's own lock: a thread that may hold the
// host's lock (the Python interpreter lock) first tries the mutex, and only when it is taken
// waits with the host's lock released. Otherwise the holder of the mutex, should it need the
// host's lock (a signal handler run at a cancellation poll), would wait for the waiter forever.
#pragma once

namespace zelqua {

/// Releases the host's lock for this thread, if held, returning what restores it; and
/// restores it. Installed once at start-up by the host (none: nothing to release).
struct BlockingHooks {
    void *(*release)() = nullptr;
    void (*restore)(void *) = nullptr;
};
void set_blocking_hooks(BlockingHooks hooks) noexcept;

/// The host's lock released for the lifetime of the object (restored on destruction).
class HostLockReleased {
  public:
    HostLockReleased() noexcept;
    ~HostLockReleased();
    HostLockReleased(const HostLockReleased &) = delete;
    HostLockReleased &operator=(const HostLockReleased &) = delete;

  private:
    void (*restore_)(void *) = nullptr;
    void *state_ = nullptr;
};

/// Locks `m` (a mutex or a unique_lock): at once when it is free, else waiting for it with the
/// host's lock released and taken back once `m` is held.
template <class Lockable> void lock_blocking(Lockable &m) {
    if (m.try_lock()) return;
    const HostLockReleased released;
    m.lock();
}

} // namespace zelqua
