// Clebsch-Gordan coefficients: the fixed-order Racah evaluation whose bits stored bases depend
// on, an exact evaluation for the arguments where that order overflows, and CG_CACHE.
//
// Which road an argument takes (doubled units, after the selection rules):
//   * j1 = 0 or j2 = 0: the trivial values 1.0 / 0.0.
//   * j1 + j2 + j <= 338 (so every factorial is at most 170!) and the fixed-order evaluation
//     gives a finite t, P and value: that value, bit for bit. Within this bound t and every
//     denominator of the sum are finite by construction; only P can overflow, from doubled
//     sums of 198 upwards (first with a stretched magnetic number, as in (1, 1, 98, 98, 99,
//     99); (62, 0, 62, 0, 124, 0) is a case with all m = 0). Values a rounding step beyond
//     +-1 (1.0000000000000002 for (2, -2, 8, -8, 10, -10)) are that order's own and are kept.
//     Above the bound the order is never used: there it yields inf, NaN or a spurious 0.0.
//   * everything else: the exact road. Magnetic numbers out of range or of the wrong parity
//     give 0.0 (there is no such state). Otherwise the alternating Racah sum is evaluated in
//     exact integer arithmetic (Horner form relative to its first term) and the factorial
//     prefactor as a double-double logarithm, so the result is within one ulp of the true
//     value, deterministically (IEEE basic operations in a fixed order and exact scalings by
//     powers of two only; no library logarithm or exponential).
//   * a sum of more than kMaxExactTerms terms needs every doubled spin above 8192, far beyond
//     any array the system can hold; its cost would be unbounded, so it is reported as 0.0.
#include "primitives/cg/cg.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "error/cancel.hpp"
#include "error/process_state.hpp"
#include "primitives/memo/bounded_memo.hpp"

