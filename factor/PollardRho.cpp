// Pollard rho workers: Brent's cycle search on y^2 - 1 in Montgomery arithmetic, raced in pairs.
#include "PollardRho.h"

#include "EngineError.h"
#include "GmpTypes.h"
#include "gmpUnit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qz {

namespace {

static_assert(GMP_NAIL_BITS == 0, "the Montgomery reduction works on full limbs");

constexpr const char* ErrorRhoText = "Internal Error #40";
constexpr auto RacePumpInterval = std::chrono::milliseconds(50);

// Arithmetic mod an odd n on numbers kept as a*R mod n, R = 2^(bits of n's limbs). A product
// then needs a reduction by multiples of n from the low end instead of GMP's division, which at
// rho's sizes costs more than the product itself. The gcd with n does not see the factor R.
class MontgomeryRing {
public:
    using Element = std::vector<mp_limb_t>;

    explicit MontgomeryRing(mpz_srcptr n)
        : size_(static_cast<mp_size_t>(mpz_size(n))), n_(size_), one_(size_), product_(2 * size_),
          distance_(size_) {
        mpz_set(modulus_, n);
        mpn_copyi(n_.data(), mpz_limbs_read(n), size_);
        // Newton's iteration for 1/n mod the limb base doubles the good bits from the 3 that n
        // itself gives (n*n = 1 mod 8 for odd n).
        mp_limb_t inverse = n_[0];
        for (int i = 0; i < 6; ++i)
            inverse *= 2 - n_[0] * inverse;
        negInverse_ = 0 - inverse;
        Mpz one;
        mpz_set_ui(one, 1);
        load(one_, one);
    }

    Element make() const { return Element(size_, 0); }
    const Element& one() const { return one_; }

    // a := x*R mod n.
    void load(Element& a, mpz_srcptr x) {
        mpz_mod(scratch_, x, modulus_);
        mpz_mul_2exp(scratch_, scratch_, static_cast<mp_bitcnt_t>(size_) * GMP_NUMB_BITS);
        mpz_mod(scratch_, scratch_, modulus_);
        std::fill(a.begin(), a.end(), 0);
        mpn_copyi(a.data(), mpz_limbs_read(scratch_), static_cast<mp_size_t>(mpz_size(scratch_)));
    }

    // y := y^2 - 1 mod n.
    void squareMinusOne(Element& y) {
        mpn_sqr(product_.data(), y.data(), size_);
        reduce(y.data());
        if (mpn_sub_n(y.data(), y.data(), one_.data(), size_))
            mpn_add_n(y.data(), y.data(), n_.data(), size_);
    }

    // q := q * |x - y| mod n.
    void multiplyByDistance(Element& q, const Element& x, const Element& y) {
        setDistance(x, y);
        mpn_mul_n(product_.data(), q.data(), distance_.data(), size_);
        reduce(q.data());
    }

    // g := gcd(a, n).
    void gcdWithN(Mpz& g, const Element& a) { gcdWithN(g, a.data()); }

    // g := gcd(|x - y|, n).
    void gcdOfDistance(Mpz& g, const Element& x, const Element& y) {
        setDistance(x, y);
        gcdWithN(g, distance_.data());
    }

private:
    // r := product_ / R mod n, for product_ < n*R. Each round adds the multiple of n that
    // clears the lowest limb; the carry out of that round is parked in the cleared limb and all
    // of them are added in one go at the end.
    void reduce(mp_limb_t* r) {
        mp_limb_t* t = product_.data();
        for (mp_size_t i = 0; i < size_; ++i) {
            const mp_limb_t u = t[i] * negInverse_;
            t[i] = mpn_addmul_1(t + i, n_.data(), size_, u);
        }
        // The sum is below 2n: one subtraction brings it below n.
        if (mpn_add_n(r, t + size_, t, size_) != 0 || mpn_cmp(r, n_.data(), size_) >= 0)
            mpn_sub_n(r, r, n_.data(), size_);
    }

    void setDistance(const Element& x, const Element& y) {
        if (mpn_cmp(x.data(), y.data(), size_) >= 0)
            mpn_sub_n(distance_.data(), x.data(), y.data(), size_);
        else
            mpn_sub_n(distance_.data(), y.data(), x.data(), size_);
    }

