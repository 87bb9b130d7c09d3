// Wigner symbols by Racah's sums in exact integer arithmetic (GMP), with one final rounding.
//
// Every symbol is sign * sqrt(P) * S with P a quotient of factorials and S an alternating sum of
// quotients of factorials. S is summed by Horner's scheme relative to its first term, where each
// step multiplies by small integers, so the only large numbers are the running x / y. The square
// value P * (T0 * x / y)^2 is an exact rational A / B; its square root is rounded once, to
// nearest with ties to even, from an integer square root carried past the double's precision
// plus a sticky bit. Factorial quotients pair the largest numerator arguments with the largest
// denominator arguments, so only the ranges between them are multiplied: symbols with a few
// huge spins whose factorials cancel cost next to nothing.
#include "primitives/wigner/wigner.hpp"

#include <gmp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/values.hpp"
#include "error/cancel.hpp"
#include "error/process_state.hpp"
#include "primitives/memo/bounded_memo.hpp"

namespace zelqua {
namespace {

using i64 = std::int64_t;
using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

class Mpz {
  public:
    Mpz() { mpz_init(v_); }
    ~Mpz() { mpz_clear(v_); }
    Mpz(const Mpz &) = delete;
    Mpz &operator=(const Mpz &) = delete;
    mpz_ptr get() noexcept { return v_; }
    mpz_srcptr get() const noexcept { return v_; }

  private:
    mpz_t v_;
};

class Mpq {
  public:
    Mpq() { mpq_init(v_); }
    ~Mpq() { mpq_clear(v_); }
    Mpq(const Mpq &) = delete;
    Mpq &operator=(const Mpq &) = delete;
    mpq_ptr get() noexcept { return v_; }

