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
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/memory_budget.hpp"
#include "core/values.hpp"
#include "error/cancel.hpp"
#include "error/process_state.hpp"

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
    /// Arguments at most this large are multiplied out by counting, without sorting.
    static constexpr i64 kCountedMax = 1024;
    /// Whether every argument is at most kCountedMax (then sort() may be skipped).
    bool small() const {
        for (const i64 v : num)
            if (v > kCountedMax) return false;
        for (const i64 v : den)
            if (v > kCountedMax) return false;
        return true;
    }
    void sort() {
        if (small()) return;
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
        if (small()) return eval_counted(N, D);
        const std::size_t n = std::max(num.n, den.n);
        for (std::size_t i = 0; i < n; ++i) {
            const i64 a = i < num.n ? num.v[i] : 0, b = i < den.n ? den.v[i] : 0;
            if (a > b) mul_range(N, b + 1, a);
            if (b > a) mul_range(D, a + 1, b);
        }
    }
    /// eval() for small arguments: the integer m appears in the quotient to the power
    /// E(m) = #{numerator arguments >= m} - #{denominator arguments >= m}, so one pass from the
    /// top multiplies each m into N or D |E(m)| times, packed into 64-bit words. That is never
    /// more factors than the sorted pairing, and needs no sort.
    void eval_counted(mpz_ptr N, mpz_ptr D) const {
        std::array<int, kCountedMax + 1> count; // only [0, top] is used, and zeroed
        i64 top = 0;
        for (const i64 v : num) top = std::max(top, v);
        for (const i64 v : den) top = std::max(top, v);
        std::fill_n(count.begin(), top + 1, 0);
        for (const i64 v : num) ++count[static_cast<std::size_t>(v)];
        for (const i64 v : den) --count[static_cast<std::size_t>(v)];
        u64 acc[2] = {1, 1};
        mpz_ptr out[2] = {N, D};
        int power = 0;
        for (i64 m = top; m >= 2; --m) {
            power += count[static_cast<std::size_t>(m)];
            const int side = power > 0 ? 0 : 1;
            for (int t = power > 0 ? power : -power; t > 0; --t) {
                const u128 p = static_cast<u128>(acc[side]) * static_cast<u64>(m);
                if ((p >> 64) != 0) {
                    mpz_mul_ui(out[side], out[side], acc[side]);
                    acc[side] = static_cast<u64>(m);
                } else {
                    acc[side] = static_cast<u64>(p);
                }
            }
        }
        for (int side = 0; side < 2; ++side)
            if (acc[side] != 1) mpz_mul_ui(out[side], out[side], acc[side]);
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

// The set of a WignerThreadScratch on this thread (null: none), and whether a lease holds it.
[[gnu::tls_model("initial-exec")]] thread_local Scratch *thread_scratch = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool thread_scratch_leased = false;

class ScratchLease {
  public:
    ScratchLease() : previous_(leased_scratch) {
        if (thread_scratch != nullptr && !thread_scratch_leased) {
            thread_scratch_leased = owns_thread_set_ = true;
            leased_scratch = thread_scratch;
            return;
        }
        ScratchState &state = scratch_state.get();
        lock_ = std::unique_lock<std::mutex>(state.mutex, std::try_to_lock);
        leased_scratch = lock_.owns_lock() ? &state.shared : &own_.emplace();
    }
    ~ScratchLease() {
        leased_scratch = previous_;
        if (owns_thread_set_) thread_scratch_leased = false;
    }
    ScratchLease(const ScratchLease &) = delete;
    ScratchLease &operator=(const ScratchLease &) = delete;

  private:
    std::unique_lock<std::mutex> lock_;
    std::optional<Scratch> own_;
    Scratch *previous_;
    bool owns_thread_set_ = false;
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

// The three 6j Racah sums of the 9j's term x (doubled), by the sum over x of (2x + 1) times the
// product of three 6j symbols.
struct NineJTerm {
    RacahSum s[3];
    /// False when a sum is empty: the term is 0.
    bool nonzero() const {
        return s[0].kmin <= s[0].kmax && s[1].kmin <= s[1].kmax && s[2].kmin <= s[2].kmax;
    }
};
NineJTerm ninej_term(const i64 (&j)[9], i64 x) {
    return {{sixj_sum(j[0], j[3], j[6], j[7], j[8], x), sixj_sum(j[1], j[4], j[7], j[3], x, j[5]),
             sixj_sum(j[2], j[5], j[8], x, j[0], j[1])}};
}

// The triangle coefficients squared of the term x that its three 6j sums leave out.
void push_ninej_term_deltas(FactorialQuotient &q, const i64 (&j)[9], i64 x) {
    push_delta_squared(q.num, q.den, j[0], j[8], x);
    push_delta_squared(q.num, q.den, j[7], j[3], x);
    push_delta_squared(q.num, q.den, j[1], x, j[5]);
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

struct Slot {
    Key key;
    double value = 0.0;
};
static_assert(sizeof(Slot) + sizeof(std::uint32_t) <= kWignerMemoEntryBytes);
static_assert(std::is_trivially_copyable_v<Slot> && std::is_trivially_destructible_v<Slot>,
              "slots live in calloc'd memory");

} // namespace

/// The process's memo of Wigner symbols. Its table is sized from the memory budget when it is
/// made (at the first store after a clear): its floor always, up to a share of the budget.
class WignerMemo {
  public:
    bool find(const Key &key, double &out) const {
        const u64 h = key_hash(key);
        const std::lock_guard lock(stripe(h).mutex);
        if (count_ == 0) return false;
        const std::size_t i = h & (count_ - 1);
        // The tag first: a miss, the usual answer for a first evaluation, then reads only the
        // small tag array, which stays in cache, and not a slot in a table of megabytes.
        if (tags_[i] != tag_of(h)) return false;
        const Slot &slot = slots_[i];
        if (!(slot.key == key)) return false;
        out = slot.value;
        return true;
    }
    void store(const Key &key, double value) {
        const u64 h = key_hash(key);
        if (!allocated()) allocate();
        Stripe &s = stripe(h);
        const std::lock_guard lock(s.mutex);
        if (count_ == 0) return; // a cap too small for a table
        const std::size_t i = h & (count_ - 1);
        Slot &slot = slots_[i];
        if (slot.key.kind == 0) ++s.entries;
        slot.key = key;
        slot.value = value;
        tags_[i] = tag_of(h);
    }
    std::size_t entries() const {
        std::size_t total = 0;
        for (const Stripe &s : stripes_) {
            const std::lock_guard lock(s.mutex);
            total += s.entries;
        }
        return total;
    }
    std::size_t bytes() const {
        const std::lock_guard lock(stripes_[0].mutex);
        return count_ * kWignerMemoEntryBytes;
    }
    void set_cap(std::size_t bytes) {
        const AllStripes all(*this);
        cap_ = bytes;
        drop();
    }
    /// Frees the table; the next store makes one of the size the budget allows then.
    void clear() {
        const AllStripes all(*this);
        drop();
    }

  private:
    using u32 = std::uint32_t;
    // Slot i is guarded by the mutex of stripe i % kStripes, so that threads evaluating symbols
    // side by side seldom wait for one another. A table has at least kStripes slots (or none),
    // so the stripe is the low hash bits whatever the table's size. count_, storage_, slots_,
    // tags_, cap_ and tried_ change only with every stripe held; reading them under any one
    // stripe is safe (tried_ is also read without one, as a hint that store() re-checks).
    static constexpr std::size_t kStripes = 16;
    struct alignas(64) Stripe {
        mutable std::mutex mutex;
        std::size_t entries = 0; // occupied slots of this stripe
    };
    class AllStripes {
      public:
        explicit AllStripes(const WignerMemo &m) : m_(m) {
            for (const Stripe &s : m_.stripes_) s.mutex.lock();
        }
        ~AllStripes() {
            for (const Stripe &s : m_.stripes_) s.mutex.unlock();
        }
        AllStripes(const AllStripes &) = delete;
        AllStripes &operator=(const AllStripes &) = delete;

      private:
        const WignerMemo &m_;
    };

    Stripe &stripe(u64 h) const { return stripes_[h & (kStripes - 1)]; }
    // The hash bits the slot index does not use, never 0 (an empty tag).
    static u32 tag_of(u64 h) { return static_cast<u32>(h >> 32) | 1u; }

    bool allocated() const { return tried_.load(std::memory_order_acquire); }
    // With every stripe held.
    void drop() noexcept {
        storage_.reset();
        slots_ = nullptr;
        tags_ = nullptr;
        count_ = 0;
        tried_.store(false, std::memory_order_release);
        for (Stripe &s : stripes_) s.entries = 0;
        report();
    }
    void report() const noexcept {
        try {
            memory_account().set_used(MemoryHolder::WignerMemo, count_ * kWignerMemoEntryBytes);
        } catch (const std::bad_alloc &) {
        }
    }
    // The bytes the budget allows the table now: its floor, else a share of the budget while it
    // has room, never above the cap.
    std::size_t allowed_bytes() const noexcept {
        std::size_t bytes = std::min(cap_, kWignerMemoFloor);
        try {
            const MemoryAccount &account = memory_account();
            const std::size_t share = std::min(cap_, account.limit() / kWignerMemoShare);
            const std::size_t room = account.room_for(MemoryHolder::WignerMemo);
            if (share > bytes) bytes = std::max(bytes, std::min(share, kWignerMemoFloor + room));
        } catch (const std::bad_alloc &) {
        }
        return bytes;
    }
    // The table on the first store. calloc: a large table comes as fresh zero pages, touched
    // only where a slot is used, instead of megabytes written on a process's first symbol.
    // All-zero bytes are an empty slot and an empty tag. The tags follow the slots in one block.
    void allocate() {
        const AllStripes all(*this);
        if (tried_.load(std::memory_order_relaxed)) return;
        const std::size_t n = std::bit_floor(allowed_bytes() / kWignerMemoEntryBytes);
        if (n >= kStripes) {
            storage_.reset(static_cast<std::byte *>(std::calloc(n, sizeof(Slot) + sizeof(u32))));
            if (!storage_) throw std::bad_alloc();
            slots_ = reinterpret_cast<Slot *>(storage_.get());
            tags_ = reinterpret_cast<u32 *>(storage_.get() + n * sizeof(Slot));
            count_ = n;
        }
        report();
        tried_.store(true, std::memory_order_release);
    }

    mutable std::array<Stripe, kStripes> stripes_;
    struct Free {
        void operator()(std::byte *p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::byte[], Free> storage_; // the slots, then the tags
    Slot *slots_ = nullptr;                      // count_ of them, a power of two
    u32 *tags_ = nullptr;                        // count_ of them
    std::size_t count_ = 0;
    std::atomic<bool> tried_{false}; // the table was set up (or the cap allows none)
    std::size_t cap_ = kWignerMemoCapBytes;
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
// Fast path: the same value in double-word arithmetic with a proven error bound, used only when
// the bound shows which double the exact value rounds to.
//
// A double-word number is hi + lo with |lo| <= ulp(hi) / 2 (about 106 bits), times 2^exp kept
// apart so that products of factorials cannot overflow. Each operation below is one of the
// standard double-word algorithms (Dekker's exact product; the error-free sums), whose relative
// error is at most a few u^2, u = 2^-53; the bound charges kOpError = 2^-96, a hundred times
// more, per operation. Products of factorial table entries are taken in 128-bit integers (Wide,
// below), each within 2^-108 of its value, and charged the same. When the interval
// [value - bound, value + bound] lies between two rounding boundaries of the double nearest to
// it, that double is the correctly rounded exact value; otherwise (a midpoint or zero too close, or
// arguments beyond the tables) the exact evaluation decides, so results are the exact path's bits
// either way.

struct DW {
    double hi = 0.0, lo = 0.0;
    int exp = 0; // value (hi + lo) * 2^exp
};

constexpr double kOpError = 0x1p-96;

DW fast_two_sum(double a, double b, int exp) { // |a| >= |b| or a == 0
    const double s = a + b;
    return {s, b - (s - a), exp};
}

void split(double a, double &h, double &l) {
    const double c = 134217729.0 * a; // 2^27 + 1; |a| stays far below 2^996
    h = c - (c - a);
    l = a - h;
}

// a * b exactly as p + e, by Dekker's product (the build never contracts it into FMAs). A fused
// multiply-add would give the same exact p and e, but Dekker's keeps the module to baseline
// x86-64 instructions, the same code on every node.
[[gnu::always_inline]] inline void two_prod(double a, double b, double &p, double &e) {
    p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

// The binary exponent of a normal double, and 2^k for k in the normal range: plain bit
// manipulation, where ilogb and ldexp are library calls.
int exponent_of(double v) { return static_cast<int>((std::bit_cast<u64>(v) >> 52) & 0x7ff) - 1023; }
double power_of_two(int k) { return std::bit_cast<double>(static_cast<u64>(k + 1023) << 52); }

// v * 2^e, by one multiplication where 2^e is a normal double.
double scaled(double v, int e) {
    return e > -1000 && e < 1000 ? v * power_of_two(e) : std::ldexp(v, e);
}

// Keeps |hi| in [1, 2^64) by moving powers of two into exp (exact: scaling by a power of two
// keeps every bit of hi, and of lo unless lo is negligibly small).
DW normalized(DW x) {
    const int k = exponent_of(x.hi);
    if ((k >= 0 && k < 64) || x.hi == 0.0) return x;
    const double scale = power_of_two(-k);
    return {x.hi * scale, x.lo * scale, x.exp + k};
}

[[gnu::always_inline]] inline DW mul(const DW &x, const DW &y) {
    double p, e;
    two_prod(x.hi, y.hi, p, e);
    e += x.hi * y.lo + x.lo * y.hi;
    return normalized(fast_two_sum(p, e, x.exp + y.exp));
}

[[gnu::always_inline]] inline DW mul(const DW &x, double y) { // y an integer below 2^53, so exact
    double p, e;
    if (y < 0x1p26) {
        // y is its own high half in Dekker's product (at most 26 significant bits, low half 0).
        p = x.hi * y;
        double ah, al;
        split(x.hi, ah, al);
        e = (ah * y - p) + al * y;
    } else {
        two_prod(x.hi, y, p, e);
    }
    e += x.lo * y;
    return normalized(fast_two_sum(p, e, x.exp));
}

// x / y: the quotient of the mantissas (Joldes, Muller and Popescu's DWDivDW1), exponents apart.
[[gnu::always_inline]] inline DW div(const DW &x, const DW &y) {
    const double q = x.hi / y.hi;
    double rh, rl;
    two_prod(y.hi, q, rh, rl);
    const DW r = fast_two_sum(rh, rl + y.lo * q, 0);
    const double d = (x.hi - r.hi) + (x.lo - r.lo);
    return normalized(fast_two_sum(q, d / y.hi, x.exp - y.exp));
}

// x - y for double-words of the same exponent.
[[gnu::always_inline]] inline DW sub(const DW &x, const DW &y) {
    const double s = x.hi - y.hi;
    const double bb = s - x.hi;
    const double err = (x.hi - (s - bb)) + (-y.hi - bb);
    return normalized(fast_two_sum(s, err + (x.lo - y.lo), x.exp));
}

// Aligns y to x's exponent (y's exponent at most 900 above x's).
DW aligned(const DW &y, int exp) {
    const int shift = y.exp - exp;
    if (shift < -1000) return {0.0, 0.0, exp}; // far below a rounding error of x
    const double scale = power_of_two(shift);
    return {y.hi * scale, y.lo * scale, exp};
}

// A positive number m * 2^(e - 127): the factorials of a prefactor are multiplied in integer
// arithmetic, three 64-bit multiplications a product where a double-word product takes two dozen
// dependent floating-point operations. Table entries have m in [2^127, 2^128).
struct Wide {
    u128 m = u128{1} << 127;
    int e = 0;
};

// a * b: m = a.m b.m / 2^128 without a0 b0 and the low halves of the cross terms (less than 3
// units in all, below the exact value); nothing is shifted back up, so m may shrink. A product of
// n normalised entries, however grouped, has m of at least about 2^(128 - n): by induction,
// 2^(128 - n1) 2^(128 - n2) / 2^128.
[[gnu::always_inline]] inline Wide mul_entry(const Wide &a, const Wide &b) {
    const u64 a1 = static_cast<u64>(a.m >> 64), a0 = static_cast<u64>(a.m);
    const u64 b1 = static_cast<u64>(b.m >> 64), b0 = static_cast<u64>(b.m);
    const u128 q = static_cast<u128>(a1) * b1 + ((static_cast<u128>(a1) * b0) >> 64) +
                   ((static_cast<u128>(a0) * b1) >> 64);
    return {q, a.e + b.e + 1};
}

// m shifted up to [2^127, 2^128) (m > 0), exactly.
[[gnu::always_inline]] inline Wide normalized(const Wide &w) {
    const u64 hi = static_cast<u64>(w.m >> 64);
    const int shift = hi != 0 ? std::countl_zero(hi) : 64 + std::countl_zero(static_cast<u64>(w.m));
    return {w.m << shift, w.e - shift};
}

// The double-word of w (hi in [1, 2)), its bits below the top 106 dropped (less than 2^-104).
// Both parts below 2^53, converted as signed integers: one instruction each.
[[gnu::always_inline]] inline DW to_dw(const Wide &w) {
    const Wide n = normalized(w);
    const double hi = static_cast<double>(static_cast<i64>(n.m >> 75)) * 0x1p-52;
    const double lo =
        static_cast<double>(static_cast<i64>(static_cast<u64>(n.m >> 22) & ((u64{1} << 53) - 1))) *
        0x1p-105;
    return fast_two_sum(hi, lo, n.e);
}

// n!, sqrt(n!) and their reciprocals for n <= kTableMax, each as a Wide (its top 128 bits, within
// 2^-126), built once with exact integer arithmetic.
constexpr i64 kTableMax = 300;

struct FactorialTables {
    Wide wf[kTableMax + 1], wsf[kTableMax + 1], inv_wf[kTableMax + 1], inv_wsf[kTableMax + 1];
    FactorialTables() {
        Mpz n_fact, scaled, root;
        mpz_set_ui(n_fact.get(), 1);
        for (i64 n = 0; n <= kTableMax; ++n) {
            if (n > 1) mpz_mul_ui(n_fact.get(), n_fact.get(), static_cast<unsigned long>(n));
            wf[n] = wide_of(n_fact.get(), 0);
            // sqrt(n!) = sqrt(n! 4^s) / 2^s, with s giving the root at least 130 bits.
            const i64 s = 130;
            mpz_mul_2exp(scaled.get(), n_fact.get(), 2 * s);
            mpz_sqrt(root.get(), scaled.get());
            wsf[n] = wide_of(root.get(), -static_cast<int>(s));
            inv_wf[n] = reciprocal_of(n_fact.get(), 0);
            inv_wsf[n] = reciprocal_of(root.get(), -static_cast<int>(s));
        }
    }
    // 1 / (z * 2^exp) as a Wide (z > 0): floor(2^L / z) carries at least 130 bits.
    static Wide reciprocal_of(mpz_srcptr z, int exp) {
        Mpz q;
        const i64 L = static_cast<i64>(mpz_sizeinbase(z, 2)) + 130;
        mpz_set_ui(q.get(), 1);
        mpz_mul_2exp(q.get(), q.get(), static_cast<mp_bitcnt_t>(L));
        mpz_tdiv_q(q.get(), q.get(), z);
        return wide_of(q.get(), -static_cast<int>(L) - exp);
    }
    // z * 2^exp as a Wide (z > 0): its top 128 bits, truncated (z has at least 128 bits, or is
    // exact in them).
    static Wide wide_of(mpz_srcptr z, int exp) {
        Mpz top;
        const i64 bits = static_cast<i64>(mpz_sizeinbase(z, 2));
        // top = z 2^(128 - bits), truncated: in [2^127, 2^128).
        if (bits >= 128)
            mpz_tdiv_q_2exp(top.get(), z, static_cast<mp_bitcnt_t>(bits - 128));
        else
            mpz_mul_2exp(top.get(), z, static_cast<mp_bitcnt_t>(128 - bits));
        Mpz low;
        mpz_tdiv_r_2exp(low.get(), top.get(), 64);
        mpz_tdiv_q_2exp(top.get(), top.get(), 64);
        const u128 m = (static_cast<u128>(mpz_get_ui(top.get())) << 64) | mpz_get_ui(low.get());
        // z 2^exp = m 2^(bits - 128 + exp) = m 2^(e - 127).
        return {m, static_cast<int>(bits) - 1 + exp};
    }
};

// Trivially destructible, so it may be used while the process exits.
static_assert(std::is_trivially_destructible_v<FactorialTables>);
const FactorialTables &tables() {
    static const FactorialTables t;
    return t;
}

// The rounded double of sign * value, when `relative_error` (a bound on the error of value
// relative to it) decides it.
[[gnu::always_inline]] inline std::optional<double> decided(const DW &value, double relative_error,
                                                            bool negative) {
    const double hi = std::fabs(value.hi), lo = value.hi < 0 ? -value.lo : value.lo;
    if (hi == 0.0 || !(relative_error < 0x1p-60)) return std::nullopt;
    const int e = exponent_of(hi) + value.exp;      // hi is normal: value is normalised
    if (e < -1000 || e > 1000) return std::nullopt; // subnormal or huge: the exact path
    // The exact value lies within lo +- eps of hi; it rounds to hi when that interval stays
    // inside the half-gaps around hi (the gap below is half as wide at a power of two).
    const double eps = 2.0 * relative_error * hi;
    // Half the gaps to the neighbours of hi (a normal double); below a power of two the gap is
    // half as wide.
    const double ulp = power_of_two(exponent_of(hi) - 52);
    const bool power = (std::bit_cast<u64>(hi) & ((u64{1} << 52) - 1)) == 0;
    const double up = ulp / 2, down = power ? ulp / 4 : ulp / 2;
    if (!(lo + eps < up && lo - eps > -down)) return std::nullopt;
    const double v = scaled(hi, value.exp);
    return negative ? -v : v;
}

// The fast paths of the 3j and 6j: sign * sqrt(prod sq_num! / prod sq_den!) * T0 * x / y, with
// T0 the sum's first term and x / y its Horner quotient, the value signed_root would give.
// Nothing when undecided.
/// The fast path's switch (for tests): an atomic, relaxed; a forked child keeps it.
struct FastPathState {
    std::atomic<bool> enabled{true};
};
FastPathState fast_path;
// Evaluations the fast path decided on this thread: a count of the thread's own, since one
// shared by threads evaluating side by side would bounce its cache line between them.
[[gnu::tls_model("initial-exec")]] thread_local std::size_t fast_path_decided = 0;

// The Horner quotient H = x / y of racah_sum in double-words, with `err` set to a bound on
// |H - exact H|; false when the terms grow past the range. Horner's scheme from the last term,
// without division: x' = d y - n x, y' = d y, with r_k = n / d from step(k, n, d). Every factor
// is at most kTableMax + 1 and at most five multiply, so n and d are integers below 2^53, exact
// in a double.
template <class Step>
[[gnu::always_inline]] inline bool horner_steps(i64 kmin, i64 kmax, const Step &step, DW &quotient,
                                                double &err) {
    DW x{1.0, 0.0, 0}, y{1.0, 0.0, 0};
    err = 0.0;
    for (i64 k = kmax - 1; k >= kmin; --k) {
        double n = 1.0, d = 1.0;
        step(k, n, d);
        const DW dy = mul(y, d);
        const DW nx_own = mul(x, n);
        if (nx_own.exp - dy.exp > 900) return false;
        const DW nx = aligned(nx_own, dy.exp);
        const DW next = sub(dy, nx);
        // In terms of H = x / y, H' = 1 - (n / d) H: the old error scaled by n / d, and the
        // rounding of d y, n x and their difference, each at most kOpError of its magnitude (y's
        // own accumulated rounding cancels in x / y).
        const double ratio = std::fabs(nx.hi) / std::fabs(dy.hi);
        err = err * n / d + kOpError * (3.0 + 3.0 * ratio);
        x = next;
        y = dy;
    }
    quotient = div(x, y);
    // The division's own rounding.
    err += 2.0 * kOpError * std::fabs(scaled(quotient.hi, quotient.exp));
    return true;
}

[[gnu::always_inline]] inline bool horner(const RacahSum &s, DW &quotient, double &err) {
    return horner_steps(
        s.kmin, s.kmax,
        [&](i64 k, double &n, double &d) {
            for (const auto &f : s.num)
                (f.slope > 0 ? n : d) *= static_cast<double>(f.slope > 0 ? f.at(k) + 1 : f.at(k));
            for (const auto &f : s.den)
                (f.slope > 0 ? d : n) *= static_cast<double>(f.slope > 0 ? f.at(k) + 1 : f.at(k));
        },
        quotient, err);
}

// The product of table entries e[Lo, Hi) by halves, so that products wait on one another only
// along the tree's depth. Over at most 16 entries every m stays above 2^111 (mul_entry), so each
// product's error is below 3 2^-111 of it, far inside the kOpError each is charged.
template <std::size_t Lo, std::size_t Hi, std::size_t N>
[[gnu::always_inline]] inline Wide tree_product(const std::array<const Wide *, N> &e) {
    if constexpr (Hi - Lo == 1) {
        return *e[Lo];
    } else {
        constexpr std::size_t mid = (Lo + Hi) / 2;
        return mul_entry(tree_product<Lo, mid>(e), tree_product<mid, Hi>(e));
    }
}

/// The product of the entries of `num` and of `inv_den` (reciprocals of a denominator's), by
/// halves, as a double-word: the prefactor's quotient without a division.
template <std::size_t N, std::size_t M>
[[gnu::always_inline]] inline DW quotient_of(const std::array<const Wide *, N> &num,
                                             const std::array<const Wide *, M> &inv_den) {
    static_assert(N >= 1 && N <= 16 && M >= 1 && M <= 16);
    return to_dw(
        mul_entry(normalized(tree_product<0, N>(num)), normalized(tree_product<0, M>(inv_den))));
}

// (-1)^odd prefactor ratio, with the Horner quotient's error bound `err` and `ops` roundings of
// the rest; nothing when undecided.
[[gnu::always_inline]] inline std::optional<double>
signed_root_of(const DW &prefactor, const DW &ratio, double err, int ops, bool odd) {
    // A sum too close to zero for the bound goes to the exact path.
    const double magnitude = std::fabs(scaled(ratio.hi, ratio.exp));
    if (!(magnitude > 0.0) || !(err < magnitude * 0x1p-62)) return std::nullopt;
    const DW value = mul(prefactor, ratio);
    // Table entries and products: a few kOpError each; the Horner error relative to the sum's
    // magnitude.
    const double relative = err / magnitude * 1.01 + kOpError * (2.0 * ops + 16.0);
    return decided(value, relative, odd != (ratio.hi < 0));
}

// The 6j's fast path straight from its arguments (a valid 6j), without the general lists of
// factorial arguments: the same sum and prefactor as sixj_sum and evaluate_6j give signed_root.
[[gnu::always_inline]] inline std::optional<double> fast_6j_decided(i64 a, i64 b, i64 c, i64 d,
                                                                    i64 e, i64 f) {
    const i64 al[4] = {(a + b + c) / 2, (a + e + f) / 2, (d + b + f) / 2, (d + e + c) / 2};
    const i64 be[3] = {(a + b + d + e) / 2, (b + c + e + f) / 2, (c + a + f + d) / 2};
    const i64 kmin = std::max({al[0], al[1], al[2], al[3]});
    const i64 kmax = std::min({be[0], be[1], be[2]});
    const i64 top = std::max({be[0], be[1], be[2]});
    // Every table index below is at most kmax + 2 or top - kmin.
    if (kmin > kmax || kmax - kmin > 64 || kmax + 2 > kTableMax || top - kmin > kTableMax)
        return std::nullopt;
    const FactorialTables &t = tables();
    const i64 triads[4][3] = {{a, b, c}, {a, e, f}, {d, b, f}, {d, e, c}};
    std::array<const Wide *, 13> num;
    std::array<const Wide *, 11> den;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto &[x, y, z] = triads[i];
        num[3 * i] = &t.wsf[(x + y - z) / 2];
        num[3 * i + 1] = &t.wsf[(x - y + z) / 2];
        num[3 * i + 2] = &t.wsf[(-x + y + z) / 2];
        den[i] = &t.inv_wsf[(x + y + z) / 2 + 1];
        den[4 + i] = &t.inv_wf[kmin - al[i]];
    }
    num[12] = &t.wf[kmin + 1];
    for (std::size_t j = 0; j < 3; ++j) den[8 + j] = &t.inv_wf[be[j] - kmin];
    DW ratio;
    double err = 0.0;
    const auto step = [&](i64 k, double &n, double &dd) {
        n = static_cast<double>((k + 2) * (be[0] - k) * (be[1] - k) * (be[2] - k));
        dd = static_cast<double>((k + 1 - al[0]) * (k + 1 - al[1]) * (k + 1 - al[2]) *
                                 (k + 1 - al[3]));
    };
    if (!horner_steps(kmin, kmax, step, ratio, err)) return std::nullopt;
    const int ops = (13 + 1) + (11 + 1) + 2 + static_cast<int>(kmax - kmin);
    return signed_root_of(quotient_of(num, den), ratio, err, ops, (kmin & 1) != 0);
}

// The 3j's fast path straight from its arguments (a 3j past the selection rules): the same sum
// and prefactor as evaluate_3j gives signed_root.
[[gnu::always_inline]] inline std::optional<double> fast_3j_decided(i64 j1, i64 j2, i64 j3, i64 m1,
                                                                    i64 m2, i64 m3) {
    // sum_k (-1)^k / [k! (c1 + k)! (c2 + k)! (d1 - k)! (d2 - k)! (d3 - k)!]
    const i64 c1 = (j3 - j2 + m1) / 2, c2 = (j3 - j1 - m2) / 2;
    const i64 d1 = (j1 + j2 - j3) / 2, d2 = (j1 - m1) / 2, d3 = (j2 + m2) / 2;
    const i64 kmin = std::max<i64>({0, -c1, -c2}), kmax = std::min({d1, d2, d3});
    const i64 half_sum = (j1 + j2 + j3) / 2;
    // Every table index below is at most one of these.
    const i64 top = std::max(
        {half_sum + 1, kmax + 1, c1 + kmax + 1, c2 + kmax + 1, std::max({d1, d2, d3}) - kmin});
    if (kmin > kmax || kmax - kmin > 64 || top > kTableMax) return std::nullopt;
    const FactorialTables &t = tables();
    const std::array<const Wide *, 9> num = {
        &t.wsf[(j1 + j2 - j3) / 2], &t.wsf[(j1 - j2 + j3) / 2], &t.wsf[(-j1 + j2 + j3) / 2],
        &t.wsf[(j1 + m1) / 2],      &t.wsf[(j1 - m1) / 2],      &t.wsf[(j2 + m2) / 2],
        &t.wsf[(j2 - m2) / 2],      &t.wsf[(j3 + m3) / 2],      &t.wsf[(j3 - m3) / 2]};
    const std::array<const Wide *, 7> den = {
        &t.inv_wsf[half_sum + 1], &t.inv_wf[kmin],      &t.inv_wf[c1 + kmin], &t.inv_wf[c2 + kmin],
        &t.inv_wf[d1 - kmin],     &t.inv_wf[d2 - kmin], &t.inv_wf[d3 - kmin]};
    DW ratio;
    double err = 0.0;
    const auto step = [&](i64 k, double &n, double &d) {
        n = static_cast<double>((d1 - k) * (d2 - k) * (d3 - k));
        d = static_cast<double>((k + 1) * (c1 + k + 1) * (c2 + k + 1));
    };
    if (!horner_steps(kmin, kmax, step, ratio, err)) return std::nullopt;
    const int ops = (9 + 1) + (7 + 1) + 2 + static_cast<int>(kmax - kmin);
    // (-1)^(j1 - j2 - m3) (-1)^kmin sign(x)
    return signed_root_of(quotient_of(num, den), ratio, err, ops,
                          (((j1 - j2 - m3) / 2 + kmin) & 1) != 0);
}

// The 9j of evaluate_9j in double-words: sqrt(R) * sum over x of (-1)^x (x + 1) B_x H1 H2 H3,
// with R the six row and column triads, B_x the squared x triads and the three sums' first terms,
// and H_i their Horner quotients. Each term's error is bounded on its own; the sum of the bounds
// and of the sum's own roundings, against the sum's magnitude, decides. Doubled spins up to 60
// only, where every magnitude stays inside a double's range.
[[gnu::always_inline]] inline std::optional<double> fast_9j_decided(const i64 (&j)[9], i64 xmin,
                                                                    i64 xmax) {
    if (*std::max_element(j, j + 9) > 60 || (xmax - xmin) / 2 + 1 > 64) return std::nullopt;
    const FactorialTables &t = tables();
    const i64 j1 = j[0], j2 = j[1], j3 = j[2], j4 = j[3], j5 = j[4], j6 = j[5], j7 = j[6],
              j8 = j[7], j9 = j[8];

    FactorialQuotient root;
    push_delta_squared(root.num, root.den, j1, j2, j3);
    push_delta_squared(root.num, root.den, j4, j5, j6);
    push_delta_squared(root.num, root.den, j7, j8, j9);
    push_delta_squared(root.num, root.den, j1, j4, j7);
    push_delta_squared(root.num, root.den, j2, j5, j8);
    push_delta_squared(root.num, root.den, j3, j6, j9);
    // sqrt(R): 18 entries over 6, in trees of at most 16.
    std::array<const Wide *, 18> rnum;
    std::array<const Wide *, 6> rden;
    for (std::size_t k = 0; k < 18; ++k) rnum[k] = &t.wsf[root.num.v[k]];
    for (std::size_t k = 0; k < 6; ++k) rden[k] = &t.inv_wsf[root.den.v[k]];
    const DW root_value =
        to_dw(mul_entry(normalized(mul_entry(normalized(tree_product<0, 9>(rnum)),
                                             normalized(tree_product<9, 18>(rnum)))),
                        normalized(tree_product<0, 6>(rden))));
    const int root_ops = 18 + 6 + 3;

    struct Term {
        DW value;
        double err; // absolute, in units of 2^value.exp
    };
    Small<Term, 64> terms;
    for (i64 x = xmin; x <= xmax; x += 2) {
        const NineJTerm term_sums = ninej_term(j, x);
        if (!term_sums.nonzero()) continue;
        const RacahSum(&s)[3] = term_sums.s;
        FactorialQuotient b;
        push_ninej_term_deltas(b, j, x);
        bool negative = (x & 1) != 0; // (-1)^(2x)
        DW h[3];
        double e[3];
        int ops = 0;
        for (int i = 0; i < 3; ++i) {
            // Doubled spins up to 60: every argument is at most 121, inside the tables.
            append_at(b.num, s[i].num, s[i].kmin, 1);
            append_at(b.den, s[i].den, s[i].kmin, 1);
            if (!horner(s[i], h[i], e[i])) return std::nullopt;
            negative = negative != ((s[i].kmin & 1) != 0);
            ops += static_cast<int>(s[i].kmax - s[i].kmin) + 2;
        }
        // B_x: 12 entries over 24 (three triads, and the sums' first terms), in trees of 12.
        std::array<const Wide *, 12> bnum;
        std::array<const Wide *, 24> bden;
        for (std::size_t k = 0; k < 12; ++k) bnum[k] = &t.wf[b.num.v[k]];
        for (std::size_t k = 0; k < 24; ++k) bden[k] = &t.inv_wf[b.den.v[k]];
        ops += 12 + 24 + 3;
        // P = (x + 1) H1 H2 H3, and a bound on its error from the H_i's (first order, with the
        // others' bounds added to their magnitudes for the rest).
        double mag[3];
        for (int i = 0; i < 3; ++i) mag[i] = std::fabs(scaled(h[i].hi, h[i].exp));
        const double perr =
            static_cast<double>(x + 1) * (e[0] * (mag[1] + e[1]) * (mag[2] + e[2]) +
                                          mag[0] * e[1] * (mag[2] + e[2]) + mag[0] * mag[1] * e[2]);
        const DW p = mul(mul(mul(h[0], h[1]), h[2]), static_cast<double>(x + 1));
        const DW bx = to_dw(mul_entry(normalized(mul_entry(normalized(tree_product<0, 12>(bnum)),
                                                           normalized(tree_product<0, 12>(bden)))),
                                      normalized(tree_product<12, 24>(bden))));
        DW term = mul(bx, p);
        if (negative) term.hi = -term.hi, term.lo = -term.lo;
        const double bmag = std::fabs(scaled(bx.hi, bx.exp));
        const double pmag = std::fabs(scaled(p.hi, p.exp));
        if (!std::isfinite(bmag * (pmag + perr)) || bmag == 0.0) return std::nullopt;
        // In absolute units: B_x times P's error, and the products' roundings.
        const double abs_err = bmag * perr + bmag * pmag * kOpError * (2.0 * ops + 16.0);
        terms.push({term, scaled(abs_err, -term.exp)});
    }
    if (terms.n == 0) return std::nullopt;
    // The sum at the largest exponent; each addition rounds by at most kOpError of the
    // magnitudes, so n additions by n kOpError of the sum of |terms| at most.
    int top = terms.v[0].value.exp;
    for (const Term &tm : terms) top = std::max(top, tm.value.exp);
    DW total{0.0, 0.0, top};
    double err = 0.0, mags = 0.0;
    for (const Term &tm : terms) {
        const DW a = aligned(tm.value, top);
        // total + a at the common scale: the error-free sum of the high parts, then the rest.
        const double sum = total.hi + a.hi;
        const double back = sum - total.hi;
        const double rest = (total.hi - (sum - back)) + (a.hi - back);
        total = fast_two_sum(sum, rest + (total.lo + a.lo), top);
        err += scaled(tm.err, tm.value.exp - top);
        mags += std::fabs(a.hi);
    }
    err += kOpError * static_cast<double>(terms.n + 2) * mags;
    const double magnitude = std::fabs(scaled(total.hi, total.exp - top));
    if (!(magnitude > 0.0) || !(err < magnitude * 0x1p-62)) return std::nullopt;
    const DW value = mul(total, root_value);
    const double relative = err / magnitude * 1.01 + kOpError * (2.0 * root_ops + 16.0);
    return decided(value, relative, total.hi < 0);
}

std::optional<double> fast_9j(const i64 (&j)[9], i64 xmin, i64 xmax) {
    if (!fast_path.enabled.load(std::memory_order_relaxed)) return std::nullopt;
    const std::optional<double> out = fast_9j_decided(j, xmin, xmax);
    if (out) ++fast_path_decided;
    return out;
}

std::optional<double> fast_3j(i64 j1, i64 j2, i64 j3, i64 m1, i64 m2, i64 m3) {
    if (!fast_path.enabled.load(std::memory_order_relaxed)) return std::nullopt;
    const std::optional<double> out = fast_3j_decided(j1, j2, j3, m1, m2, m3);
    if (out) ++fast_path_decided;
    return out;
}

std::optional<double> fast_6j(i64 a, i64 b, i64 c, i64 d, i64 e, i64 f) {
    if (!fast_path.enabled.load(std::memory_order_relaxed)) return std::nullopt;
    const std::optional<double> out = fast_6j_decided(a, b, c, d, e, f);
    if (out) ++fast_path_decided;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The symbols (doubled arguments, selection rules already passed)

// (-1)^(phase + kmin) sign(x) sqrt(N x^2 / (D y^2)) for the Racah sum x / y of `s` and the
// factorial quotient N / D of `p` (which still lacks the sum's factorials at kmin), rounded
// once; too_large, with no work done, past the budget. Exact: the callers have tried their fast
// paths. Under a ScratchLease.
WignerValue signed_root(const RacahSum &s, FactorialQuotient &p, i64 phase) {
    append_at(p.num, s.num, s.kmin, 2);
    append_at(p.den, s.den, s.kmin, 2);
    p.sort();
    const SumCost cost = sum_cost(s);
    if (cost.bits > kMaxBits || cost.work > kMaxHornerWork || (!p.small() && p.bits() > kMaxBits))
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
    if (const std::optional<double> v = fast_3j(j1, j2, j3, m1, m2, m3)) return {*v, false};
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
    if (const std::optional<double> v = fast_6j(a, b, c, d, e, f)) return {*v, false};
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
    if (const std::optional<double> v = fast_9j(j, xmin, xmax)) return {*v, false};

    // Cost of every 6j sum at every x, refused as a whole before any work. Doubled spins up to
    // 400 stay far inside the budget (at most 400 steps of 80 bits per sum, 1200 sums).
    double work = 0, bits = 0;
    const bool small = *std::max_element(j, j + 9) <= 400;
    for (i64 x = xmin; !small && x <= xmax; x += 2) {
        const NineJTerm term = ninej_term(j, x);
        for (const RacahSum &s : term.s) {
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
    if (!pref.small() && pref.bits() > kMaxBits) return {0.0, true};

    Mpq total, term;
    Scratch &w = scratch();
    Mpz &x1 = w.x, &y1 = w.y, &x2 = w.x2, &y2 = w.y2, &N = w.N, &D = w.D;
    for (i64 x = xmin; x <= xmax; x += 2) {
        const NineJTerm term_sums = ninej_term(j, x);
        if (!term_sums.nonzero()) continue;
        const RacahSum(&s)[3] = term_sums.s;
        FactorialQuotient p;
        push_ninej_term_deltas(p, j, x);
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
    // A column (upper, lower) as one integer that orders like the pair: spins are never
    // negative. Exchanging upper and lower is a rotation by 32 bits.
    const auto column = [](std::int32_t up, std::int32_t low) {
        return (static_cast<u64>(static_cast<std::uint32_t>(up)) << 32) |
               static_cast<std::uint32_t>(low);
    };
    const auto flip = [](u64 col) { return (col << 32) | (col >> 32); };
    const auto sort3 = [](u64 &x, u64 &y, u64 &z) {
        if (y < x) std::swap(x, y);
        if (z < y) std::swap(y, z);
        if (y < x) std::swap(x, y);
    };
    const u64 base[3] = {column(a, d), column(b, e), column(c, f)};
    std::array<u64, 3> best{};
    for (int swap = 0; swap < 4; ++swap) {
        // swap = 1, 2, 3 exchanges upper and lower in every column but column swap - 1.
        std::array<u64, 3> cols = {base[0], base[1], base[2]};
        if (swap != 0)
            for (int i = 0; i < 3; ++i)
                if (i != swap - 1)
                    cols[static_cast<std::size_t>(i)] = flip(cols[static_cast<std::size_t>(i)]);
        sort3(cols[0], cols[1], cols[2]);
        if (swap == 0 || cols < best) best = cols;
    }
    Key k;
    k.kind = 6;
    for (std::size_t i = 0; i < 3; ++i) {
        k.v[i] = static_cast<std::int32_t>(best[i] >> 32);
        k.v[i + 3] = static_cast<std::int32_t>(best[i] & 0xffffffffu);
    }
    return k;
}

} // namespace

Status check_wigner_spins(std::span<const std::int32_t> doubled_spins) {
    for (const std::int32_t s : doubled_spins) ZQ_TRY(Spin::from_doubled(s));
    return {};
}

WignerValue wigner_3j(std::int32_t tj1, std::int32_t tj2, std::int32_t tj3, std::int32_t tm1,
                      std::int32_t tm2, std::int32_t tm3, WignerMemoUse memo_use) {
    const i64 j1 = tj1, j2 = tj2, j3 = tj3, m1 = tm1, m2 = tm2, m3 = tm3;
    if (m1 + m2 + m3 != 0 || !triad(j1, j2, j3)) return {0.0, false};
    for (const auto &[j, m] : {std::pair{j1, m1}, std::pair{j2, m2}, std::pair{j3, m3}})
        if (m < -j || m > j || ((j - m) & 1) != 0) return {0.0, false};
    if (memo_use == WignerMemoUse::Skip) return evaluate_3j(j1, j2, j3, m1, m2, m3);
    Key key;
    key.kind = 3;
    key.v = {tj1, tj2, tj3, tm1, tm2, tm3, 0, 0, 0};
    return memoised(key, [&] { return evaluate_3j(j1, j2, j3, m1, m2, m3); });
}

WignerValue wigner_6j(std::int32_t tj1, std::int32_t tj2, std::int32_t tj3, std::int32_t tj4,
                      std::int32_t tj5, std::int32_t tj6, WignerMemoUse memo_use) {
    const i64 a = tj1, b = tj2, c = tj3, d = tj4, e = tj5, f = tj6;
    if (!triad(a, b, c) || !triad(a, e, f) || !triad(d, b, f) || !triad(d, e, c))
        return {0.0, false};
    // Every form of the 24 has the same Racah sum and prefactor, so the same correctly rounded
    // value: without the memo no form need be chosen.
    if (memo_use == WignerMemoUse::Skip) return evaluate_6j(a, b, c, d, e, f);
    const Key key = sixj_key(tj1, tj2, tj3, tj4, tj5, tj6);
    return memoised(key, [&] {
        return evaluate_6j(key.v[0], key.v[1], key.v[2], key.v[3], key.v[4], key.v[5]);
    });
}

WignerValue wigner_9j(const std::int32_t (&tj)[9], WignerMemoUse memo_use) {
    i64 j[9];
    for (int i = 0; i < 9; ++i) j[i] = tj[i];
    // Rows and columns must couple.
    for (int i = 0; i < 3; ++i)
        if (!triad(j[3 * i], j[3 * i + 1], j[3 * i + 2]) || !triad(j[i], j[i + 3], j[i + 6]))
            return {0.0, false};
    if (memo_use == WignerMemoUse::Skip) return evaluate_9j(j);
    Key key;
    key.kind = 9;
    std::copy(std::begin(tj), std::end(tj), key.v.begin());
    return memoised(key, [&] { return evaluate_9j(j); });
}

WignerThreadScratch::WignerThreadScratch() : set_(new Scratch()) {
    thread_scratch = static_cast<Scratch *>(set_);
}
WignerThreadScratch::~WignerThreadScratch() {
    thread_scratch = nullptr;
    delete static_cast<Scratch *>(set_);
}

std::size_t wigner_memo_bytes() { return memo().bytes(); }
std::size_t wigner_memo_entries() { return memo().entries(); }
void clear_wigner_memo() { memo().clear(); }
std::size_t set_wigner_fast_path(bool enabled) {
    fast_path.enabled.store(enabled);
    return fast_path_decided;
}
void set_wigner_memo_cap(std::size_t bytes) { memo().set_cap(bytes); }

} // namespace zelqua
