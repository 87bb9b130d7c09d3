// Where the cache files live: the variables that name them, path comparison, directory creation,
// the name handed to SQLite.
#pragma once

#include <string>
#include <string_view>

namespace zelqua {

/// The database path of this moment, from ZELQUA_CACHE_PATH (read on every call).
std::string get_db_path();

/// The cache's two variables as they are now, found in one pass over the environment (each
/// access reads both): ZELQUA_CACHE_PATH and ZELQUA_CACHE_PACKS, null when unset.
struct CacheVariables {
    const char *path = nullptr;
    const char *packs = nullptr;
};
CacheVariables cache_variables() noexcept;

/// get_db_path() for the value of ZELQUA_CACHE_PATH `value` (null: unset).
std::string db_path_from(const char *value);

} // namespace zelqua

namespace zelqua::cache_detail {

/// Whether two paths name the same file when compared as paths, component by component:
/// repeated separators, a trailing separator and interior "." make no difference, a leading
/// "." does, and nothing is resolved against the working directory.
bool same_path(std::string_view a, std::string_view b);

/// The directory part of `path` ("" when it has none; "/" for a file in the root).
std::string parent_dir(std::string_view path);

/// mkdir -p with mode 0777 (the umask applies). Returns the errno of the failure, or 0.
int create_directories(const std::string &dir);

/// The name handed to SQLite for `path`: always a plain file name, never a URI.
std::string sqlite_file_name(const std::string &path);

} // namespace zelqua::cache_detail