  private:
    mpq_t v_;
};

/// A short list of fixed capacity (factorial arguments of one formula), no allocation.
template <class T, std::size_t N> struct Small {
    std::array<T, N> v; // only the first n are set
    std::size_t n = 0;
    void push(T x) { v[n++] = x; }
    T *begin() { return v.data(); }
    T *end() { return v.data() + n; }
    const T *begin() const { return v.data(); }
    const T *end() const { return v.data() + n; }
};

using Args = Small<i64, 48>;

// ---------------------------------------------------------------------------------------------
// Budget: refused before any big-number work, from the sizes the evaluation would reach.

constexpr double kMaxBits = 1 << 26;        // largest integer formed, in bits (8 MiB)
constexpr double kMaxHornerWork = 1u << 31; // limb operations of all Horner steps

double bit_length(i64 v) {
    return v <= 1 ? 1.0 : static_cast<double>(std::bit_width(static_cast<u64>(v)));
}

// Descending insertion sort: the lists hold a few dozen arguments at most.
void sort_descending(Args &a) {
    for (std::size_t i = 1; i < a.n; ++i) {
        const i64 x = a.v[i];
        std::size_t j = i;
        for (; j > 0 && a.v[j - 1] < x; --j) a.v[j] = a.v[j - 1];
        a.v[j] = x;
    }
}

// ---------------------------------------------------------------------------------------------
// Products of small integers

// z *= lo * (lo + 1) * ... * hi (empty when hi < lo). Short ranges pack factors into 64-bit
// words; long ones split in halves, so the multiplications stay balanced.
void mul_range(mpz_ptr z, i64 lo, i64 hi) {
    if (hi < lo) return;
    if (hi - lo < 256) {
        u64 acc = 1;
        for (i64 k = lo; k <= hi; ++k) {
            const u128 p = static_cast<u128>(acc) * static_cast<u64>(k);
            if ((p >> 64) != 0) {
                mpz_mul_ui(z, z, acc);
                acc = static_cast<u64>(k);
            } else {
                acc = static_cast<u64>(p);
            }
        }
        mpz_mul_ui(z, z, acc);
        poll_cancel(static_cast<i64>(mpz_size(z)));
        return;
    }
    const i64 mid = lo + (hi - lo) / 2;
    Mpz right;
    mpz_set_ui(right.get(), 1);
    mul_range(right.get(), mid + 1, hi);
    mul_range(z, lo, mid);
    mpz_mul(z, z, right.get());
}

// A quotient of factorials prod(num[i]!) / prod(den[i]!), its arguments paired largest with
// largest: that pairing keeps the multiplied ranges as short as any can (the sum of
// |n_i - m_i| is minimal).
struct FactorialQuotient {
    Args num, den;
    void sort() {
        sort_descending(num);
        sort_descending(den);
    }
    /// Bits of the two products (an estimate, for the budget); after sort().
    double bits() const {
        double out = 0;
        const std::size_t n = std::max(num.n, den.n);
        for (std::size_t i = 0; i < n; ++i) {
            const i64 a = i < num.n ? num.v[i] : 0, b = i < den.n ? den.v[i] : 0;
            out += static_cast<double>(a > b ? a - b : b - a) * bit_length(std::max(a, b));
        }
        return out;
    }
    /// N = the numerator's product, D the denominator's; after sort().
    void eval(mpz_ptr N, mpz_ptr D) const {
        mpz_set_ui(N, 1);
        mpz_set_ui(D, 1);
        const std::size_t n = std::max(num.n, den.n);
        for (std::size_t i = 0; i < n; ++i) {
            const i64 a = i < num.n ? num.v[i] : 0, b = i < den.n ? den.v[i] : 0;
            if (a > b) mul_range(N, b + 1, a);
            if (b > a) mul_range(D, a + 1, b);
        }
    }
};

// z *= the product of the factors (each positive), packed into 64-bit words.
template <std::size_t N> void mul_factors(mpz_ptr z, const Small<i64, N> &factors) {
    u64 acc = 1;
    for (const i64 f : factors) {
        const u128 p = static_cast<u128>(acc) * static_cast<u64>(f);
        if ((p >> 64) != 0) {
            mpz_mul_ui(z, z, acc);
            acc = static_cast<u64>(f);
        } else {
            acc = static_cast<u64>(p);
        }
    }
    if (acc != 1) mpz_mul_ui(z, z, acc);
}

// ---------------------------------------------------------------------------------------------
// Racah sums: sum over k = kmin .. kmax of (-1)^k prod (b + s k)! / prod (b' + s' k)!, s = +-1.

struct LinearFactorial {
    i64 base;
    int slope; // +1 or -1
    i64 at(i64 k) const { return base + slope * k; }
};

struct RacahSum {
    Small<LinearFactorial, 8> num, den;
    i64 kmin = 0, kmax = -1;
};

// Estimated bits of x and y after the Horner steps, and the work of all steps.
struct SumCost {
    double bits = 0, work = 0;
};

SumCost sum_cost(const RacahSum &s) {
    i64 largest = 1;
    for (const auto &f : s.num) largest = std::max({largest, f.at(s.kmin), f.at(s.kmax)});
    for (const auto &f : s.den) largest = std::max({largest, f.at(s.kmin), f.at(s.kmax)});
    const double steps = static_cast<double>(s.kmax - s.kmin);
    const double per_step = static_cast<double>(s.num.n + s.den.n) * bit_length(largest + 1);
    const double bits = steps * per_step;
    return {bits, steps * bits / 64.0};
}

// The sum as (-1)^kmin * T0 * x / y with T0 = term(kmin) > 0 (its factorial arguments appended
// to t0_num and t0_den) and x / y = sum of (-1)^(k - kmin) term(k) / term(kmin), by Horner's
// scheme from the last term: H_k = 1 - r_k H_(k+1), r_k = term(k + 1) / term(k) = n_k / d_k.
void racah_sum(const RacahSum &s, mpz_ptr x, mpz_ptr y) {
    mpz_set_ui(x, 1);
    mpz_set_ui(y, 1);
    for (i64 k = s.kmax - 1; k >= s.kmin; --k) {
        Small<i64, 16> n, d;
        for (const auto &f : s.num) (f.slope > 0 ? n : d).push(f.slope > 0 ? f.at(k) + 1 : f.at(k));
        for (const auto &f : s.den) (f.slope > 0 ? d : n).push(f.slope > 0 ? f.at(k) + 1 : f.at(k));
        // x' = d y - n x, y' = d y.
        mul_factors(y, d);
        mul_factors(x, n);
        mpz_sub(x, y, x);
        poll_cancel(static_cast<i64>(4 * (mpz_size(x) + mpz_size(y))));
    }
}

void append_at(Args &out, const Small<LinearFactorial, 8> &fs, i64 k, int times) {
    for (const auto &f : fs)
        for (int t = 0; t < times; ++t) out.push(f.at(k));
}

// ---------------------------------------------------------------------------------------------
// The final rounding

// Integers reused by every evaluation, so that the limbs they have grown to are not allocated
// again for each symbol. One shared set for the process, leased for a whole evaluation. The
// lease never waits: evaluations poll for cancellation, where a Python signal handler may run
// and hand the interpreter to another thread, or call a Wigner symbol itself on this thread.
// Blocking on the set there would hang, so whoever finds it leased takes a private set instead.
struct Scratch {
    Mpz x, y, N, D, num, den, q, r, rem, mant, x2, y2;
};
/// The shared set and its lease: `mutex` is try-locked for one whole evaluation, never waited
/// for. A forked child makes its own (the parent's may be leased by a thread it lacks).
struct ScratchState {
    std::mutex mutex;
    Scratch shared;
};
PerProcess<ScratchState> scratch_state;
// The set of this thread's innermost lease: a plain pointer in static TLS, so touching it
// allocates nothing.
[[gnu::tls_model("initial-exec")]] thread_local Scratch *leased_scratch = nullptr;

class ScratchLease {
  public:
    ScratchLease()
        : state_(scratch_state.get()), lock_(state_.mutex, std::try_to_lock),
          previous_(leased_scratch) {
        leased_scratch = lock_.owns_lock() ? &state_.shared : &own_.emplace();
    }
    ~ScratchLease() { leased_scratch = previous_; }
    ScratchLease(const ScratchLease &) = delete;
    ScratchLease &operator=(const ScratchLease &) = delete;

