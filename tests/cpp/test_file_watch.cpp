// The watch that vouches for the cache file between full looks: what it reports after each kind
// of change, with a plain buffer standing for SQLite's WAL index.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "builders/cache/freshness/freshness.hpp"

using zelqua::cache_detail::FileWatch;
namespace fs = std::filesystem;

namespace {

// Truncates by default, so each call without append leaves exactly the given text; the tests
// append instead when they need the file's content to grow rather than be replaced.
void write_file(const fs::path &path, const std::string &text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
}

/// A cache file two directories down, and an index header of two 48-byte copies.
struct Scene {
    // Each Scene gets its own root under the temp directory, keyed by process id and a per-process
    // counter, so the loop in the first test never reuses a tree a previous Scene left behind.
    fs::path root, file;
    // Twenty-four 32-bit words are 96 bytes: words 0 to 11 are the first 48-byte copy and 12 to 23
    // the second, so word i and word i + 12 are the same field in the two copies.
    std::array<std::uint32_t, 24> index{};
    FileWatch watch;

    // The file sits two directories down so that both its own directory and one above it can be
    // renamed away by the changes in the table.
    Scene() {
        static std::atomic<int> count{0};
        root = fs::temp_directory_path() /
               ("zelqua-watch-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        fs::create_directories(root / "outer" / "cache");
        file = root / "outer" / "cache" / "cgbasis.db";
        write_file(file, "database");
        // Fills both copies identically, since i % 12 repeats every copy: index[4] is 7 + 4 = 11
        // and index[16] is 7 + 16 % 12 = 11, so an unchanged index has matching copies.
        for (std::size_t i = 0; i < index.size(); ++i)
            index[i] = static_cast<std::uint32_t>(7 + i % 12);
        index[0] = index[12] = zelqua::cache_detail::kWalIndexVersion;
    }
    // The watch is closed before the tree is removed.
    ~Scene() {
        watch.close();
        fs::remove_all(root);
    }
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;

    // Hands the buffer over as volatile bytes, the form in which the watch reads the index.
    const volatile unsigned char *wal_index() const {
        return reinterpret_cast<const volatile unsigned char *>(index.data());
    }
    // A look alone vouches for nothing (see the second test); only the arm that follows it gives
    // the watch a version to report.
    void look_and_arm(std::int64_t version) {
        watch.look(file.string(), wal_index());
        watch.arm(version);
    }
};

// seen is whether the change must make the watch stop vouching, i.e. unchanged() turn to nullopt.
struct Change {
    const char *what;
    std::function<void(Scene &)> make;
    bool seen;
};

const Change kChanges[] = {
    {"nothing", [](Scene &) {}, false},
    {"a commit (both header copies)", [](Scene &s) { s.index[4] += 1, s.index[16] += 1; }, true},
    {"a commit under way (the copies differ)", [](Scene &s) { s.index[16] += 1; }, true},
    {"the file written", [](Scene &s) { write_file(s.file, "more", true); }, true},
    {"the file truncated", [](Scene &s) { fs::resize_file(s.file, 0); }, true},
    {"its -wal and -shm made, written and removed",
     [](Scene &s) {
         const fs::path wal = s.file.string() + "-wal", shm = s.file.string() + "-shm";
         write_file(wal, "frames");
         write_file(shm, "index");
         write_file(wal, "more frames", true);
         fs::remove(wal);
     },
     false},
    {"another file renamed in its directory",
     [](Scene &s) {
         write_file(s.file.parent_path() / "a", "x");
         fs::rename(s.file.parent_path() / "a", s.file.parent_path() / "b");
     },
     false},
    {"a file renamed over it",
     [](Scene &s) {
         write_file(s.file.parent_path() / "new.db", "other database");
         fs::rename(s.file.parent_path() / "new.db", s.file);
     },
     true},
    {"the file deleted", [](Scene &s) { fs::remove(s.file); }, true},
    // An index of a format this watch does not know is never vouched for: full looks only.
    {"an index of another version",
     [](Scene &s) { s.index[0] = s.index[12] = zelqua::cache_detail::kWalIndexVersion + 1; }, true},
    {"its directory renamed",
     [](Scene &s) { fs::rename(s.file.parent_path(), s.root / "outer" / "old"); }, true},
    {"a directory above renamed", [](Scene &s) { fs::rename(s.root / "outer", s.root / "old"); },
     true},
};

// A fresh Scene per change keeps changes from piling up; an unseen change is queried twice to show
// that asking does not use up the vouch.
TEST(FileWatch, VouchesForTheVersionUntilTheFileOrItsIndexChanges) {
    for (const Change &change : kChanges) {
        SCOPED_TRACE(change.what);
        Scene scene;
        EXPECT_EQ(scene.watch.unchanged(), std::nullopt) << "vouched before it was armed";
        scene.look_and_arm(41);
        ASSERT_EQ(scene.watch.unchanged(), 41) << "inotify unavailable?";
        change.make(scene);
        if (change.seen) {
            EXPECT_EQ(scene.watch.unchanged(), std::nullopt);
        } else {
            EXPECT_EQ(scene.watch.unchanged(), 41);
            EXPECT_EQ(scene.watch.unchanged(), 41);
        }
    }
}

// Once a change is seen, vouching resumes only through a new look followed by a new arm, here with
// a new version.
TEST(FileWatch, AFreshLookAfterAChangeVouchesAgain) {
    Scene scene;
    scene.look_and_arm(1);
    write_file(scene.file, "more", true);
    EXPECT_EQ(scene.watch.unchanged(), std::nullopt);
    scene.look_and_arm(2);
    EXPECT_EQ(scene.watch.unchanged(), 2);
    // A look whose data version never came (contention) vouches for nothing.
    scene.watch.look(scene.file.string(), scene.wal_index());
    // Disarming right after the look stands for a look with no data version, and the watch then
    // reports nothing.
    scene.watch.disarm();
    EXPECT_EQ(scene.watch.unchanged(), std::nullopt);
}

} // namespace
