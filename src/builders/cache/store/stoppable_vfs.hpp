// The file layer the cache is opened with: SQLite's default one, with writes that Ctrl-C can stop.
#pragma once

namespace zelqua::cache_detail {

/// The name of the VFS to open the writable cache with (registered on first use, never the
/// default, so other SQLite users in the process do not see it), or null for SQLite's default
/// when it could not be registered. It passes every call through to the default VFS, except
/// that a write or sync of a thread inside a StopWritesOnCancel first asks the host whether to
/// stop.
const char *stoppable_vfs() noexcept;

/// While alive, the writes and syncs this thread makes through stoppable_vfs() ask the host
/// (paced like every other poll) whether to stop. The first one told to stop fails with an I/O
/// error before touching the file, and records that in `stopped`; SQLite then abandons the
/// statement, commit or checkpoint in progress as it does for any failed write (a write
/// transaction is rolled back, a checkpoint is left for later), and later writes, those of
/// the rollback included, go through. One store of hundreds of megabytes is a few SQLite calls,
/// each of which would otherwise run for up to a second without a look at the host.
class StopWritesOnCancel {
  public:
    explicit StopWritesOnCancel(bool &stopped) noexcept;
    ~StopWritesOnCancel();
    StopWritesOnCancel(const StopWritesOnCancel &) = delete;
    StopWritesOnCancel &operator=(const StopWritesOnCancel &) = delete;

  private:
    bool *outer_;
};

} // namespace zelqua::cache_detail
