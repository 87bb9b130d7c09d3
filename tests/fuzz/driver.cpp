// A small coverage-guided mutation fuzzer for targets with the libFuzzer entry point.
//
// Why not libFuzzer itself: the core needs std::expected, which libstdc++ 12 offers only to
// compilers with full C++20 concepts, and the installed clang (14) is not one of them. GCC can
// instrument code with -fsanitize-coverage=trace-pc, which current libFuzzer no longer accepts,
// so this driver receives those callbacks itself and keeps an AFL-style edge map.
//
// Besides AddressSanitizer/UBSan findings it reports, with the offending input saved:
//   - an input that runs longer than --timeout seconds (a hang),
//   - an input during which live heap memory grows beyond --alloc-ratio x its size + 1 MiB
//     (memory the input cannot back).
//
// Usage: driver [--seconds N] [--seed S] [--max-len N] [--timeout S] [--alloc-ratio R]
//               [--artifacts DIR] [--corpus DIR] [--save-corpus DIR] [--runs N]
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

// Runs a coverage-guided loop against the target's test entry point. Each input runs once with the
// edge map cleared, a timer armed and heap counting on, and its bucketed edge counts are merged
// into a map of everything seen so far. Inputs that set a new bucket bit join the corpus and, with
// --save-corpus, are written to disk. Later inputs are copied from the corpus, mutated one to six
// times and run again. Globals tie the instrumentation callback, allocator hooks and signal and
// death handlers to the running input, so main installs them before any seed runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

// Provided by the target: starting inputs and tokens worth inserting.
std::vector<std::vector<std::uint8_t>> fuzz_seeds();
std::vector<std::string> fuzz_dictionary();

extern "C" {
// Sanitizer runtime entry that calls the given hooks on every allocation and release; main
// registers on_malloc and on_free through it.
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void *));
// Returns the size the allocator recorded for a live block; on_free needs it because the free hook
// receives only the pointer.
std::size_t __sanitizer_get_allocated_size(const volatile void *p);
// Registers a function the sanitizer runtime calls before it ends the process on a report.
void __sanitizer_set_death_callback(void (*callback)(void));
}

namespace {

// 64 KiB of one-byte hit counters, indexed by a hash of the pair (previous block, current block).
constexpr std::size_t kMapSize = 1 << 16;
std::array<std::uint8_t, kMapSize> g_map;
// Shifted hash of the last block reached; run() resets it to 0 so every input starts from the same
// state.
std::uintptr_t g_prev = 0;

// Heap accounting while the target runs.
bool g_counting = false;
// g_live is the bytes allocated minus the bytes freed since counting began; g_peak is its highest
// value, compared against the per-input limit in run().
std::int64_t g_live = 0, g_peak = 0;

// The input being run, for the crash, hang and memory reports.
const std::vector<std::uint8_t> *g_current = nullptr;
// Directory for artifacts; save_input appends "/kind-hash" to it.
std::string g_artifacts = ".";

} // namespace

/// Called by GCC at every instrumented basic block of the target.
extern "C" void __sanitizer_cov_trace_pc() {
    // The callback's return address lies inside the instrumented block, so it identifies that
    // block.
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    // Scatters the address over the map; the multiply mixes the bits and % kMapSize keeps the
    // result below 65536.
    const std::uintptr_t cur = ((pc >> 4) ^ (pc << 8) ^ (pc >> 17)) * 0x9E3779B1u % kMapSize;
    // Xoring with the previous block makes the slot depend on the edge, not only the block; the
    // one-byte counters wrap at 256.
    ++g_map[(cur ^ g_prev) % kMapSize];
    // Shifting by one keeps A→B and B→A on different slots, and stops a block that loops to itself
    // from always landing on slot 0, as cur ^ cur would.
    g_prev = cur >> 1;
}

namespace {

// Counts requested bytes only while the target runs; g_peak keeps the highest running total, so an
// input is judged by what it held at once, not by what it allocated overall.
void on_malloc(const volatile void *, std::size_t size) {
    if (!g_counting) return;
    g_live += static_cast<std::int64_t>(size);
    g_peak = std::max(g_peak, g_live);
}
// Null frees are ignored; the size subtracted is the allocator's record for the block.
void on_free(const volatile void *p) {
    if (!g_counting || p == nullptr) return;
    g_live -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
}

// Names the file by kind and a 64-bit hash of the bytes, so one input always maps to one file
// name. The path is returned even when the file could not be opened, and "(no input)" means
// nothing was running.
std::string save_input(const char *kind) {
    if (g_current == nullptr) return "(no input)";
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : *g_current) h = (h ^ b) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "/%s-%016llx", kind, static_cast<unsigned long long>(h));
    const std::string path = g_artifacts + name;
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(g_current->data(), 1, g_current->size(), f);
        std::fclose(f);
    }
    return path;
}

