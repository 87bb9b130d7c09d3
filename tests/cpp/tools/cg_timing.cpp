// Wall-clock timings of the CG numerics, for benchmark scripts (no assertions).
//
//   cg_timing one j1 m1 j2 m2 j m [reps]   one coefficient without CG_CACHE, mean over reps
//   cg_timing cg3 j1 j2 j3                 build_cg3 with an empty CG_CACHE, then again warm
//   cg_timing tree s1 ... sn               every fusion tree of the spins, one pass
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "builders/atomic/atomic.hpp"
#include "builders/builders/builders.hpp"
#include "builders/om_basis/om_basis.hpp"
#include "primitives/cg/cg.hpp"

using namespace zelqua;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::int32_t arg(char **argv, int i) { return static_cast<std::int32_t>(std::atol(argv[i])); }

} // namespace

int main(int argc, char **argv) {
    if (argc >= 8 && std::strcmp(argv[1], "one") == 0) {
        const int reps = argc >= 9 ? std::atoi(argv[8]) : 1;
        CGEvaluation e{};
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r)
            e = evaluate_clebsch_gordan(arg(argv, 2), arg(argv, 3), arg(argv, 4), arg(argv, 5),
                                        arg(argv, 6), arg(argv, 7));
        std::printf("value %.17g road %d  %.3g s per call\n", e.value, static_cast<int>(e.road),
                    seconds_since(t0) / reps);
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "cg3") == 0) {
        const Spin a = Spin::unchecked(arg(argv, 2)), b = Spin::unchecked(arg(argv, 3)),
                   c = Spin::unchecked(arg(argv, 4));
        for (const char *label : {"cold", "warm"}) {
            const auto t0 = std::chrono::steady_clock::now();
            const NDArray t = build_cg3(a, b, c);
            std::printf("build_cg3 %s: %.3g s (%zu elements, %zu coefficients cached)\n", label,
                        seconds_since(t0), t.size(), cg_cache_size());
        }
        return 0;
    }
    if (argc >= 6 && std::strcmp(argv[1], "tree") == 0) {
        std::vector<Edge> edges;
        std::vector<Spin> spins;
        for (int i = 2; i < argc; ++i) {
            spins.push_back(Spin::unchecked(arg(argv, i)));
            edges.push_back(Edge::incoming(spins.back()));
        }
        const auto configs = enumerate_alpha(spins);
        const auto t0 = std::chrono::steady_clock::now();
        std::size_t elements = 0;
        for (const auto &config : configs)
            elements += build_fusion_tree_recursive(edges, config)->size();
        std::printf("%zu fusion trees, %zu elements: %.3g s\n", configs.size(), elements,
                    seconds_since(t0));
        return 0;
    }
    std::fprintf(stderr, "usage: %s one j1 m1 j2 m2 j m [reps] | cg3 j1 j2 j3 | tree s1 ... sn\n",
                 argv[0]);
    return 2;
}