    void gcdWithN(Mpz& g, const mp_limb_t* a) {
        mpn_copyi(mpz_limbs_write(scratch_, size_), a, size_);
        mpz_limbs_finish(scratch_, size_);
        mpz_gcd(g, scratch_, modulus_);
    }

    mp_size_t size_;
    Element n_;
    Element one_; // R mod n, the ring's 1
    Element product_;
    Element distance_;
    mp_limb_t negInverse_ = 0; // -1/n mod the limb base
    Mpz modulus_;
    Mpz scratch_;
};

class RandomState {
public:
    explicit RandomState(std::uint64_t seed) {
        gmp_randinit_default(state_);
        Mpz s;
        mpz_import(s, 1, 1, sizeof seed, 0, 0, &seed);
        gmp_randseed(state_, s);
    }
    ~RandomState() { gmp_randclear(state_); }
    RandomState(const RandomState&) = delete;
    RandomState& operator=(const RandomState&) = delete;
    operator __gmp_randstate_struct*() { return state_; }

private:
    gmp_randstate_t state_;
};

// The three reasons to stop, polled in this order between runs of steps.
class RhoPolls {
public:
    using Clock = std::chrono::steady_clock;

    RhoPolls(double seconds, const std::atomic<bool>& abortRequested,
             const std::atomic<bool>& pollardFinished)
        : limited_(seconds > 0),
          deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(limited_ ? seconds : 0))),
          abortRequested_(abortRequested), pollardFinished_(pollardFinished) {}

    // The report that ends the worker, or nullptr to go on.
    const char* stopReport() const {
        if (limited_ && Clock::now() > deadline_) return RhoTimeLimit;
        if (abortRequested_.load(std::memory_order_relaxed)) return RhoAborted;
        if (pollardFinished_.load(std::memory_order_relaxed)) return RhoOtherFinished;
        return nullptr;
    }

private:
    bool limited_;
    Clock::time_point deadline_;
    const std::atomic<bool>& abortRequested_;
    const std::atomic<bool>& pollardFinished_;
};

bool isOne(mpz_srcptr g) {
    return mpz_cmp_ui(g, 1) == 0;
}

} // namespace

std::string pollardRhoBrentCounting(const std::string& text, double seconds, int base,
                                    const std::atomic<bool>& abortRequested,
                                    const std::atomic<bool>& pollardFinished, std::uint64_t seed,
                                    std::uint64_t& steps) {
    const RhoPolls polls(seconds, abortRequested, pollardFinished);
    if (!IsValidBase(base)) throw EngineError(ErrorRhoText);
    Mpz n;
    ReadInt(n, text, base, ErrorRhoText);
    if (mpz_cmp_ui(n, 4) < 0) throw EngineError(ErrorRhoText);
    if (mpz_even_p(n)) {
        mpz_set_ui(n, 2);
        return IntToText(n, base);
    }

    RandomState random(seed);
    MontgomeryRing ring(n);
    MontgomeryRing::Element x = ring.make(), y = ring.make(), ys = ring.make(), q = ring.make();
    Mpz start, g;
    mpz_set_ui(start, 1);
    // Brent: each round keeps the walk's position in x; y first runs r steps ahead, then r more
    // steps multiply |x - y| into q with one gcd per batch, and r doubles.
    // A batch whose gcd reaches n is walked again from ys with a gcd at every step.
    for (;;) {
        mpz_urandomm(g, random, n);
        mpz_add(start, start, g);
        mpz_mod(start, start, n);
        ring.load(y, start);
        q = ring.one();
        std::uint64_t r = 1;
        do {
            x = y;
            for (std::uint64_t done = 0; done < r;) {
                const std::uint64_t run = std::min(RhoBatchLength, r - done);
                for (std::uint64_t i = 0; i < run; ++i)
                    ring.squareMinusOne(y);
                done += run;
                steps += run;
                if (const char* report = polls.stopReport()) return report;
            }
            std::uint64_t k = 0;
            do {
                ys = y;
                const std::uint64_t run = std::min(RhoBatchLength, r - k);
                for (std::uint64_t i = 0; i < run; ++i) {
                    ring.squareMinusOne(y);
                    ring.multiplyByDistance(q, x, y);
                }
                steps += run;
                if (const char* report = polls.stopReport()) return report;
                ring.gcdWithN(g, q);
                k += RhoBatchLength;
            } while (k < r && isOne(g));
            r *= 2;
        } while (isOne(g));

        if (mpz_cmp(g, n) == 0) {
            // The batch that made q = 0 mod n holds the step where a factor first divides
            // |x - y|; the earlier batches had gcd 1, so this ends within the batch.
            do {
                ring.squareMinusOne(ys);
                ++steps;
                ring.gcdOfDistance(g, x, ys);
            } while (isOne(g));
            // Both factors met on the same step: only another start value can part them.
            if (mpz_cmp(g, n) == 0) continue;
        }
        return IntToText(g, base);
    }
}

