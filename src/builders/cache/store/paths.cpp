// Where the cache file lives: the variable, path comparison and directory creation.
#include "builders/cache/store/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <unistd.h>
#include <vector>

#include "builders/cache/store/utf8.hpp"

namespace zelqua {
namespace {

constexpr const char *kFileName = "cgbasis.db";
constexpr const char *kDefaultPath = ".zelqua/cgbasis.db";

/// The parts of a path that decide which file it names when compared as a path: whether it
/// is absolute, whether it starts with "." (which is significant), and its other components.
/// Repeated separators, a trailing separator and interior "." make no difference.
struct PathComponents {
    bool absolute = false;
    bool leading_dot = false;
    std::vector<std::string_view> parts;
    friend bool operator==(const PathComponents &, const PathComponents &) = default;
};

PathComponents components(std::string_view path) {
    PathComponents out;
    out.absolute = !path.empty() && path.front() == '/';
    bool first = true;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty()) {
            if (part == ".") {
                if (first && !out.absolute) out.leading_dot = true;
            } else {
                out.parts.push_back(part);
            }
            first = false;
        }
        i = j + 1;
    }
    return out;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string get_db_path() { return db_path_from(cache_variables().path); }

CacheVariables cache_variables() noexcept {
    constexpr std::string_view kPath = "ZELQUA_CACHE_PATH=", kPacks = "ZELQUA_CACHE_PACKS=";
    CacheVariables found;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.size() < kPath.size() || text[0] != 'Z' ||
            text.compare(0, 12, "ZELQUA_CACHE") != 0)
            continue;
        // The first definition counts, as for getenv().
        if (found.path == nullptr && text.starts_with(kPath))
            found.path = *entry + kPath.size();
        else if (found.packs == nullptr && text.starts_with(kPacks))
            found.packs = *entry + kPacks.size();
    }
    return found;
}

std::string db_path_from(const char *value) {
    if (value == nullptr || !utf8::is_valid(value)) return kDefaultPath;
    std::string path = value;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += kFileName;
    return path;
}

namespace cache_detail {

bool same_path(std::string_view a, std::string_view b) {
    return a == b || components(a) == components(b);
}

std::string parent_dir(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::size_t end = slash;
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return "/";
    return std::string(path.substr(0, end));
}

int create_directories(const std::string &dir) {
    // Walk up until a directory exists or can be made, then create the missing ones downwards.
    std::vector<std::string> missing;
    std::string current = dir;
    for (;;) {
        if (::mkdir(current.c_str(), 0777) == 0) break;
        const int err = errno;
        if (is_directory(current)) break;
        if (err != ENOENT) return err;
        std::string up = parent_dir(current);
        if (up.empty() || up == current) return err;
        missing.push_back(std::move(current));
        current = std::move(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) continue;
        const int err = errno;
        if (!is_directory(*it)) return err; // a concurrent creator is fine, anything else is not
    }
    return 0;
}

std::string sqlite_file_name(const std::string &path) {
    // The connection accepts URI file names, so a relative path that happens to begin with
    // "file:" would be read as a URI (with its own path and query parameters) instead of the
    // directory that was just created; "./" keeps it a plain path.
    if (path.rfind("file:", 0) == 0) return "./" + path;
    return path;
}

} // namespace cache_detail
} // namespace zelqua