namespace zelqua {
namespace {

using i64 = std::int64_t;
using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

// ---------------------------------------------------------------------------------------------
// Fixed-order evaluation

constexpr int kMaxFiniteFactorial = 170;
constexpr i64 kFixedOrderMaxDoubledSum = 2 * (kMaxFiniteFactorial - 1);

// The ascending products 1 * 2 * ... * n, formed once with the same operations a loop would
// perform at run time (constant folding rounds exactly like the hardware).
constexpr std::array<double, kMaxFiniteFactorial + 1> kFactorials = [] {
    std::array<double, kMaxFiniteFactorial + 1> f{};
    double p = 1.0;
    f[0] = 1.0;
    for (int n = 1; n <= kMaxFiniteFactorial; ++n) {
        p = p * static_cast<double>(n);
        f[static_cast<std::size_t>(n)] = p;
    }
    return f;
}();

// Beyond 170 the ascending product overflows to +inf and stays there.
double fact(i64 n) {
    if (n < 0) return 0.0;
    if (n > kMaxFiniteFactorial) return std::numeric_limits<double>::infinity();
    return kFactorials[static_cast<std::size_t>(n)];
}

// Truncation toward zero, saturating, NaN -> 0.
std::int32_t to_i32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

constexpr std::array<double, 2> kSign = {-1.0, 1.0}; // indexed by "k is even"

struct FixedOrder {
    double value;
    bool finite; // t, P and the value all finite
};

// General case (j1, j2 != 0) in the fixed operation order; the selection rules have passed.
FixedOrder fixed_order(std::int32_t j1, std::int32_t m1, std::int32_t j2, std::int32_t m2,
                       std::int32_t j, std::int32_t m) {
    const double J1 = static_cast<double>(j1) * 0.5, M1 = static_cast<double>(m1) * 0.5;
    const double J2 = static_cast<double>(j2) * 0.5, M2 = static_cast<double>(m2) * 0.5;
    const double J = static_cast<double>(j) * 0.5, M = static_cast<double>(m) * 0.5;

    const std::int32_t d = to_i32(J1 + J2 - J);
    const double t = fact(d) * fact(to_i32(J1 - J2 + J)) * fact(to_i32(-J1 + J2 + J)) /
                     fact(to_i32(J1 + J2 + J + 1.0));
    if (t == 0.0) return {0.0, true};

    const double P = ((J + J) + 1.0) * fact(to_i32(J + M)) * fact(to_i32(J - M)) *
                     fact(to_i32(J1 - M1)) * fact(to_i32(J1 + M1)) * fact(to_i32(J2 - M2)) *
                     fact(to_i32(J2 + M2));
    const double prefactor = std::sqrt(t) * std::sqrt(P);

    const std::int32_t a = to_i32(J1 - M1);
    const std::int32_t b = to_i32(J2 + M2);
    const std::int32_t kmax = std::min(std::min(d, a), b);
    const std::int32_t kmin = std::max(std::max(to_i32(J1 - J + M2), to_i32(J2 - J - M1)), 0);
    const std::int32_t o1 = to_i32(M1 + (J - J2));
    const std::int32_t o2 = to_i32((J - J1) - M2);

    double S = 0.0;
    for (i64 k = kmin; k <= kmax; ++k) {
        const double den =
            fact(k) * fact(d - k) * fact(a - k) * fact(b - k) * fact(k + o1) * fact(k + o2);
        S = S + kSign[k % 2 == 0] / den;
    }
    const double value = prefactor * S;
    return {value, std::isfinite(t) && std::isfinite(P) && std::isfinite(value)};
}

// ---------------------------------------------------------------------------------------------
// Double-double arithmetic (about 106 significant bits) from IEEE basic operations only; the
// build forbids contraction into fused multiply-adds, on which these error terms rely.

struct DD {
    double hi, lo;
};

DD two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}
DD quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}
DD split(double a) {
    const double t = 134217729.0 * a; // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}
DD two_prod(double a, double b) {
    const double p = a * b;
    const DD x = split(a), y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}
DD operator+(DD a, DD b) {
    DD s = two_sum(a.hi, b.hi);
    const DD t = two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = quick_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return quick_two_sum(s.hi, s.lo);
}
DD operator-(DD a) { return {-a.hi, -a.lo}; }
DD operator-(DD a, DD b) { return a + (-b); }
DD operator*(DD a, DD b) {
    DD p = two_prod(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quick_two_sum(p.hi, p.lo);
}
DD operator*(DD a, double b) {
    DD p = two_prod(a.hi, b);
    p.lo += a.lo * b;
    return quick_two_sum(p.hi, p.lo);
}
DD operator/(DD a, DD b) {
    const double q1 = a.hi / b.hi;
    DD r = a - b * q1;
    const double q2 = r.hi / b.hi;
    r = r - b * q2;
    const double q3 = r.hi / b.hi;
    return quick_two_sum(q1, q2) + DD{q3, 0.0};
}
DD scale2(DD a, int e) { return {std::ldexp(a.hi, e), std::ldexp(a.lo, e)}; }
DD dd(double x) { return {x, 0.0}; }
// Exact for every 64-bit integer.
DD dd_from_u64(u64 x) {
    return two_sum(static_cast<double>(x >> 32) * 4294967296.0,
                   static_cast<double>(x & 0xffffffffu));
}

constexpr DD kLn2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
constexpr DD kHalfLn2Pi = {0x1.d67f1c864beb5p-1, -0x1.65b5a1b7ff5dfp-55};

constexpr int kAtanhTerms = 22;    // |s| <= 0.1716 after reduction: 0.0295^22 < 2^-110
constexpr int kSmallLnFact = 64;   // below: logarithm of the exact-ish product
constexpr int kStirlingTerms = 10; // x >= 65: the 11th term is below 1e-37
constexpr int kExpTaylorTerms = 9; // |u| <= 3.5e-4: u^10 / 10! is below 1e-40
constexpr int kExpSquarings = 10;

// 1 / (2k + 1), derived once on first use of the exact road.
const std::array<DD, kAtanhTerms> &inv_odd_table() {
    static const std::array<DD, kAtanhTerms> t = [] {
        std::array<DD, kAtanhTerms> out{};
        for (std::size_t k = 0; k < out.size(); ++k)
            out[k] = dd(1.0) / dd(2.0 * static_cast<double>(k) + 1.0);
        return out;
    }();
    return t;
}

DD dd_ln(DD x) {
    // x = y * 2^e with y in [1/sqrt 2, sqrt 2); ln y = 2 atanh((y - 1) / (y + 1)).
    int e = 0;
    (void)std::frexp(x.hi, &e);
    DD y = scale2(x, -e);
    if (y.hi < 0.70710678118654752) {
        y = scale2(y, 1);
        --e;
    }
    const DD s = (y - dd(1.0)) / (y + dd(1.0));
    const DD s2 = s * s;
    const auto &inv_odd = inv_odd_table();
    DD acc = inv_odd[kAtanhTerms - 1];
    for (int k = kAtanhTerms - 2; k >= 0; --k)
        acc = acc * s2 + inv_odd[static_cast<std::size_t>(k)];
    return kLn2 * static_cast<double>(e) + (s * acc) * 2.0;
}

// e^r for |r| <= 0.35 or so: Taylor series of e^u - 1 at u = r / 2^10, then ten squarings of
// 1 + (e^u - 1) carried as u' = u (2 + u) to keep the small part accurate.
DD dd_exp_reduced(DD r) {
    const DD u = scale2(r, -kExpSquarings);
    DD acc = dd(1.0);
    for (int k = kExpTaylorTerms; k >= 2; --k)
        acc = dd(1.0) + (acc * u) / dd(static_cast<double>(k));
    DD em1 = u * acc;
    for (int i = 0; i < kExpSquarings; ++i) em1 = em1 * (em1 + dd(2.0));
    return em1 + dd(1.0);
}

// ln(n!) for small n and the Stirling coefficients B_2k / (2k (2k - 1)), derived once.
struct LnFactTables {
    std::array<DD, kSmallLnFact> small{};
    std::array<DD, kStirlingTerms> stirling{};
};

const LnFactTables &ln_fact_tables() {
    static const LnFactTables t = [] {
        LnFactTables out;
        constexpr std::array<std::pair<double, double>, kStirlingTerms> bernoulli = {{
            {1.0, 12.0},
            {-1.0, 360.0},
            {1.0, 1260.0},
            {-1.0, 1680.0},
            {1.0, 1188.0},
            {-691.0, 360360.0},
            {1.0, 156.0},
            {-3617.0, 122400.0},
            {43867.0, 244188.0},
            {-174611.0, 125400.0},
        }};
        for (std::size_t k = 0; k < bernoulli.size(); ++k)
            out.stirling[k] = dd(bernoulli[k].first) / dd(bernoulli[k].second);
        // The product in double-double is exact up to 27! and within ~2^-105 beyond.
        DD p = dd(1.0);
        out.small[0] = out.small[1] = dd(0.0);
        for (std::size_t n = 2; n < out.small.size(); ++n) {
            p = p * static_cast<double>(n);
            out.small[n] = dd_ln(p);
        }
        return out;
    }();
    return t;
}

DD ln_factorial(i64 n) {
    const LnFactTables &t = ln_fact_tables();
    if (n < kSmallLnFact) return t.small[static_cast<std::size_t>(n)];
    // Stirling series of ln Gamma(x) at x = n + 1 (exact in a double for every n here).
    const double x = static_cast<double>(n + 1);
    DD r = dd_ln(dd(x)) * (x - 0.5) - dd(x) + kHalfLn2Pi;
    const DD y = dd(1.0) / dd(x);
    const DD y2 = y * y;
    const auto &c = t.stirling;
    DD acc = c[kStirlingTerms - 1];
    for (int k = kStirlingTerms - 2; k >= 0; --k) acc = acc * y2 + c[static_cast<std::size_t>(k)];
    return r + acc * y;
}

// ---------------------------------------------------------------------------------------------
// Non-negative big integers, just enough for the exact Racah sum.

class BigNat {
  public:
    explicit BigNat(u64 v) {
        if (v != 0) limbs_.push_back(v);
    }
    bool is_zero() const noexcept { return limbs_.empty(); }
    std::size_t limb_count() const noexcept { return limbs_.size(); }

    void mul(u64 f) {
        if (f == 0) {
            limbs_.clear();
            return;
        }
        u64 carry = 0;
        for (u64 &limb : limbs_) {
            const u128 p = static_cast<u128>(limb) * f + carry;
            limb = static_cast<u64>(p);
            carry = static_cast<u64>(p >> 64);
        }
        if (carry != 0) limbs_.push_back(carry);
    }

    // Multiplies by f1 * f2 * f3 (each below 2^32), in as few passes as 64 bits allow.
    void mul3(u64 f1, u64 f2, u64 f3) {
        u64 f12 = f1 * f2;
        u64 f123 = 0;
        if (__builtin_mul_overflow(f12, f3, &f123)) {
            mul(f12);
            mul(f3);
        } else {
            mul(f123);
        }
    }

    static int compare(const BigNat &a, const BigNat &b) {
        if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
        for (std::size_t i = a.limbs_.size(); i-- > 0;)
            if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
        return 0;
    }

    void add(const BigNat &o) {
        if (limbs_.size() < o.limbs_.size()) limbs_.resize(o.limbs_.size(), 0);
        u64 carry = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const u128 s =
                static_cast<u128>(limbs_[i]) + (i < o.limbs_.size() ? o.limbs_[i] : 0) + carry;
            limbs_[i] = static_cast<u64>(s);
            carry = static_cast<u64>(s >> 64);
        }
        if (carry != 0) limbs_.push_back(carry);
    }

    // *this -= o, requires *this >= o.
    void sub(const BigNat &o) {
        u64 borrow = 0;
        for (std::size_t i = 0; i < limbs_.size(); ++i) {
            const u64 x = limbs_[i];
            const u64 y = i < o.limbs_.size() ? o.limbs_[i] : 0;
            const u64 d1 = x - y;
            const u64 b1 = x < y ? 1 : 0;
            const u64 d2 = d1 - borrow;
            const u64 b2 = d1 < borrow ? 1 : 0;
            limbs_[i] = d2;
            borrow = b1 | b2;
        }
        while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    }

    // value = mantissa * 2^exponent with mantissa in [1, 2), from the top 128 bits (truncated,
    // relative error below 2^-127). Requires a non-zero value.
    std::pair<DD, i64> scaled() const {
        const i64 bitlen =
            static_cast<i64>(64 * (limbs_.size() - 1)) + (64 - std::countl_zero(limbs_.back()));
        const DD hi = dd_from_u64(window(bitlen - 64));
        const DD lo = dd_from_u64(window(bitlen - 128));
        return {scale2(scale2(hi, 64) + lo, -127), bitlen - 1};
    }

  private:
    u64 limb(i64 i) const {
        return i >= 0 && static_cast<std::size_t>(i) < limbs_.size()
                   ? limbs_[static_cast<std::size_t>(i)]
                   : 0;
    }
    // Bits p .. p + 63 (bits below 0 read as zeros).
    u64 window(i64 p) const {
        if (p <= -64) return 0;
        if (p < 0) return limb(0) << static_cast<unsigned>(-p);
        const i64 li = p / 64;
        const unsigned sh = static_cast<unsigned>(p % 64);
        const u64 low = limb(li) >> sh;
        return sh == 0 ? low : low | (limb(li + 1) << (64 - sh));
    }

    std::vector<u64> limbs_; // little-endian, no leading zero limb
};

// ---------------------------------------------------------------------------------------------
// Exact road

// More terms would need every doubled spin above 8192 (an array of over 5e11 elements); the
// exact sum costs about terms^2 limb operations, so this bounds one call to well under a second.
constexpr i64 kMaxExactTerms = 4096;

CGEvaluation exact_road(i64 j1, i64 m1, i64 j2, i64 m2, i64 j, i64 m) {
    if (((j1 - m1) & 1) != 0 || ((j2 - m2) & 1) != 0) return {0.0, CGRoad::Exact};
    if (m1 < -j1 || m1 > j1 || m2 < -j2 || m2 > j2 || m < -j || m > j) return {0.0, CGRoad::Exact};

    // Integer Racah quantities (real units); all even sums by the selection rules and parity.
    const i64 d = (j1 + j2 - j) / 2, e1 = (j1 - j2 + j) / 2, e2 = (j2 - j1 + j) / 2;
    const i64 total = (j1 + j2 + j) / 2;
    const i64 a = (j1 - m1) / 2, b = (j2 + m2) / 2;
    const i64 o1 = (m1 + j - j2) / 2, o2 = (j - j1 - m2) / 2;
    const i64 kmin = std::max<i64>({0, -o1, -o2});
    const i64 kmax = std::min({d, a, b});
    if (kmin > kmax) return {0.0, CGRoad::Exact};
    if (kmax - kmin + 1 > kMaxExactTerms) return {0.0, CGRoad::BeyondBudget};

    // value = (-1)^kmin sqrt((2J + 1) F d! e1! e2! / ((J1 + J2 + J + 1)! D_kmin^2)) * H, with F the
    // six magnetic factorials, D_k the k-th denominator and H = sum_k (-1)^(k - kmin) D_kmin / D_k.
    // H by Horner from the last term: H = 1 - r_kmin (1 - r_(kmin+1) (1 - ...)), each ratio
    // r_i = (d - i)(a - i)(b - i) / ((i + 1)(i + 1 + o1)(i + 1 + o2)), kept as x / y exactly.
    BigNat x(1), y(1);
    bool x_negative = false;
    for (i64 i = kmax - 1; i >= kmin; --i) {
        BigNat qy = y;
        qy.mul3(static_cast<u64>(i + 1), static_cast<u64>(i + 1 + o1),
                static_cast<u64>(i + 1 + o2));
        x.mul3(static_cast<u64>(d - i), static_cast<u64>(a - i), static_cast<u64>(b - i));
        // x' = q y - n x
        if (x_negative) {
            x.add(qy);
            x_negative = false;
        } else if (BigNat::compare(qy, x) >= 0) {
            BigNat diff = qy;
            diff.sub(x);
            x = std::move(diff);
        } else {
            x.sub(qy);
            x_negative = true;
        }
        y = std::move(qy);
        // Each step costs a few passes over the limbs; a long sum takes a good part of a second.
        poll_cancel(static_cast<i64>(4 * (x.limb_count() + y.limb_count())));
    }
    if (x.is_zero()) return {0.0, CGRoad::Exact};

    const i64 dk[6] = {kmin, d - kmin, a - kmin, b - kmin, kmin + o1, kmin + o2};
    DD log_sq = dd_ln(dd(static_cast<double>(j + 1))) + ln_factorial((j + m) / 2) +
                ln_factorial((j - m) / 2) + ln_factorial(a) + ln_factorial((j1 + m1) / 2) +
                ln_factorial(b) + ln_factorial((j2 - m2) / 2) + ln_factorial(d) + ln_factorial(e1) +
                ln_factorial(e2) - ln_factorial(total + 1);
    DD log_den = dd(0.0);
    for (const i64 v : dk) log_den = log_den + ln_factorial(v);
    log_sq = log_sq - scale2(log_den, 1);

    // |value| = exp(log_sq / 2 + (ex - ey) ln 2) * xm / ym = 2^n * exp(r) * xm / ym.
    const auto [xm, ex] = x.scaled();
    const auto [ym, ey] = y.scaled();
    const DD g = scale2(log_sq, -1) + kLn2 * static_cast<double>(ex - ey);
    const double n = std::round(g.hi / kLn2.hi);
    const double sign = ((kmin & 1) != 0) != x_negative ? -1.0 : 1.0;
    if (n < -1200.0) return {sign * 0.0, CGRoad::Exact}; // below the smallest subnormal
    const double clamped_n = std::min(n, 4.0);           // a value of magnitude <= 1 has n <= 1
    const DD v = dd_exp_reduced(g - kLn2 * clamped_n) * (xm / ym);
    double magnitude = std::ldexp(v.hi + v.lo, static_cast<int>(clamped_n));
    // The true value lies in [-1, 1]; the evaluation is far too accurate to leave it, but the
    // bound is part of the contract.
    magnitude = std::min(magnitude, 1.0);
    return {sign * magnitude, CGRoad::Exact};
}

// ---------------------------------------------------------------------------------------------
// Dispatch and CG_CACHE

bool passes_selection_rules(i64 j1, i64 m1, i64 j2, i64 m2, i64 j, i64 m) {
    if (m1 + m2 != m) return false;
    if (((j1 + j2 + j) & 1) != 0) return false;
    return j >= (j1 > j2 ? j1 - j2 : j2 - j1) && j <= j1 + j2;
}

CGEvaluation evaluate_passing(std::int32_t j1, std::int32_t m1, std::int32_t j2, std::int32_t m2,
                              std::int32_t j, std::int32_t m) {
    if (j1 == 0) return {(j2 == j && m2 == m) ? 1.0 : 0.0, CGRoad::Trivial};
    if (j2 == 0) return {(j1 == j && m1 == m) ? 1.0 : 0.0, CGRoad::Trivial};
    if (static_cast<i64>(j1) + j2 + j <= kFixedOrderMaxDoubledSum) {
        const FixedOrder f = fixed_order(j1, m1, j2, m2, j, m);
        if (f.finite) return {f.value, CGRoad::FixedOrder};
    }
    return exact_road(j1, m1, j2, m2, j, m);
}

struct CGKey {
    std::int32_t j1, m1, j2, m2, j, m;
    friend bool operator==(const CGKey &, const CGKey &) = default;
};

struct CGKeyHash {
    std::size_t operator()(const CGKey &k) const noexcept {
        u64 h = 0x9e3779b97f4a7c15u;
        for (const std::int32_t v : {k.j1, k.m1, k.j2, k.m2, k.j, k.m}) {
            h ^= static_cast<std::uint32_t>(v);
            h *= 0xbf58476d1ce4e5b9u;
            h ^= h >> 31;
        }
        return static_cast<std::size_t>(h);
    }
};

} // namespace