std::string pollardRhoBrent(const std::string& text, double seconds, int base,
                            const std::atomic<bool>& abortRequested,
                            const std::atomic<bool>& pollardFinished, std::uint64_t seed) {
    std::uint64_t steps = 0;
    return pollardRhoBrentCounting(text, seconds, base, abortRequested, pollardFinished, seed,
                                   steps);
}

namespace {

// What the two workers of one race share with the waiting thread.
struct RaceRecord {
    std::mutex lock;
    std::condition_variable reported;
    int reports = 0;
    PollardRaceReports texts;
    std::exception_ptr firstFailure;
    std::atomic<bool> pollardFinished{false};
};

// Tells the workers to stop when the wait is left, so that a launch ended early (a thread that
// could not start, a host that throws) never waits for a worker with no time limit.
struct FinishOnExit {
    std::atomic<bool>& pollardFinished;
    ~FinishOnExit() { pollardFinished.store(true); }
};

std::array<std::uint64_t, 2> drawSeeds() {
    std::array<std::uint64_t, 2> seeds{};
    try {
        std::random_device device;
        for (std::uint64_t& s : seeds)
            s = (std::uint64_t{device()} << 32) ^ device();
    } catch (const std::exception&) {
        // No entropy source: the clock still gives each launch walks of its own.
        const auto t =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        seeds = {t, t * 0x9E3779B97F4A7C15u};
    }
    if (seeds[0] == seeds[1]) seeds[1] ^= 1;
    return seeds;
}

} // namespace

PollardRaceReports racePollardWorkers(const std::string& text, double seconds, int base,
                                      StopFlags& flags, Host& host,
                                      const std::array<std::uint64_t, 2>& seeds) {
    RaceRecord race;
    auto worker = [&](std::uint64_t seed) {
        std::string report;
        std::exception_ptr failure;
        try {
            report = pollardRhoBrent(text, seconds, base, flags.AbortRequested,
                                     race.pollardFinished, seed);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> hold(race.lock);
            if (race.reports++ == 0) {
                race.texts.first = std::move(report);
                race.firstFailure = failure;
                race.pollardFinished.store(true);
            } else {
                race.texts.second = std::move(report);
            }
        }
        race.reported.notify_all();
    };
    {
        // Destroyed in reverse: the lock is let go, the workers are told to stop, then joined.
        std::array<std::jthread, 2> workers;
        FinishOnExit finish{race.pollardFinished};
        for (std::size_t i = 0; i < workers.size(); ++i)
            workers[i] = std::jthread(worker, seeds[i]);
        std::unique_lock<std::mutex> hold(race.lock);
        while (!race.reported.wait_for(hold, RacePumpInterval, [&] { return race.reports == 2; })) {
            hold.unlock();
            host.pump();
            hold.lock();
        }
    }
    if (race.firstFailure) std::rethrow_exception(race.firstFailure);
    return std::move(race.texts);
}

std::string launchPollardMultiThread(const std::string& text, double seconds, int base,
                                     StopFlags& flags, Host& host) {
    return racePollardWorkers(text, seconds, base, flags, host, drawSeeds()).first;
}

} // namespace qz
