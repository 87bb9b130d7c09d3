// Wall-clock timings of the Wigner symbols, for profiling (no assertions).
//
//   wigner_timing [count] [memo]   distinct admissible 6j (doubled spins <= 60), 9j (<= 16) and
//                                  3j (<= 60), each evaluated once; memo: keep the memo table
//                                  (default: cap 0, pure evaluation). WIGNER_EXACT=1 turns the
//                                  fast path off, WIGNER_REPS=n repeats each list n times,
//                                  WIGNER_KIND=6j (or 9j, 3j) times that kind alone.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "primitives/wigner/wigner.hpp"

using namespace zelqua;

namespace {

using Args = std::vector<std::int32_t>;

bool triad(int a, int b, int c) {
    // The doubled spins couple when their sum is even and c lies between |a - b| and a + b.
    return (a + b + c) % 2 == 0 && c <= a + b && c >= std::abs(a - b);
}

int pick(std::mt19937 &rng, int lo, int hi, int step) {
    // Picks one of lo, lo + step, ..., hi. For pick(rng, 2, 8, 2) there are (8 - 2) / 2 + 1 = 4
    // choices: 2, 4, 6, 8. hi must not be below lo.
    return lo + step * static_cast<int>(rng() % static_cast<unsigned>((hi - lo) / step + 1));
}

// Coupling c, f and d the way the tests do makes three triads hold. The draw repeats until the
// derived spins stay within top and (d, e, c) couples.
Args sixj(std::mt19937 &rng, int top) {
    for (;;) {
        const int a = pick(rng, 0, top, 1), b = pick(rng, 0, top, 1), e = pick(rng, 0, top, 1);
        const int c = pick(rng, std::abs(a - b), a + b, 2),
                  f = pick(rng, std::abs(a - e), a + e, 2);
        const int d = pick(rng, std::abs(b - f), b + f, 2);
        if (c <= top && f <= top && d <= top && triad(d, e, c)) return {a, b, c, d, e, f};
    }
}

// Five triads hold by construction. A draw is kept only when the derived spins stay within top and
// (j7, j8, j9) couples, so every returned 9j is admissible.
Args ninej(std::mt19937 &rng, int top) {
    for (;;) {
        const int j1 = pick(rng, 0, top, 1), j2 = pick(rng, 0, top, 1), j4 = pick(rng, 0, top, 1),
                  j5 = pick(rng, 0, top, 1);
        const int j3 = pick(rng, std::abs(j1 - j2), j1 + j2, 2),
                  j6 = pick(rng, std::abs(j4 - j5), j4 + j5, 2);
        const int j7 = pick(rng, std::abs(j1 - j4), j1 + j4, 2),
                  j8 = pick(rng, std::abs(j2 - j5), j2 + j5, 2);
        const int j9 = pick(rng, std::abs(j3 - j6), j3 + j6, 2);
        if (std::max({j3, j6, j7, j8, j9}) <= top && triad(j7, j8, j9))
            return {j1, j2, j3, j4, j5, j6, j7, j8, j9};
    }
}

Args threej(std::mt19937 &rng, int top) {
    for (;;) {
        const int j1 = pick(rng, 0, top, 1), j2 = pick(rng, 0, top, 1);
        const int j3 = pick(rng, std::abs(j1 - j2), j1 + j2, 2);
        const int m1 = pick(rng, -j1, j1, 2), m2 = pick(rng, -j2, j2, 2);
        // m3 = -m1 - m2 is retried until it fits within j3.
        if (j3 <= top && std::abs(m1 + m2) <= j3) return {j1, j2, j3, m1, m2, -m1 - m2};
    }
}

template <class Gen, class Eval>
void time_kind(const char *name, std::size_t count, Gen gen, Eval eval) {
    const char *only = std::getenv("WIGNER_KIND"); // "6j", "9j" or "3j": that kind alone
    // Only the first two characters of name are compared, so "6j" selects "6j <= 60".
    if (only != nullptr && std::strncmp(name, only, 2) != 0) return;
    // The fixed seed gives the same argument lists on every run, so timings and checksums compare
    // across runs.
    std::mt19937 rng(5);
    std::set<Args> seen;
    std::vector<Args> args;
    // The set rejects repeated argument lists, so each timed symbol is distinct.
    while (args.size() < count) {
        Args a = gen(rng);
        if (seen.insert(a).second) args.push_back(std::move(a));
    }
    double sink = 0;
    const int reps = std::getenv("WIGNER_REPS") ? std::atoi(std::getenv("WIGNER_REPS")) : 1;
    // Generation happens before the clock starts, so only evaluation is timed.
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r)
        for (const Args &a : args) sink += eval(a);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: %.3f us per symbol (%zu distinct, checksum %.17g)\n", name,
                s / static_cast<double>(count) / reps * 1e6, count, sink);
}

} // namespace

int main(int argc, char **argv) {
    // With no count argument, 100000 symbols are timed; the 9j list gets half the count.
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const bool memo = argc > 2 && std::strcmp(argv[2], "memo") == 0;
    if (!memo) set_wigner_memo_cap(0);
    // Only the presence of WIGNER_EXACT matters, not its value.
    if (std::getenv("WIGNER_EXACT") != nullptr) set_wigner_fast_path(false);
    time_kind(
        "6j <= 60", count, [](std::mt19937 &r) { return sixj(r, 60); },
        [](const Args &a) { return wigner_6j(a[0], a[1], a[2], a[3], a[4], a[5]).value; });
    time_kind(
        "9j <= 16", count / 2, [](std::mt19937 &r) { return ninej(r, 16); },
        [](const Args &a) {
            const std::int32_t j[9] = {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
            return wigner_9j(j).value;
        });
    time_kind(
        "3j <= 60", count, [](std::mt19937 &r) { return threej(r, 60); },
        [](const Args &a) { return wigner_3j(a[0], a[1], a[2], a[3], a[4], a[5]).value; });
    return 0;
}