/// CG_CACHE: the coefficients evaluated so far, under the memory budget.
class CGMemo : public BoundedMemo<CGKey, CGKeyHash> {
  public:
    CGMemo() noexcept
        : BoundedMemo({MemoryHolder::CGMemo, kCGMemoFloor, kCGMemoCeiling, kCGMemoShare}) {}
};

namespace {

/// The unit's process-wide state. CG_CACHE has its own mutex, held for one probe or one resize
/// (a leaf); a forked child makes its own memo at its first use and leaves the parent's, whose
/// lock or slots another thread may have held mid-update at the fork.
struct CGState {
    PerProcess<CGMemo> CG_CACHE;
};

CGState cg_state;

CGMemo &cg_cache() { return cg_state.CG_CACHE.get(); }

} // namespace

double clebsch_gordan(std::int32_t j1, std::int32_t m1, std::int32_t j2, std::int32_t m2,
                      std::int32_t j, std::int32_t m) {
    // The zeros of the selection rules are the bulk of every three-leg tensor: no lock, no table.
    if (!passes_selection_rules(j1, m1, j2, m2, j, m)) return 0.0;
    // A coupled spin 0 is read off at once; and a key with j1 = 0 is never stored, so the
    // all-zero key can mark an empty slot of the memo.
    if (j1 == 0 || j2 == 0) return evaluate_passing(j1, m1, j2, m2, j, m).value;
    CGMemo &table = cg_cache();
    const CGKey key{j1, m1, j2, m2, j, m};
    double value = 0.0;
    if (table.find(key, value)) return value;
    // Evaluated outside the lock; a concurrent miss on the same key stores the same value.
    value = evaluate_passing(j1, m1, j2, m2, j, m).value;
    table.store(key, value);
    return value;
}