  private:
    ScratchState &state_;
    std::unique_lock<std::mutex> lock_;
    std::optional<Scratch> own_;
    Scratch *previous_;
};

// The integers of the evaluation in progress on this thread (under a ScratchLease).
Scratch &scratch() { return *leased_scratch; }

// sqrt(A / B) rounded to nearest, ties to even, with the given sign; A >= 0, B > 0.
double rounded_sqrt_quotient(mpz_srcptr A, mpz_srcptr B, bool negative) {
    if (mpz_sgn(A) == 0) return 0.0;
    // q = floor(A 4^s / B) with at least 2 * 66 bits, so its square root carries 66.
    const i64 la = static_cast<i64>(mpz_sizeinbase(A, 2));
    const i64 lb = static_cast<i64>(mpz_sizeinbase(B, 2));
    const i64 s = (134 - la + lb + 1) / 2 + 1;
    Scratch &w = scratch();
    Mpz &num = w.num, &den = w.den, &q = w.q, &r = w.r, &rem = w.rem, &mant = w.mant;
    if (s >= 0) {
        mpz_mul_2exp(num.get(), A, static_cast<mp_bitcnt_t>(2 * s));
        mpz_set(den.get(), B);
    } else {
        mpz_set(num.get(), A);
        mpz_mul_2exp(den.get(), B, static_cast<mp_bitcnt_t>(-2 * s));
    }
    mpz_tdiv_qr(q.get(), rem.get(), num.get(), den.get());
    bool inexact = mpz_sgn(rem.get()) != 0;
    mpz_sqrtrem(r.get(), rem.get(), q.get());
    inexact = inexact || mpz_sgn(rem.get()) != 0;

    // value = (r + f) 2^-s, 0 <= f < 1, f > 0 exactly when inexact; r has L >= 66 bits.
    const i64 L = static_cast<i64>(mpz_sizeinbase(r.get(), 2));
    const i64 e = L - 1 - s; // value in [2^e, 2^(e + 1))
    i64 p = 53;
    if (e < -1022) p = 53 - (-1022 - e); // subnormal: fewer significant bits
    if (p < 0) return negative ? -0.0 : 0.0;
    const i64 shift = L - p; // >= 13
    mpz_tdiv_q_2exp(mant.get(), r.get(), static_cast<mp_bitcnt_t>(shift));
    u64 m = mpz_get_ui(mant.get());
    const bool half_bit = mpz_tstbit(r.get(), static_cast<mp_bitcnt_t>(shift - 1)) != 0;
    const bool below_half = inexact || mpz_scan1(r.get(), 0) < static_cast<mp_bitcnt_t>(shift - 1);
    if (half_bit && (below_half || (m & 1) != 0)) ++m;
    const double v = std::ldexp(static_cast<double>(m), static_cast<int>(shift - s));
    return negative ? -v : v;
}

// ---------------------------------------------------------------------------------------------
// Selection rules (doubled arguments)

// a, b, c couple: triangle inequality and an integer sum.
bool triad(i64 a, i64 b, i64 c) {
    return ((a + b + c) & 1) == 0 && c <= a + b && c >= (a > b ? a - b : b - a);
}

// Delta^2(a, b, c) in real units: (a+b-c)! (a-b+c)! (-a+b+c)! / (a+b+c+1)!.
void push_delta_squared(Args &num, Args &den, i64 a, i64 b, i64 c) {
    num.push((a + b - c) / 2);
    num.push((a - b + c) / 2);
    num.push((-a + b + c) / 2);
    den.push((a + b + c) / 2 + 1);
}

// The 6j Racah sum (summation variable t in real units) of doubled arguments whose four triads
// hold.
RacahSum sixj_sum(i64 a, i64 b, i64 c, i64 d, i64 e, i64 f) {
    const i64 al[4] = {(a + b + c) / 2, (a + e + f) / 2, (d + b + f) / 2, (d + e + c) / 2};
    const i64 be[3] = {(a + b + d + e) / 2, (b + c + e + f) / 2, (c + a + f + d) / 2};
    RacahSum s;
    s.num.push({1, 1}); // (t + 1)!
    for (const i64 x : al) s.den.push({-x, 1});
    for (const i64 x : be) s.den.push({x, -1});
    s.kmin = *std::max_element(al, al + 4);
    s.kmax = *std::min_element(be, be + 3);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Memo table: a direct-mapped array of slots under one mutex, under the memory budget; a new value
// takes its slot from whatever held it. Values are exact to one rounding, so what was forgotten
// is recomputed to the same bits.

struct Key {
    std::array<std::int32_t, 9> v{};
    std::uint8_t kind = 0; // 0: an empty slot
    friend bool operator==(const Key &, const Key &) = default;
};

u64 key_hash(const Key &k) noexcept {
    u64 h = 0x9e3779b97f4a7c15u ^ k.kind;
    for (const std::int32_t x : k.v) {
        h ^= static_cast<std::uint32_t>(x);
        h *= 0xbf58476d1ce4e5b9u;
        h ^= h >> 31;
    }
    return h;
}

struct KeyHash {
    std::size_t operator()(const Key &k) const noexcept { return key_hash(k); }
};

} // namespace

/// The process's memo of Wigner symbols, under the memory budget.
class WignerMemo : public BoundedMemo<Key, KeyHash> {
  public:
    WignerMemo() noexcept
        : BoundedMemo({MemoryHolder::WignerMemo, kWignerMemoFloor, kWignerMemoCapBytes,
                       kWignerMemoShare}) {}
};

namespace {

/// The memo's process-wide state: the table has its own mutex, held for one probe or one resize
/// (a leaf); a forked child makes its own at its first use and leaves the parent's.
struct WignerMemoState {
    PerProcess<WignerMemo> memo;
};

WignerMemoState memo_state;

WignerMemo &memo() { return memo_state.memo.get(); }

template <class F> WignerValue memoised(const Key &key, F &&evaluate) {
    WignerMemo &table = memo();
    double v = 0.0;
    if (table.find(key, v)) return {v, false};
    const WignerValue out = evaluate();
    if (!out.too_large) table.store(key, out.value);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The symbols (doubled arguments, selection rules already passed)

// (-1)^(phase + kmin) sign(x) sqrt(N x^2 / (D y^2)) for the Racah sum x / y of `s` and the
// factorial quotient N / D of `p` (which still lacks the sum's factorials at kmin), rounded
// once; too_large, with no work done, past the budget. Under a ScratchLease.
WignerValue signed_root(const RacahSum &s, FactorialQuotient &p, i64 phase) {
    append_at(p.num, s.num, s.kmin, 2);
    append_at(p.den, s.den, s.kmin, 2);
    p.sort();
    const SumCost cost = sum_cost(s);
    if (cost.bits > kMaxBits || cost.work > kMaxHornerWork || p.bits() > kMaxBits)
        return {0.0, true};

    Scratch &w = scratch();
    Mpz &x = w.x, &y = w.y, &N = w.N, &D = w.D;
    racah_sum(s, x.get(), y.get());
    p.eval(N.get(), D.get());
    const bool negative = (((phase + s.kmin) & 1) != 0) != (mpz_sgn(x.get()) < 0);
    mpz_mul(x.get(), x.get(), x.get());
    mpz_mul(N.get(), N.get(), x.get());
    mpz_mul(y.get(), y.get(), y.get());
    mpz_mul(D.get(), D.get(), y.get());
    return {rounded_sqrt_quotient(N.get(), D.get(), negative), false};
}

WignerValue evaluate_3j(i64 j1, i64 j2, i64 j3, i64 m1, i64 m2, i64 m3) {
    const ScratchLease lease;
    RacahSum s;
    // sum_k (-1)^k / [k! (j3-j2+k+m1)! (j3-j1+k-m2)! (j1+j2-j3-k)! (j1-k-m1)! (j2-k+m2)!]
    s.den.push({0, 1});
    s.den.push({(j3 - j2 + m1) / 2, 1});
    s.den.push({(j3 - j1 - m2) / 2, 1});
    s.den.push({(j1 + j2 - j3) / 2, -1});
    s.den.push({(j1 - m1) / 2, -1});
    s.den.push({(j2 + m2) / 2, -1});
    s.kmin = std::max<i64>({0, (j2 - j3 - m1) / 2, (j1 - j3 + m2) / 2});
    s.kmax = std::min<i64>({(j1 + j2 - j3) / 2, (j1 - m1) / 2, (j2 + m2) / 2});
    if (s.kmin > s.kmax) return {0.0, false};

    FactorialQuotient p;
    push_delta_squared(p.num, p.den, j1, j2, j3);
    for (const i64 v : {j1 + m1, j1 - m1, j2 + m2, j2 - m2, j3 + m3, j3 - m3}) p.num.push(v / 2);
    // (-1)^(j1 - j2 - m3) (-1)^kmin sign(x)
    return signed_root(s, p, (j1 - j2 - m3) / 2);
}

WignerValue evaluate_6j(i64 a, i64 b, i64 c, i64 d, i64 e, i64 f) {
    const ScratchLease lease;
    const RacahSum s = sixj_sum(a, b, c, d, e, f);
    FactorialQuotient p;
    push_delta_squared(p.num, p.den, a, b, c);
    push_delta_squared(p.num, p.den, a, e, f);
    push_delta_squared(p.num, p.den, d, b, f);
    push_delta_squared(p.num, p.den, d, e, c);
    return signed_root(s, p, 0);
}

// {j1 j2 j3; j4 j5 j6; j7 j8 j9} = sum_x (-1)^(2x) (2x + 1) {j1 j4 j7; j8 j9 x}
//   {j2 j5 j8; j4 x j6} {j3 j6 j9; x j1 j2}. The six row and column triads of the 9j appear once
// each (under the square root); the three triads with x appear squared, so every summand is
// rational and the sum is exact.
WignerValue evaluate_9j(const i64 (&j)[9]) {
    const ScratchLease lease;
    const i64 j1 = j[0], j2 = j[1], j3 = j[2], j4 = j[3], j5 = j[4], j6 = j[5], j7 = j[6],
              j8 = j[7], j9 = j[8];
    const auto dist = [](i64 p, i64 q) { return p > q ? p - q : q - p; };
    const i64 xmin = std::max({dist(j1, j9), dist(j8, j4), dist(j2, j6)});
    const i64 xmax = std::min({j1 + j9, j8 + j4, j2 + j6});

    // Cost of every 6j sum at every x, refused as a whole before any work.
    double work = 0, bits = 0;
    for (i64 x = xmin; x <= xmax; x += 2) {
        for (const RacahSum &s : {sixj_sum(j1, j4, j7, j8, j9, x), sixj_sum(j2, j5, j8, j4, x, j6),
                                  sixj_sum(j3, j6, j9, x, j1, j2)}) {
            const SumCost c = sum_cost(s);
            work += c.work + c.bits / 64.0;
            bits = std::max(bits, c.bits);
        }
    }
    if (work > kMaxHornerWork || bits > kMaxBits) return {0.0, true};

    FactorialQuotient pref;
    push_delta_squared(pref.num, pref.den, j1, j2, j3);
    push_delta_squared(pref.num, pref.den, j4, j5, j6);
    push_delta_squared(pref.num, pref.den, j7, j8, j9);
    push_delta_squared(pref.num, pref.den, j1, j4, j7);
    push_delta_squared(pref.num, pref.den, j2, j5, j8);
    push_delta_squared(pref.num, pref.den, j3, j6, j9);
    pref.sort();
    if (pref.bits() > kMaxBits) return {0.0, true};

    Mpq total, term;
    Scratch &w = scratch();
    Mpz &x1 = w.x, &y1 = w.y, &x2 = w.x2, &y2 = w.y2, &N = w.N, &D = w.D;
    for (i64 x = xmin; x <= xmax; x += 2) {
        const RacahSum s[3] = {sixj_sum(j1, j4, j7, j8, j9, x), sixj_sum(j2, j5, j8, j4, x, j6),
                               sixj_sum(j3, j6, j9, x, j1, j2)};
        if (s[0].kmin > s[0].kmax || s[1].kmin > s[1].kmax || s[2].kmin > s[2].kmax) continue;
        FactorialQuotient p;
        push_delta_squared(p.num, p.den, j1, j9, x);
        push_delta_squared(p.num, p.den, j8, j4, x);
        push_delta_squared(p.num, p.den, j2, x, j6);
        bool negative = (x & 1) != 0; // (-1)^(2x)
        mpz_set_ui(x1.get(), x + 1);  // 2x + 1
        mpz_set_ui(y1.get(), 1);
        for (const RacahSum &r : s) {
            append_at(p.num, r.num, r.kmin, 1);
            append_at(p.den, r.den, r.kmin, 1);
            racah_sum(r, x2.get(), y2.get());
            negative = negative != (((r.kmin & 1) != 0) != (mpz_sgn(x2.get()) < 0));
            mpz_abs(x2.get(), x2.get());
            mpz_mul(x1.get(), x1.get(), x2.get());
            mpz_mul(y1.get(), y1.get(), y2.get());
        }
        p.sort();
        p.eval(N.get(), D.get());
        mpz_mul(x1.get(), x1.get(), N.get());
        mpz_mul(y1.get(), y1.get(), D.get());
        if (negative) mpz_neg(x1.get(), x1.get());
        mpq_set_num(term.get(), x1.get());
        mpq_set_den(term.get(), y1.get());
        mpq_canonicalize(term.get());
        mpq_add(total.get(), total.get(), term.get());
        poll_cancel(static_cast<i64>(mpz_size(x1.get()) + mpz_size(y1.get())));
    }
    if (mpq_sgn(total.get()) == 0) return {0.0, false};
    const bool negative = mpq_sgn(total.get()) < 0;
    pref.eval(N.get(), D.get());
    mpz_mul(x1.get(), mpq_numref(total.get()), mpq_numref(total.get()));
    mpz_mul(N.get(), N.get(), x1.get());
    mpz_mul(y1.get(), mpq_denref(total.get()), mpq_denref(total.get()));
    mpz_mul(D.get(), D.get(), y1.get());
    return {rounded_sqrt_quotient(N.get(), D.get(), negative), false};
}

// The 6j symbol is invariant under permuting its columns and under exchanging upper and lower
// arguments in two columns: the smallest of the 24 equivalent forms keys the memo.
Key sixj_key(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t e,
             std::int32_t f) {
    using Column = std::array<std::int32_t, 2>;
    const std::array<Column, 3> base = {{{a, d}, {b, e}, {c, f}}};
    std::array<Column, 3> best{};
    bool first = true;
    for (std::size_t swap = 0; swap < 4; ++swap) {
        std::array<Column, 3> cols = base;
        if (swap != 0) // swap = 1, 2, 3 leaves column swap - 1 as it is
            for (std::size_t i = 0; i < 3; ++i)
                if (i != swap - 1) std::swap(cols[i][0], cols[i][1]);
        std::sort(cols.begin(), cols.end());
        if (first || cols < best) best = cols;
        first = false;
    }
    Key k;
    k.kind = 6;
    for (int i = 0; i < 3; ++i) {
        k.v[static_cast<std::size_t>(i)] = best[static_cast<std::size_t>(i)][0];
        k.v[static_cast<std::size_t>(i + 3)] = best[static_cast<std::size_t>(i)][1];
    }
    return k;
}

} // namespace

Status check_wigner_spins(std::span<const std::int32_t> doubled_spins) {
    for (const std::int32_t s : doubled_spins) ZQ_TRY(Spin::from_doubled(s));
    return {};
}

WignerValue wigner_3j(std::int32_t tj1, std::int32_t tj2, std::int32_t tj3, std::int32_t tm1,
                      std::int32_t tm2, std::int32_t tm3) {
    const i64 j1 = tj1, j2 = tj2, j3 = tj3, m1 = tm1, m2 = tm2, m3 = tm3;
    if (m1 + m2 + m3 != 0 || !triad(j1, j2, j3)) return {0.0, false};
    for (const auto &[j, m] : {std::pair{j1, m1}, std::pair{j2, m2}, std::pair{j3, m3}})
        if (m < -j || m > j || ((j - m) & 1) != 0) return {0.0, false};
    Key key;
    key.kind = 3;
    key.v = {tj1, tj2, tj3, tm1, tm2, tm3, 0, 0, 0};
    return memoised(key, [&] { return evaluate_3j(j1, j2, j3, m1, m2, m3); });
}

WignerValue wigner_6j(std::int32_t tj1, std::int32_t tj2, std::int32_t tj3, std::int32_t tj4,
                      std::int32_t tj5, std::int32_t tj6) {
    const i64 a = tj1, b = tj2, c = tj3, d = tj4, e = tj5, f = tj6;
    if (!triad(a, b, c) || !triad(a, e, f) || !triad(d, b, f) || !triad(d, e, c))
        return {0.0, false};
    const Key key = sixj_key(tj1, tj2, tj3, tj4, tj5, tj6);
    return memoised(key, [&] {
        return evaluate_6j(key.v[0], key.v[1], key.v[2], key.v[3], key.v[4], key.v[5]);
    });
}

WignerValue wigner_9j(const std::int32_t (&tj)[9]) {
    i64 j[9];
    for (int i = 0; i < 9; ++i) j[i] = tj[i];
    // Rows and columns must couple.
    for (int i = 0; i < 3; ++i)
        if (!triad(j[3 * i], j[3 * i + 1], j[3 * i + 2]) || !triad(j[i], j[i + 3], j[i + 6]))
            return {0.0, false};
    Key key;
    key.kind = 9;
    std::copy(std::begin(tj), std::end(tj), key.v.begin());
    return memoised(key, [&] { return evaluate_9j(j); });
}

std::size_t wigner_memo_bytes() { return memo().bytes(); }
std::size_t wigner_memo_entries() { return memo().entries(); }
void clear_wigner_memo() { memo().clear(); }

} // namespace zelqua
