// Which committed state of which file the connection sees (the argument is in the header).
#include "builders/cache/file_version.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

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

} // namespace zelqua::cache_detail