// Installed as the sanitizer death callback, so a sanitizer report is followed by the path of the
// saved input.
void on_death() {
    std::fprintf(stderr, "driver: crashing input saved to %s\n", save_input("crash").c_str());
}

// SIGALRM handler armed by run(); it fires only when the target has not returned within the
// timeout.
void on_alarm(int) {
    // Only async-signal-safe calls would be strictly correct; the process ends right here.
    const std::string path = save_input("timeout");
    const char msg[] = "driver: input exceeded the time limit, saved as ";
    (void)!write(2, msg, sizeof msg - 1);
    (void)!write(2, path.data(), path.size());
    (void)!write(2, "\n", 1);
    // _exit ends the process at once with status 3, skipping destructors and atexit handlers.
    _exit(3);
}

/// Hit counts folded into AFL's buckets, one bit each.
std::uint8_t bucket(std::uint8_t n) {
    // Example: 5 hits fall in 4..7 and give 8, while 200 hits give 128. Each range is one bit, so
    // OR-ing buckets in run() records every range an edge has reached.
    if (n == 0) return 0;
    if (n == 1) return 1;
    if (n == 2) return 2;
    if (n == 3) return 4;
    if (n < 8) return 8;
    if (n < 16) return 16;
    if (n < 32) return 32;
    if (n < 128) return 64;
    return 128;
}

// Command-line settings; main fills them and Fuzzer keeps its own copy.
struct Options {
    double seconds = 60;
    std::uint64_t seed = 1;
    std::size_t max_len = 4096;
    // Seconds passed to alarm(); 0 disables the hang check, since alarm(0) cancels the timer.
    unsigned timeout = 5;
    // Heap bytes allowed per input byte, on top of the fixed 1 MiB allowance.
    double alloc_ratio = 256;
    std::uint64_t runs = 0; // 0: run for `seconds`
    std::string corpus_dir;
    std::string save_dir; // where inputs with new coverage are written, if set
};

// Holds the corpus and the union of all coverage seen. add_seed must put at least one input in the
// corpus before loop(), because pick() and splicing take values modulo corpus_.size().
class Fuzzer {
  public:
    explicit Fuzzer(const Options &o) : opt_(o), rng_(o.seed), dict_(fuzz_dictionary()) {}

    // Seeds are truncated to max_len, run once for their coverage, then kept whatever the result.
    void add_seed(std::vector<std::uint8_t> in) {
        if (in.size() > opt_.max_len) in.resize(opt_.max_len);
        run(in);
        corpus_.push_back(std::move(in)); // seeds stay even without new coverage
    }

