// Read-only packs, opened immutable and checked as the cache is.
#include "builders/cache/store/packs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "builders/cache/store/blob_pieces.hpp"
#include "error/strcat.hpp"

namespace zelqua::cache_detail {
namespace {

/// How to make a pack, for the descriptions of files that are not one.
constexpr std::string_view kHowToMake =
    "a pack is a cache database in rollback mode: write one with `zelqua pack PACK --from "
    "CACHE_DIR`, or with `sqlite3 CACHE_DIR/cgbasis.db \"VACUUM INTO 'PACK'\"`";

ZelquaError pack_error(const std::string &path, std::string_view description) {
    return ZelquaError::cache_error(str_cat("Failed to open pack: ", path, ": ", description));
}

/// The URI of an immutable, read-only open of `path`. Characters with a meaning in a URI are
/// escaped, so a path never adds parameters of its own.
std::string immutable_uri(const std::string &path) {
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0xF];
        } else {
            uri += c;
        }
    }
    // "file:" followed by "//" would be read as an authority; the path stays a path.
    if (path.rfind("//", 0) == 0) uri.insert(5, "//");
    uri += "?immutable=1";
    return uri;
}

/// Opens and checks one pack.
Result<std::unique_ptr<Pack>> open_pack(const std::string &path) {
    // SQLite's own text for a file it cannot open says neither which nor why.
    if (::access(path.c_str(), R_OK) != 0)
        return fail(pack_error(path, std::system_category().message(errno)));
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(pack_error(path, str_cat("is a directory; ", kHowToMake)));
    auto pack = std::make_unique<Pack>();
    pack->path = path;
    int rc = sqlite3_open_v2(immutable_uri(path).c_str(), &pack->db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        if ((rc & 0xFF) == SQLITE_NOMEM) throw std::bad_alloc();
        return fail(
            pack_error(path, pack->db != nullptr ? sqlite3_errmsg(pack->db) : sqlite3_errstr(rc)));
    }
    // An immutable open ignores a -wal: a WAL-mode file would be served without its newest rows.
    const std::optional<int> mode = header_mode(file_handle(pack->db));
    if (mode == 2)
        return fail(pack_error(path, str_cat("the file is in WAL mode, whose newest rows an "
                                             "immutable open would miss; ",
                                             kHowToMake)));
    bool table = false;
    rc = sqlite3_exec(
        pack->db, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'cgbasis'",
        [](void *arg, int, char **, char **) {
            *static_cast<bool *>(arg) = true;
            return 0;
        },
        &table, nullptr);
    if (rc != SQLITE_OK) {
        if ((rc & 0xFF) == SQLITE_NOMEM) throw std::bad_alloc();
        return fail(pack_error(path, str_cat(sqlite3_errmsg(pack->db), "; ", kHowToMake)));
    }
    if (!table) return fail(pack_error(path, str_cat("no cgbasis table; ", kHowToMake)));
    return pack;
}

} // namespace

Pack::~Pack() { close_connection(db, statements); }

std::vector<std::string> pack_paths(const char *value) {
    std::vector<std::string> out;
    if (value == nullptr) return out;
    std::string_view rest(value);
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) out.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

Result<bool> follow_packs(PackSet &set, const char *value) {
    const std::string_view text = value != nullptr ? value : "";
    const bool complete = set.packs.size() == set.paths.size();
    if (set.seen && complete && text == set.listed) return false;
    std::vector<std::string> paths = pack_paths(value);
    std::vector<std::unique_ptr<Pack>> packs;
    packs.reserve(paths.size());
    for (const std::string &path : paths) {
        std::unique_ptr<Pack> kept;
        for (auto &open : set.packs)
            if (open != nullptr && open->path == path) kept = std::move(open);
        if (kept == nullptr) {
            auto opened = open_pack(path);
            if (!opened) {
                // Nothing is remembered about the failure: the next access tries again.
                set.packs.clear();
                set.seen = false;
                return fail(std::move(opened.error()));
            }
            kept = std::move(*opened);
        }
        packs.push_back(std::move(kept));
    }
    const bool changed = paths != set.paths; // none listed before the first call
    set.packs = std::move(packs);
    set.paths = std::move(paths);
    set.listed = std::string(text);
    set.seen = true;
    return changed;
}

Result<std::optional<NDArray>> read_from_packs(PackSet &set, std::span<const std::uint8_t> key) {
    for (const auto &pack : set.packs) {
        const std::string query = str_cat("Query failed: pack ", pack->path);
        const std::string decode = str_cat("Failed to deserialize array: pack ", pack->path);
        StatementUse use(*pack, Sql::Select);
        int rc = use.prepare();
        if (rc == SQLITE_OK) rc = bind_blob(use.get(), 1, key);
        if (rc == SQLITE_OK) rc = sqlite3_step(use.get());
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW)
            return fail(use.get() != nullptr ? use.failure(query, rc)
                                             : sqlite_failure(query, pack->db, rc));
        ZQ_ASSIGN_OR_RETURN(NDArray array, row_array(pack->db, use.get(), query, decode));
        return std::optional<NDArray>(std::move(array));
    }
    return std::optional<NDArray>();
}

} // namespace zelqua::cache_detail
