// Prints Clebsch-Gordan coefficients for an accuracy script.
//
//   cg_values             reads lines "j1 m1 j2 m2 j m" (doubled) from stdin and prints, per line,
//                         "<fixed-order value> <returned value> <road>", values as hex floats
//                         (C99 %a; inf and nan spelled so), road as its enumerator name.
//   cg_values --first-overflow LO HI
//                         for every even doubled sum j1 + j2 + j in [LO, HI] counts the valid
//                         arguments (j1, j2 >= 1, |m| <= j) whose fixed-order evaluation is not
//                         finite and so take the exact road; prints "sum count total".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "primitives/cg/cg.hpp"

using namespace zelqua;

namespace {

const char *road_name(CGRoad r) {
    switch (r) {
    case CGRoad::SelectionRule:
        return "SelectionRule";
    case CGRoad::Trivial:
        return "Trivial";
    case CGRoad::FixedOrder:
        return "FixedOrder";
    case CGRoad::Exact:
        return "Exact";
    case CGRoad::BeyondBudget:
        return "BeyondBudget";
    }
    return "?";
}

int values() {
    long long a[6];
    while (std::scanf("%lld %lld %lld %lld %lld %lld", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) ==
           6) {
        const auto c = [&](int i) { return static_cast<std::int32_t>(a[i]); };
        const double fixed = clebsch_gordan_fixed_order(c(0), c(1), c(2), c(3), c(4), c(5));
        const CGEvaluation e = evaluate_clebsch_gordan(c(0), c(1), c(2), c(3), c(4), c(5));
        std::printf("%a %a %s\n", fixed, e.value, road_name(e.road));
    }
    return 0;
}

// Scans every valid argument of each doubled sum. P is (2J + 1) times factorials whose
// arguments add up to 2J + 2J1 + 2J2 = sum, so P <= (sum + 1) * sum!, finite for sums up to
// 160: those are counted without evaluation, every argument of a larger sum is evaluated.
int first_overflow(int lo, int hi) {
    for (int s = lo; s <= hi; s += 2) {
        long long overflowing = 0, total = 0;
        for (int j1 = 1; j1 <= s; ++j1)
            for (int j2 = 1; j1 + j2 <= s; ++j2) {
                const int j = s - j1 - j2;
                if (j < (j1 > j2 ? j1 - j2 : j2 - j1) || j > j1 + j2) continue;
                for (int m1 = -j1; m1 <= j1; m1 += 2)
                    for (int m2 = -j2; m2 <= j2; m2 += 2) {
                        const int m = m1 + m2;
                        if (m < -j || m > j) continue;
                        ++total;
                        if (s <= 160) continue;
                        if (evaluate_clebsch_gordan(j1, m1, j2, m2, j, m).road == CGRoad::Exact)
                            ++overflowing;
                    }
            }
        std::printf("%d %lld %lld\n", s, overflowing, total);
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--first-overflow") == 0)
        return first_overflow(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 1) return values();
    std::fprintf(stderr, "usage: %s [--first-overflow LO HI]\n", argv[0]);
    return 2;
}