    // Stops after `runs` executions when that is nonzero, otherwise after `seconds`. Seed runs
    // count toward `runs` because run() increments execs_. A pulse line prints at once and then
    // every 30 seconds.
    void loop() {
        const auto start = std::chrono::steady_clock::now();
        auto next_report = start;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const double elapsed = std::chrono::duration<double>(now - start).count();
            if (opt_.runs ? execs_ >= opt_.runs : elapsed >= opt_.seconds) break;
            if (now >= next_report) {
                report(elapsed, "pulse");
                next_report = now + std::chrono::seconds(30);
            }
            std::vector<std::uint8_t> in = corpus_[pick()];
            // Stacks 1 to 6 mutations on a copy, so the corpus entry itself is left unchanged.
            const int stack = 1 + static_cast<int>(rng_() % 6);
            for (int i = 0; i < stack; ++i) mutate(in);
            // Inserting mutations can grow the input past max_len; truncation happens before the
            // run, so oversized inputs never reach the target.
            if (in.size() > opt_.max_len) in.resize(opt_.max_len);
            // Only inputs that set a new bucket bit are written out and kept.
            if (run(in)) {
                save(in);
                corpus_.push_back(std::move(in));
            }
        }
        report(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
               "done");
    }

  private:
    Options opt_;
    std::mt19937_64 rng_;
    std::vector<std::string> dict_;
    std::vector<std::vector<std::uint8_t>> corpus_;
    // For each map slot, the bucket bits any input has reached so far; zero means the edge was
    // never hit.
    std::array<std::uint8_t, kMapSize> virgin_{};
    std::uint64_t execs_ = 0;
    // Number of slots with at least one bit in virgin_.
    std::size_t edges_ = 0;
    // Largest ratio of peak heap to input size among inputs of 64 bytes or more, shown in reports.
    double worst_ratio_ = 0;
    std::size_t worst_peak_ = 0;

    // Writes an input with new coverage to save_dir, named by its hash alone; does nothing when
    // --save-corpus is unset.
    void save(const std::vector<std::uint8_t> &in) const {
        if (opt_.save_dir.empty()) return;
        std::uint64_t h = 1469598103934665603ull; // named by content, so reruns never overwrite
        for (std::uint8_t b : in) h = (h ^ b) * 1099511628211ull;
        char name[32];
        std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(h));
        const std::string path = opt_.save_dir + name;
        if (FILE *f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(in.data(), 1, in.size(), f);
            std::fclose(f);
        }
    }

    // Once the corpus holds more than 16 inputs, half the time one of the 16 newest is chosen;
    // with 40 inputs that means index 24 to 39. Otherwise every index is equally likely.
    std::size_t pick() {
        // Favour recent finds, which tend to sit deeper in the code.
        const std::size_t n = corpus_.size();
        if (rng_() % 2 == 0 && n > 16) return n - 1 - rng_() % 16;
        return rng_() % n;
    }

    /// Runs one input; true when it reached new coverage.
    bool run(const std::vector<std::uint8_t> &in) {
        // Clearing the map and g_prev before each run makes the counts belong to this input alone.
        g_map.fill(0);
        g_prev = 0;
        g_current = &in;
        g_live = g_peak = 0;
        // The timer covers only the target call, so the driver's bookkeeping never counts toward a
        // hang.
        alarm(opt_.timeout);
        // Counting starts after the resets above and stops right after the call, which keeps the
        // driver's own allocations out of g_live.
        g_counting = true;
        LLVMFuzzerTestOneInput(in.data(), in.size());
        g_counting = false;
        alarm(0);
        ++execs_;

        // Example: with the default ratio 256, a 100-byte input may hold 25600 + 1048576 = 1074176
        // bytes at once before the run aborts.
        const double limit = opt_.alloc_ratio * static_cast<double>(in.size()) + (1 << 20);
        if (static_cast<double>(g_peak) > limit) {
            std::fprintf(stderr,
                         "driver: input of %zu bytes held %lld heap bytes at once; saved as %s\n",
                         in.size(), static_cast<long long>(g_peak), save_input("memory").c_str());
            // save_input runs while the fprintf arguments are evaluated, so the file is written
            // before the abort.
            std::abort();
        }
        // Short inputs are left out of the ratio, because a fixed overhead would dominate it for a
        // tiny input.
        if (in.size() >= 64) {
            const double ratio = static_cast<double>(g_peak) / static_cast<double>(in.size());
            if (ratio > worst_ratio_) worst_ratio_ = ratio;
        }
        worst_peak_ = std::max(worst_peak_, static_cast<std::size_t>(g_peak));
        // Cleared so a later report outside a run says no input.
        g_current = nullptr;

        bool fresh = false;
        for (std::size_t i = 0; i < kMapSize; ++i) {
            if (g_map[i] == 0) continue;
            const std::uint8_t b = bucket(g_map[i]);
            // New when the bucket has a bit this slot never had: with virgin_ at 0x03, 8 hits
            // (bucket 16) count as new, while 2 hits again do not.
            if (b & ~virgin_[i]) {
                // An edge counts once, when it gets its first bit.
                if (virgin_[i] == 0) ++edges_;
                virgin_[i] |= b;
                fresh = true;
            }
        }
        return fresh;
    }

    void report(double elapsed, const char *what) const {
        std::fprintf(stderr,
                     "#%llu %s t=%.0fs exec/s=%.0f corpus=%zu edges=%zu peak_heap=%zuB "
                     "worst_heap_per_input_byte=%.1f\n",
                     static_cast<unsigned long long>(execs_), what, elapsed,
                     elapsed > 0 ? static_cast<double>(execs_) / elapsed : 0.0, corpus_.size(),
                     edges_, worst_peak_, worst_ratio_);
    }

    // Random index into in; with end_ok it may equal in.size(), an insertion point after the last
    // byte. Returns 0 for an empty input.
    std::size_t pos(const std::vector<std::uint8_t> &in, bool end_ok = false) {
        const std::size_t n = in.size() + (end_ok ? 1 : 0);
        return n == 0 ? 0 : rng_() % n;
    }

    void mutate(std::vector<std::uint8_t> &in) {
        static constexpr std::uint8_t kInteresting[] = {0,   1,   0x7F, 0x80, 0xFF, '\n', ' ', '(',
                                                        ')', ',', '\'', '"',  '0',  '9',  '-', '{',
                                                        '}', ':', '[',  ']',  '#',  '\\'};
        static const char *const kNumbers[] = {"0",
                                               "1",
                                               "-1",
                                               "2",
                                               "255",
                                               "65535",
                                               "4294967296",
                                               "1152921504606846975",
                                               "1152921504606846976",
                                               "18446744073709551615",
                                               "18446744073709551616",
                                               "268435457",
                                               "0x10",
                                               "1e3",
                                               "1.5"};
        // Thirteen outcomes, cases 0 to 11 plus the default. The dictionary owns two of them, so
        // it is chosen twice as often as any other single kind.
        switch (rng_() % 13) {
        case 0: // flip a bit
            if (!in.empty()) in[pos(in)] ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
            break;
        case 1: // interesting byte
            if (!in.empty()) in[pos(in)] = kInteresting[rng_() % sizeof kInteresting];
            break;
        case 2: { // random bytes inserted
            // Inserts 1 to 8 random bytes at one point; each goes in at the same index, so they
            // end up in reverse order of drawing.
            const std::size_t at = pos(in, true), n = 1 + rng_() % 8;
            for (std::size_t i = 0; i < n; ++i)
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(at),
                          static_cast<std::uint8_t>(rng_()));
            break;
        }
        case 3: { // delete a chunk
            if (in.empty()) break;
            // The chunk length is capped by the bytes left after at, so the erase never runs past
            // the end.
            const std::size_t at = pos(in),
                              n = 1 + rng_() % std::min<std::size_t>(16, in.size() - at);
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + n));
            break;
        }
        case 4: { // duplicate a chunk
            if (in.empty()) break;
            const std::size_t at = pos(in),
                              n = 1 + rng_() % std::min<std::size_t>(32, in.size() - at);
            const std::vector<std::uint8_t> chunk(in.begin() + static_cast<std::ptrdiff_t>(at),
                                                  in.begin() + static_cast<std::ptrdiff_t>(at + n));
            const std::size_t to = pos(in, true);
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(to), chunk.begin(), chunk.end());
            break;
        }
        case 5:
        case 6: { // dictionary token, inserted or written over
            if (dict_.empty()) break;
            const std::string &t = dict_[rng_() % dict_.size()];
            const std::size_t at = pos(in, true);
            if (rng_() % 2) {
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
            } else {
                // Overwriting near the end lengthens the input so the whole token fits.
                if (in.size() < at + t.size()) in.resize(at + t.size());
                std::copy(t.begin(), t.end(), in.begin() + static_cast<std::ptrdiff_t>(at));
            }
            break;
        }
        case 7: { // replace a digit run by an interesting number
            if (in.empty()) break;
            // Scans forward from a random byte to the next run of digits. If there is none, at and
            // end both equal the size, and the number is appended instead.
            std::size_t at = pos(in);
            while (at < in.size() && !(in[at] >= '0' && in[at] <= '9')) ++at;
            std::size_t end = at;
            while (end < in.size() && in[end] >= '0' && in[end] <= '9') ++end;
            const std::string num = kNumbers[rng_() % std::size(kNumbers)];
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(end));
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), num.begin(), num.end());
            break;
        }
        case 8:
            fix_header_length(in);
            break;
        case 9: { // change the element bytes: cut or append a few
            // Cuts 1 to 9 bytes, never more than the input holds, or appends 1 to 16 copies of one
            // random byte.
            if (rng_() % 2 && !in.empty())
                in.resize(in.size() - 1 - rng_() % std::min<std::size_t>(in.size(), 9));
            else
                in.insert(in.end(), 1 + rng_() % 16, static_cast<std::uint8_t>(rng_()));
            break;
        }
        case 10: { // splice with another input
            // Keeps in up to a random cut and appends the tail of a random corpus entry from a
            // random offset; that entry may be the one this input was copied from.
            const auto &other = corpus_[rng_() % corpus_.size()];
            if (other.empty() || in.empty()) break;
            const std::size_t cut = pos(in), from = rng_() % other.size();
            in.resize(cut);
            in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            break;
        }
        case 11: { // drop or repeat the text between two delimiters (a dict entry, a tuple item)
            if (in.empty()) break;
            const auto delim = [](std::uint8_t c) {
                return c == ',' || c == '{' || c == '(' || c == '[';
            };
            // at is the first opening delimiter or comma from a random start, and end is the next
            // comma or closing mark after it; if no such mark follows, the input is left
            // unchanged.
            std::size_t at = pos(in);
            while (at < in.size() && !delim(in[at])) ++at;
            std::size_t end = at + 1;
            while (end < in.size() && in[end] != ',' && in[end] != '}' && in[end] != ')' &&
                   in[end] != ']')
                ++end;
            if (end >= in.size()) break;
            if (rng_() % 2) {
                // Drop: erases after the delimiter up to the stop, plus the stop if it is a comma.
                // With at on '(' in "(1,2)", end stops at the comma, and the input becomes "(2)".
                in.erase(in.begin() + static_cast<std::ptrdiff_t>(at + 1),
                         in.begin() + static_cast<std::ptrdiff_t>(end + (in[end] == ',' ? 1 : 0)));
            } else {
                // Repeat: copies from the delimiter up to the stop and inserts the copy before the
                // stop. With at on the comma in "(1,2)", ",2" is copied and the input becomes
                // "(1,2,2)".
                const std::vector<std::uint8_t> item(in.begin() + static_cast<std::ptrdiff_t>(at),
                                                     in.begin() + static_cast<std::ptrdiff_t>(end));
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(end), item.begin(), item.end());
            }
            break;
        }
        default: { // version byte
            // Writes 1, 2 or 3 into byte 6, the byte fix_header_length reads as the version;
            // inputs of 7 bytes or fewer are left alone.
            if (in.size() > 7) in[6] = static_cast<std::uint8_t>(1 + rng_() % 3);
            break;
        }
        }
    }

    /// Makes the length field agree with the first line feed, so edits inside the header
    /// reach the parser instead of stopping at the framing.
    void fix_header_length(std::vector<std::uint8_t> &in) {
        // A byte 6 of 1 selects a 2-byte length at offsets 8-9 with the header starting at 10; any
        // other value selects 4 bytes at 8-11 with the header at 12.
        if (in.size() < 12) return;
        const bool wide = in[6] != 1;
        const std::size_t start = wide ? 12 : 10;
        const auto nl = std::find(in.begin() + static_cast<std::ptrdiff_t>(start), in.end(), '\n');
        if (nl == in.end()) return;
        // h counts from the header start through the line feed. Example: version 1 with the first
        // line feed at index 69 gives h = 69 + 1 - 10 = 60, stored little-endian as 60, 0.
        const std::size_t h = static_cast<std::size_t>(nl - in.begin()) + 1 - start;
        for (std::size_t i = 0; i < (wide ? 4u : 2u); ++i)
            in[8 + i] = static_cast<std::uint8_t>((h >> (8 * i)) & 0xFF);
    }
};

} // namespace