CGEvaluation evaluate_clebsch_gordan(std::int32_t j1, std::int32_t m1, std::int32_t j2,
                                     std::int32_t m2, std::int32_t j, std::int32_t m) {
    if (!passes_selection_rules(j1, m1, j2, m2, j, m)) return {0.0, CGRoad::SelectionRule};
    return evaluate_passing(j1, m1, j2, m2, j, m);
}

double clebsch_gordan_fixed_order(std::int32_t j1, std::int32_t m1, std::int32_t j2,
                                  std::int32_t m2, std::int32_t j, std::int32_t m) {
    if (!passes_selection_rules(j1, m1, j2, m2, j, m)) return 0.0;
    if (j1 == 0 || j2 == 0) return evaluate_passing(j1, m1, j2, m2, j, m).value;
    return fixed_order(j1, m1, j2, m2, j, m).value;
}

std::size_t cg_cache_size() { return cg_cache().entries(); }

std::size_t cg_cache_bytes() { return cg_cache().bytes(); }

void clear_cg_cache() { cg_cache().clear(); }

bool cg_cache_contains(std::int32_t j1, std::int32_t m1, std::int32_t j2, std::int32_t m2,
                       std::int32_t j, std::int32_t m) {
    return cg_cache().contains(CGKey{j1, m1, j2, m2, j, m});
}

} // namespace zelqua