// Options come in flag/value pairs. A trailing flag without a value is ignored, and an unknown
// flag exits with status 2.
int main(int argc, char **argv) {
    Options opt;
    std::string artifacts = ".";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--seconds")
            opt.seconds = std::stod(v);
        else if (k == "--seed")
            opt.seed = std::stoull(v);
        else if (k == "--max-len")
            opt.max_len = std::stoul(v);
        else if (k == "--timeout")
            opt.timeout = static_cast<unsigned>(std::stoul(v));
        else if (k == "--alloc-ratio")
            opt.alloc_ratio = std::stod(v);
        else if (k == "--artifacts")
            artifacts = v;
        else if (k == "--corpus")
            opt.corpus_dir = v;
        else if (k == "--save-corpus")
            opt.save_dir = v;
        else if (k == "--runs")
            opt.runs = std::stoull(v);
        else {
            std::fprintf(stderr, "driver: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // Hooks and handlers go in before the Fuzzer is built, so seed runs are already timed, counted
    // and saved on a sanitizer report.
    g_artifacts = artifacts;
    __sanitizer_set_death_callback(on_death);
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    std::signal(SIGALRM, on_alarm);

    std::fprintf(stderr, "driver: seed=%llu max_len=%zu timeout=%us alloc_ratio=%.0f\n",
                 static_cast<unsigned long long>(opt.seed), opt.max_len, opt.timeout,
                 opt.alloc_ratio);
    Fuzzer fuzzer(opt);
    // Target seeds run first, then each file in --corpus in directory order; a path that is not a
    // directory is skipped.
    for (auto &s : fuzz_seeds()) fuzzer.add_seed(std::move(s));
    if (!opt.corpus_dir.empty() && std::filesystem::is_directory(opt.corpus_dir)) {
        for (const auto &entry : std::filesystem::directory_iterator(opt.corpus_dir)) {
            std::ifstream f(entry.path(), std::ios::binary);
            fuzzer.add_seed(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {}));
        }
    }
    fuzzer.loop();
    return 0;
}
