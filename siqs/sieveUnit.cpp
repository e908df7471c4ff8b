// Relation collection. A worker takes a random A and sieves its 2^(s-1) polynomials one after
// another; each polynomial's whole interval is one byte array. The primes reach it four ways:
// - the primes past the interval (most of the factor base from 85 digits up) miss most
//   polynomials: a vector kernel lists their hits for a batch of polynomials at a time, a chunk
//   of primes per pass, moving their roots from one polynomial to the next in registers; each
//   polynomial's list is then written into its interval in one tight loop;
// - a root that hits the interval at most 8 times: its hits are collected by a vector kernel
//   together with the root's move to the polynomial, and then written into the interval;
// - the primes from 4096 up to those walk the interval once per polynomial, without branches
//   (each group of primes with the same number of hits has its own unrolled loop);
// - the primes below 4096 are sieved one 32 KB half block at a time, in the first-level cache.
// The positions whose logarithms reach the threshold are trial-divided: the sieved primes
// through a vector match of their roots, the listed ones through a match of the list's
// positions.
#include "sieveUnit.h"

#include "EngineError.h"
#include "polyUnit.h"
#include "rhoUnit.h"
#include "sieveKernels.h"
#include "squfofUnit.h"
#include "wideUnit.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace qz::siqs {

namespace {

using Clock = std::chrono::steady_clock;

// Steps of the rho walks on one two-large-prime cofactor: about eight times what the largest
// cofactors of the table's rows take on average.
constexpr std::uint64_t RhoBudget = std::uint64_t(1) << 18;

// Two-large-prime cofactors gathered before they are split together (measured: four walks side
// by side split them 2.3 times as fast as one at a time).
constexpr std::size_t PairsPerSplit = 64;

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The sink

std::uint32_t TRelationSink::Deliver(const void* worker, std::uint64_t aSerial,
                                     const std::uint32_t* aIndex, std::uint32_t s,
                                     const std::vector<std::uint32_t>& items) {
    std::lock_guard<std::mutex> guard(lock_);
    return DeliverLocked(worker, aSerial, aIndex, s, items);
}

bool TRelationSink::TryDeliver(const void* worker, std::uint64_t aSerial,
                               const std::uint32_t* aIndex, std::uint32_t s,
                               const std::vector<std::uint32_t>& items) {
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    DeliverLocked(worker, aSerial, aIndex, s, items);
    return true;
}

std::uint32_t TRelationSink::DeliverLocked(const void* worker, std::uint64_t aSerial,
                                           const std::uint32_t* aIndex, std::uint32_t s,
                                           const std::vector<std::uint32_t>& items) {
    if (!items.empty() || lastWorker_ != worker || lastSerial_ != aSerial) {
        if (lastWorker_ != worker || lastSerial_ != aSerial) {
            store_.AppendA(aIndex, s);
            lastWorker_ = worker;
            lastSerial_ = aSerial;
        }
        for (std::size_t i = 0; i < items.size();) {
            const std::uint32_t n = items[i];
            const std::uint32_t* item = &items[i + 1];
            store_.RelationWrite(graph_, item[0], item + 2, n, item[2 + n], item[3 + n], item[1]);
            i += 5 + n;
        }
    }
    const std::uint32_t count = graph_.RelationCount();
    count_.store(count, std::memory_order_relaxed);
    return count;
}

void TRelationSink::PrepareForThreads() {
    std::lock_guard<std::mutex> guard(lock_);
    graph_.VertexHash.prefault();
}

void TRelationSink::Sync() {
    std::lock_guard<std::mutex> guard(lock_);
    store_.Sync();
}

void TRelationSink::Flush() {
    std::lock_guard<std::mutex> guard(lock_);
    store_.StoreFlush();
}

// ---------------------------------------------------------------------------------------------
// The worker

TSieveWorker::TSieveWorker(const TSiqsContext& ctx, TMwcRandom& random)
    : ctx_(ctx), random_(random) {
    // The whole interval of one polynomial, 2*NumBlocks blocks. (Huge pages for it were
    // measured: no gain.)
    // Past its end, 64 bytes take the walk's writes of roots that fall outside it.
    blockAllocation_ =
        std::aligned_alloc(64, std::size_t(2) * ctx_.NumBlocks * BlockSize + SpillBytes);
    if (!blockAllocation_) throw EngineError("Memory allocation failed SiqsAU#1");
    sieve_ = static_cast<std::uint8_t*>(blockAllocation_);

    AllocPolyState(ctx_, poly_);
    factors_.resize(MaxItemWords);
    matched_.resize(ctx_.SmallPrimeLimit);
    smallInverse_.resize(ctx_.SmallPrimeLimit);
    for (std::uint32_t k = 2; k < ctx_.SmallPrimeLimit; ++k)
        smallInverse_[k] = InverseMod64(ctx_.Primes[k]);
    halfSplit_ = std::clamp(ctx_.WalkStart, 2u, std::max(ctx_.ListStart, 2u));
    sieveBase_.resize(halfSplit_);
    directFrom_ = ctx_.FactorBaseSize;
    while (directFrom_ > 2 && ctx_.Primes[directFrom_ - 1] >= 2 * ctx_.M())
        --directFrom_;

    const std::uint32_t twoM = 2 * ctx_.M();
    const std::uint32_t walkFrom = std::max(halfSplit_, ctx_.SieveStartIndex);
    listFrom_ = std::max({ctx_.ListStart, walkFrom, ctx_.MediumPrimeLimit});
    inverse_.resize(listFrom_);
    for (std::uint32_t k = 2; k < listFrom_; ++k)
        inverse_[k] = 1.0f / float(ctx_.Primes[k]);
    collectFrom_ = std::clamp(ctx_.CollectStart, walkFrom, listFrom_);
    auto group = [&](std::vector<TWalkGroup>& groups, std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t k = from; k < to; ++k) {
            const std::uint32_t hits = twoM / ctx_.Primes[k];
            if (groups.empty() || groups.back().Hits != hits)
                groups.push_back(TWalkGroup{k, k + 1, hits});
            else
                groups.back().To = k + 1;
        }
    };
    group(walkGroups_, walkFrom, collectFrom_);
    std::vector<TWalkGroup> runs;
    group(runs, collectFrom_, listFrom_);
    // Chunks of at most CollectRoom hits (measured: 8192, 32 KB).
    constexpr std::size_t CollectRoom = 8192;
    std::size_t used = 0;
    for (const TWalkGroup& run : runs) {
        const std::uint32_t perPrime = 2 * (run.Hits + 1);
        for (std::uint32_t k = run.From; k < run.To;) {
            if (used + perPrime > CollectRoom) {
                chunkEnds_.push_back(static_cast<std::uint32_t>(collectGroups_.size()));
                used = 0;
            }
            const auto take = static_cast<std::uint32_t>(
                std::min<std::size_t>(run.To - k, (CollectRoom - used) / perPrime));
            collectGroups_.push_back(TWalkGroup{k, k + take, run.Hits});
            used += std::size_t(take) * perPrime;
            k += take;
        }
    }
    if (!collectGroups_.empty())
        chunkEnds_.push_back(static_cast<std::uint32_t>(collectGroups_.size()));
    // The kernel may store a whole vector past its last hit.
    collected_.resize(CollectRoom + 16);

    if (listFrom_ < ctx_.FactorBaseSize) {
        // A word keeps the position in its low bits, so a chunk has at most 2^(32 - bits)
        // primes.
        hitShift_ = 32 - static_cast<std::uint32_t>(__builtin_clz(twoM - 1));
        const std::uint32_t most = std::max<std::uint32_t>(
            1, std::min<std::uint64_t>(ctx_.ListChunk, std::uint64_t(1) << (32 - hitShift_)));
        double expected = 0;
        for (std::uint32_t k = listFrom_; k < ctx_.FactorBaseSize; ++k) {
            const std::uint32_t p = ctx_.Primes[k];
            if (hitChunks_.empty() || k - hitChunks_.back().From == most ||
                ctx_.Logs[k] != hitChunks_.back().LogP)
                hitChunks_.push_back(THitChunk{k, k, ctx_.Logs[k], 0});
            THitChunk& c = hitChunks_.back();
            c.To = k + 1;
            c.Room += 2 * ((twoM - 1) / p + 1);
            expected += 2.0 * twoM / p;
        }
        std::uint32_t room = 0;
        for (const THitChunk& c : hitChunks_) {
            room = std::max(room, c.Room);
            hitBases_.push_back(c.From);
        }
        hitLists_.resize(ctx_.PolysPerBatch);
        hitEnds_.resize(std::size_t(ctx_.PolysPerBatch) * hitChunks_.size());
        // Room for the expected hits and more; a list that still fills up grows.
        const auto capacity = static_cast<std::uint32_t>(expected * 1.25) + room + 1024;
        for (THitList& l : hitLists_)
            GrowList(l, capacity);
    }
}

TSieveWorker::~TSieveWorker() {
    for (THitList& l : hitLists_)
        std::free(l.Words);
    std::free(blockAllocation_);
}

void TSieveWorker::GrowList(THitList& list, std::uint32_t words) {
    const std::uint32_t capacity = std::max(words, list.Capacity + list.Capacity / 2);
    auto* grown =
        static_cast<std::uint32_t*>(std::realloc(list.Words, sizeof(std::uint32_t) * capacity));
    if (!grown) throw EngineError("Memory allocation failed SiqsAU#1");
    list.Words = grown;
    list.Capacity = capacity;
}

void TSieveWorker::NewA() {
    const auto t0 = Clock::now();
    NewPolyA(ctx_, poly_, random_, SetUpHelper);
    // The listed primes keep their second root as its distance below the first: the same for
    // every polynomial of the A, so the hit lists move one root instead of two.
    std::uint32_t* r1 = poly_.Root1.data();
    std::uint32_t* r2 = poly_.Root2.data();
    for (std::uint32_t k = listFrom_; k < ctx_.FactorBaseSize; ++k)
        if (r1[k] != NotSieved) r2[k] = SubMod(r1[k], r2[k], ctx_.Primes[k]);
    ++aSerial_;
    largeRootsPoly_ = 0;
    // Pairs of the previous A that were never split (its batches stopped early) go with it.
    pairValues_.clear();
    pairItems_.clear();
    unrooted_.clear();
    aUnrooted_.clear();
    const std::uint32_t* aFactors = poly_.AFactorIndex;
    const std::uint32_t* aEnd = aFactors + poly_.AFactorCount;
    for (std::uint32_t k = 2; k < ctx_.SmallPrimeLimit; ++k) {
        if (poly_.Root1[k] != NotSieved) continue;
        if (std::find(aFactors, aEnd, k) != aEnd)
            aUnrooted_.push_back(k);
        else
            unrooted_.push_back(k);
    }
    aRoot_.assign(aUnrooted_.size(), NoRoot);
    stats_.PolySeconds += SecondsSince(t0);
}

void TSieveWorker::FillHitLists(std::uint32_t i0, std::uint32_t n) {
    const std::uint32_t twoM = 2 * ctx_.M();
    const std::uint32_t d = poly_.PolyCount();
    const std::size_t chunks = hitChunks_.size();
    if (n > hitLists_.size()) {
        // A batch longer than the context's: its lists start empty and grow.
        hitLists_.resize(n);
        hitEnds_.resize(std::size_t(n) * chunks);
    }
    for (std::uint32_t j = 0; j < n; ++j)
        hitLists_[j].Count = 0;
    const std::uint32_t* delta[MaxListPolys];
    bool up[MaxListPolys];
    std::uint32_t* out[MaxListPolys];
    std::uint32_t count[MaxListPolys];
    for (std::size_t c = 0; c < chunks; ++c) {
        const THitChunk& ch = hitChunks_[c];
        for (std::uint32_t j0 = 0; j0 < n; j0 += MaxListPolys) {
            const std::uint32_t m = std::min(n - j0, MaxListPolys);
            for (std::uint32_t j = 0; j < m; ++j) {
                THitList& l = hitLists_[j0 + j];
                if (std::uint64_t(l.Count) + ch.Room + 16 > l.Capacity) [[unlikely]] {
                    if (std::uint64_t(l.Count) + ch.Room + 16 > 0xffffffffu)
                        throw EngineError("SIQS error: Factor base or sieve size too large");
                    GrowList(l, l.Count + ch.Room + 16);
                }
                // Polynomial i's hits, then its roots move on to polynomial i + 1.
                const std::uint32_t i = i0 + j0 + j;
                const std::uint8_t gray = i + 1 < d ? poly_.PolyGray[i + 1] : 0;
                delta[j] = i + 1 < d ? poly_.BDelta[gray & 127] + ch.From : nullptr;
                up[j] = gray & 0x80;
                out[j] = l.Words;
                count[j] = l.Count;
            }
            CollectAndMoveRoots(poly_.Root1.data(), poly_.Root2.data(), ctx_.Primes.data(), ch.From,
                                ch.To, m, delta, up, twoM, hitShift_, out, count);
            for (std::uint32_t j = 0; j < m; ++j) {
                hitLists_[j0 + j].Count = count[j];
                hitEnds_[(j0 + j) * chunks + c] = count[j];
            }
        }
    }
}

void TSieveWorker::SieveHits(std::uint32_t slot) {
    const THitList& l = hitLists_[slot];
    const std::uint32_t mask = (std::uint32_t(1) << hitShift_) - 1;
    const std::uint32_t* ends = hitEnds_.data() + std::size_t(slot) * hitChunks_.size();
    std::uint8_t* s = sieve_;
    std::uint32_t w = 0;
    for (std::size_t c = 0; c < hitChunks_.size(); ++c) {
        const auto logp = static_cast<std::uint8_t>(hitChunks_[c].LogP);
        const std::uint32_t end = ends[c];
        const std::uint32_t* words = l.Words;
        for (; w + 8 <= end; w += 8) {
            s[words[w] & mask] -= logp;
            s[words[w + 1] & mask] -= logp;
            s[words[w + 2] & mask] -= logp;
            s[words[w + 3] & mask] -= logp;
            s[words[w + 4] & mask] -= logp;
            s[words[w + 5] & mask] -= logp;
            s[words[w + 6] & mask] -= logp;
            s[words[w + 7] & mask] -= logp;
        }
        for (; w < end; ++w)
            s[words[w] & mask] -= logp;
    }
}

namespace {

// Subtracts the logarithms of entries [k0, k1) at their roots below `end` and leaves each pair
// at its first roots at or past `end`, still ordered.
inline void SieveRange(std::uint8_t* blk, TSieveEntry* base, std::uint32_t k0, std::uint32_t k1,
                       std::uint32_t end) {
    for (std::uint32_t k = k0; k < k1; ++k) {
        TSieveEntry& e = base[k];
        const std::uint32_t p = e.Prime;
        const auto logp = static_cast<std::uint8_t>(e.LogP);
        std::uint32_t a = e.Root1, b = e.Root2;
        while (b < end) {
            blk[a] -= logp;
            blk[b] -= logp;
            a += p;
            b += p;
        }
        if (a < end) {
            blk[a] -= logp;
            const std::uint32_t t = a + p;
            a = b;
            b = t;
        }
        e.Root1 = a;
        e.Root2 = b;
    }
}

} // namespace

namespace {

// Each root r < p of a prime with floor(2M / p) = Hits lands Hits times for sure (r + (Hits-1) p
// < Hits p <= 2M) and once more when r + Hits p < 2M. That last write goes to a spill byte past
// the interval when it misses, so the walk has no branch to mispredict: the loop counts are
// constants and the spill bytes cycle, so their writes do not wait on each other.
template <std::uint32_t Hits>
void WalkFixed(std::uint8_t* s, const std::uint32_t* primes, const std::uint8_t* logs,
               const std::uint32_t* r1, const std::uint32_t* r2, std::uint32_t from,
               std::uint32_t to, std::uint32_t twoM) {
    for (std::uint32_t k = from; k < to; ++k) {
        std::uint32_t a = r1[k], b = r2[k];
        if (a == NotSieved) [[unlikely]]
            continue;
        const std::uint32_t p = primes[k];
        const std::uint8_t logp = logs[k];
        for (std::uint32_t j = 0; j < Hits; ++j) {
            s[a] -= logp;
            s[b] -= logp;
            a += p;
            b += p;
        }
        // Selected by masks: written as conditionals, the compiler made them branches.
        const std::uint32_t inA = 0u - std::uint32_t(a < twoM), inB = 0u - std::uint32_t(b < twoM);
        const std::uint32_t spillAt = twoM + (k & 31);
        s[(a & inA) | (spillAt & ~inA)] -= logp;
        s[(b & inB) | ((spillAt + 32) & ~inB)] -= logp;
    }
}

using WalkFn = void (*)(std::uint8_t*, const std::uint32_t*, const std::uint8_t*,
                        const std::uint32_t*, const std::uint32_t*, std::uint32_t, std::uint32_t,
                        std::uint32_t);

template <std::uint32_t... H>
constexpr auto MakeWalkTable(std::integer_sequence<std::uint32_t, H...>) {
    return std::array<WalkFn, sizeof...(H)>{&WalkFixed<H>...};
}
constexpr auto WalkTable = MakeWalkTable(std::make_integer_sequence<std::uint32_t, 17>());

} // namespace

void TSieveWorker::SieveLargeRoots(std::uint32_t poly) {
    // Moves the roots from collectFrom_ up to polynomial `poly` (unless they are its roots
    // already) and sieves their hits.
    const bool move = largeRootsPoly_ != poly;
    assert(!move || largeRootsPoly_ + 1 == poly);
    const std::uint8_t gray = poly_.PolyGray[poly];
    const std::uint32_t* delta = poly_.BDelta[move ? gray & 127 : 0];
    std::uint32_t piece = 0;
    for (const std::uint32_t end : chunkEnds_) {
        std::uint32_t n = 0;
        for (; piece < end; ++piece) {
            const TWalkGroup& g = collectGroups_[piece];
            n += MoveRootsAndCollect(poly_.Root1.data(), poly_.Root2.data(), ctx_.Primes.data(),
                                     ctx_.Logs.data(), delta + g.From, g.From, g.To, move,
                                     gray & 0x80, g.Hits, 2 * ctx_.M(), collected_.data() + n);
        }
        // A local interval pointer: a byte store may alias the member, which the loop would
        // otherwise load again after every store.
        const std::uint32_t* v = collected_.data();
        std::uint8_t* s = sieve_;
        std::uint32_t h = 0;
        for (; h + 4 <= n; h += 4) {
            s[v[h] & 0xffffff] -= static_cast<std::uint8_t>(v[h] >> 24);
            s[v[h + 1] & 0xffffff] -= static_cast<std::uint8_t>(v[h + 1] >> 24);
            s[v[h + 2] & 0xffffff] -= static_cast<std::uint8_t>(v[h + 2] >> 24);
            s[v[h + 3] & 0xffffff] -= static_cast<std::uint8_t>(v[h + 3] >> 24);
        }
        for (; h < n; ++h)
            s[v[h] & 0xffffff] -= static_cast<std::uint8_t>(v[h] >> 24);
    }
    largeRootsPoly_ = poly;
}

void TSieveWorker::SieveInterval() {
    // Primes from 4096 up hit a half block only a few times: walked once across the whole
    // interval of the polynomial (which the second-level cache holds) they cost one loop per
    // polynomial instead of one per block or half block.
    std::uint8_t* s = sieve_;
    const std::uint32_t twoM = 2 * ctx_.M();
    const std::uint32_t* primes = ctx_.Primes.data();
    const std::uint8_t* logs = ctx_.Logs.data();
    const std::uint32_t* r1 = poly_.Root1.data();
    const std::uint32_t* r2 = poly_.Root2.data();
    for (const TWalkGroup& g : walkGroups_) {
        if (g.Hits < WalkTable.size()) {
            WalkTable[g.Hits](s, primes, logs, r1, r2, g.From, g.To, twoM);
            continue;
        }
        for (std::uint32_t k = g.From; k < g.To; ++k) {
            // NotSieved roots lie past the interval and never enter the loops. Above
            // MediumPrimeLimit the pair is not kept ordered.
            const std::uint32_t p = primes[k];
            const std::uint8_t logp = logs[k];
            std::uint32_t a = std::min(r1[k], r2[k]), b = std::max(r1[k], r2[k]);
            while (b < twoM) {
                s[a] -= logp;
                s[b] -= logp;
                a += p;
                b += p;
            }
            if (a < twoM) s[a] -= logp;
        }
    }
}

void TSieveWorker::SieveOneBlock(std::uint32_t block) {
    std::uint8_t* blk = sieve_ + std::size_t(block) * BlockSize;
    // The primes below half a block are sieved one 32 KB half at a time, so that their many hits
    // land in the first-level cache.
    TSieveEntry* base = sieveBase_.data();
    const std::uint32_t start = ctx_.SieveStartIndex;
    const std::uint32_t split = std::max(start, halfSplit_);
    for (std::uint32_t h = 0; h < 2; ++h) {
        SieveRange(blk + h * HalfBlock, base, start, split, HalfBlock);
        for (std::uint32_t k = start; k < split; ++k) {
            base[k].Root1 -= HalfBlock;
            base[k].Root2 -= HalfBlock;
        }
    }
}

namespace {

// Divides every power of the odd prime p (factor-base index k, inv = 1/p modulo 2^64) out of y
// and lists k once for each; false when the list would pass MaxRelationFactors.
bool DivideOut(TWide& y, std::uint32_t k, std::uint32_t p, std::uint64_t inv, std::uint32_t* fl,
               std::uint32_t& n) {
    while (DivideIfDivisible(y, p, inv)) {
        if (n >= MaxRelationFactors) return false;
        fl[n++] = k;
    }
    return true;
}

} // namespace

void TSieveWorker::ScanBlock(std::uint32_t poly, std::uint32_t block, std::uint32_t cutoff) {
    std::uint32_t offsets[1024];
    const std::uint8_t* blk = sieve_ + std::size_t(block) * BlockSize;
    const std::uint32_t found = ScanCandidates(blk, BlockSize, cutoff, offsets, 1024);
    if (found == 0) return;
    stats_.Candidates += found;
    const auto m = static_cast<std::int32_t>(ctx_.M());
    for (std::uint32_t c = 0; c < found; ++c) {
        const std::uint32_t off = offsets[c];
        const std::int32_t x = static_cast<std::int32_t>(block * BlockSize + off) - m;
        const std::uint32_t w = cutoff + 257 - blk[off];
        BeginCandidate(poly, x, w);
    }
    // The candidates are finished once the polynomial's are all known: the root match then
    // takes one pass over the factor base for all of them (measured at 90 digits: four passes
    // of about one candidate each, one per block, had cost a tenth of the time).
}

void TSieveWorker::BeginCandidate(std::uint32_t i, std::int32_t x, std::uint32_t w) {
    const std::uint32_t pos = static_cast<std::uint32_t>(x + static_cast<std::int32_t>(ctx_.M()));
    const std::int64_t xs = std::int64_t(x) + poly_.PolyBShift[i] - poly_.PolyBShift[0];
    const bool neg = xs < 0;
    const std::uint64_t u = neg ? std::uint64_t(-xs) : std::uint64_t(xs);
    if (neg && u == 1 && Compare(aW_, twoBW_) < 0) return;

    // y = |Q(x')/A| = |A x'^2 + 2B x' - c|; the limbs were checked for room with the polynomial.
    TWide y;
    TWide t;
    MulSmall(t, aW_, u);
    if (neg)
        Sub(t, t, twoBW_);
    else
        Add(t, t, twoBW_);
    MulSmall(y, t, u);
    std::uint32_t n = 0;
    std::uint32_t* fl = factors_.data();
    if (Compare(y, cW_) < 0) {
        Sub(y, cW_, y);
        fl[n++] = 0;
    } else {
        Sub(y, y, cW_);
    }
    // Q(x) = 0 (kN a square) would divide forever: not a relation.
    if (y.IsZero()) return;

    const std::uint32_t ybits = y.Bits();
    const std::uint32_t trialBits = ybits > ctx_.TrialFudge ? ybits - ctx_.TrialFudge : 0;
    const std::uint32_t twos = TrailingZeros(y);
    if (twos) ShiftRight(y, twos);
    std::uint32_t credit = w + twos;
    if (twos > MaxRelationFactors - 2) return;
    for (std::uint32_t e = 0; e < twos; ++e)
        fl[n++] = 1;

    const std::uint32_t* primes = ctx_.Primes.data();
    const std::uint32_t* r1 = poly_.Root1.data();
    const std::uint32_t* r2 = poly_.Root2.data();
    auto divideOut = [&](std::uint32_t k, std::uint32_t p) -> bool {
        const std::uint32_t before = n;
        const bool ok = DivideOut(y, k, p, smallInverse_[k], fl, n);
        credit += (n - before) * ctx_.Logs[k];
        return ok;
    };

    const std::uint32_t spl = ctx_.SmallPrimeLimit;
    std::uint32_t* matched = matched_.data();
    // The multiplier's primes divide at any position, A's own at one position modulo each.
    for (const std::uint32_t k : unrooted_)
        if (!divideOut(k, primes[k])) return;
    for (std::size_t l = 0; l < aUnrooted_.size(); ++l) {
        const std::uint32_t k = aUnrooted_[l];
        if ((aRoot_[l] == NoRoot || pos % primes[k] == aRoot_[l]) && !divideOut(k, primes[k]))
            return;
    }
    std::uint32_t hits = MatchRoots(pos, primes, inverse_.data(), r1, r2, 2, spl, matched);
    for (std::uint32_t h = 0; h < hits; ++h)
        if (!divideOut(matched[h], primes[matched[h]])) return;
    if (credit <= trialBits) return;

    // The rest of the check waits for the polynomial's other candidates: their roots are matched
    // in one pass.
    TPending& c = pending_.emplace_back();
    c.Pos = pos;
    c.XWord = static_cast<std::uint32_t>(u) | (neg ? 0x80000000u : 0);
    c.Y = y;
    c.FactorsAt = static_cast<std::uint32_t>(pendingFactors_.size());
    c.FactorCount = n;
    pendingFactors_.insert(pendingFactors_.end(), fl, fl + n);
}

std::uint32_t TSieveWorker::FinishCandidates(std::uint32_t i, std::uint32_t slot) {
    std::uint32_t full = 0;
    std::uint32_t positions[MatchBatch], found[MatchBatch];
    const std::uint32_t room = MaxRelationFactors;
    batchMatches_.resize(std::size_t(MatchBatch) * room);
    const std::uint32_t spl = ctx_.SmallPrimeLimit;
    for (std::size_t first = 0; first < pending_.size(); first += MatchBatch) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::size_t>(MatchBatch, pending_.size() - first));
        for (std::uint32_t j = 0; j < count; ++j)
            positions[j] = pending_[first + j].Pos;
        // Past the interval a prime's remainder is the position itself.
        MatchRootsBatch(positions, count, ctx_.Primes.data(), inverse_.data(), poly_.Root1.data(),
                        poly_.Root2.data(), spl, directFrom_, listFrom_, room, batchMatches_.data(),
                        found);
        // The listed primes: the polynomial's words at these positions.
        if (!hitChunks_.empty())
            MatchHitWords(hitLists_[slot].Words,
                          hitEnds_.data() + std::size_t(slot) * hitChunks_.size(), hitBases_.data(),
                          static_cast<std::uint32_t>(hitChunks_.size()), hitShift_, positions,
                          count, room, batchMatches_.data(), found);
        for (std::uint32_t j = 0; j < count; ++j)
            full +=
                FinishCandidate(i, pending_[first + j], batchMatches_.data() + j * room, found[j]);
    }
    pending_.clear();
    pendingFactors_.clear();
    return full;
}

std::uint32_t TSieveWorker::FinishCandidate(std::uint32_t i, const TPending& c,
                                            const std::uint32_t* matched, std::uint32_t hits) {
    TWide y = c.Y;
    std::uint32_t n = c.FactorCount;
    std::uint32_t* fl = factors_.data();
    std::copy_n(pendingFactors_.data() + c.FactorsAt, n, fl);
    const std::uint32_t* primes = ctx_.Primes.data();
    auto divideOut = [&](std::uint32_t k, std::uint32_t p) {
        return DivideOut(y, k, p, k < smallInverse_.size() ? smallInverse_[k] : InverseMod64(p), fl,
                         n);
    };
    const std::uint32_t spl = ctx_.SmallPrimeLimit;
    for (std::uint32_t h = 0; h < hits; ++h)
        if (!divideOut(matched[h], primes[matched[h]])) return 0;
    for (std::uint32_t l = 0; l < poly_.AFactorCount; ++l) {
        const std::uint32_t k = poly_.AFactorIndex[l];
        if (k >= spl && !divideOut(k, primes[k])) return 0;
    }
    // The listed primes come in the order of their chunks' vectors, not of their indices; two
    // roots of one prime can also meet (p dividing kN).
    if (n) std::sort(fl + (fl[0] == 0 ? 1 : 0), fl + n);

    const std::uint32_t xWord = c.XWord;
    auto emit = [&](std::uint32_t lp1, std::uint32_t lp2) {
        out_.push_back(n);
        out_.push_back(xWord);
        out_.push_back(i);
        out_.insert(out_.end(), fl, fl + n);
        out_.push_back(std::min(lp1, lp2));
        out_.push_back(std::max(lp1, lp2));
    };
    y.Get(y_);
    if (mpz_cmp_ui(y_, 1) == 0) {
        emit(1, 1);
        ++stats_.Full;
        return 1;
    }
    if (mpz_cmp_ui(y_, ctx_.LargePrimeMax) < 0) {
        emit(1, static_cast<std::uint32_t>(mpz_get_ui(y_)));
        ++stats_.Partial;
        return 0;
    }
    if (mpz_cmp(y_, ctx_.DoubleLargeHigh) > 0) {
        if (mpz_sgn(ctx_.TripleLargeHigh) > 0 && mpz_cmp(y_, ctx_.TripleLargeHigh) <= 0) {
            std::uint32_t words[3] = {};
            mpz_export(words, nullptr, -1, sizeof(std::uint32_t), 0, 0, y_);
            triples_.insert(triples_.end(), words, words + 3);
        }
        return 0;
    }
    if (mpz_cmp(y_, ctx_.DoubleLargeLow) < 0) return 0;
    // Words only: above 62 bits no split is tried.
    if (mpz_sizeinbase(y_, 2) > 62) return 0;
    const std::uint64_t v = mpz_get_ui(y_);
    // A base-2 probable prime cannot split into two large primes.
    if (Base2Fermat(v)) return 0;
    // The split waits until enough cofactors are gathered to walk several side by side.
    pairValues_.push_back(v);
    pairItems_.push_back(n);
    pairItems_.push_back(xWord);
    pairItems_.push_back(i);
    pairItems_.insert(pairItems_.end(), fl, fl + n);
    return 0;
}

std::uint32_t TSieveWorker::SplitPairs() {
    const std::size_t count = pairValues_.size();
    if (count == 0) return 0;
    // Rho takes about half SQUFOF's time on these cofactors (both factors are above the factor
    // base); SQUFOF is the fallback for the rare walk that runs out of steps.
    pairFactors_.resize(count);
    PollardRhoMany(pairValues_.data(), count, RhoBudget, pairFactors_.data());
    std::uint32_t full = 0;
    std::size_t at = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint32_t* item = pairItems_.data() + at;
        at += 3 + item[0];
        const std::uint64_t v = pairValues_[j];
        std::uint64_t f = pairFactors_[j];
        if (f < 2) f = Squfof(v);
        if (f < 2 || f >= v || v % f != 0) continue;
        // Both primes are compared at full width: above the largest table rows one of them can
        // pass 2^32, and cut to 32 bits it would look small.
        const std::uint64_t g = v / f;
        if (f >= ctx_.LargePrimeMax || g >= ctx_.LargePrimeMax) continue;
        out_.insert(out_.end(), item, item + 3 + item[0]);
        out_.push_back(static_cast<std::uint32_t>(std::min(f, g)));
        out_.push_back(static_cast<std::uint32_t>(std::max(f, g)));
        if (g == f) {
            ++stats_.Full;
            ++full;
        } else {
            ++stats_.Partial;
        }
    }
    pairValues_.clear();
    pairItems_.clear();
    return full;
}

std::uint32_t TSieveWorker::SieveBatch(std::uint32_t i0, std::uint32_t n) {
    const std::uint32_t blocksPerPoly = 2 * ctx_.NumBlocks;
    const std::uint32_t d = poly_.PolyCount();
    auto t0 = Clock::now();
    if (!hitChunks_.empty()) FillHitLists(i0, n);
    stats_.FillSeconds += SecondsSince(t0);

    std::uint32_t full = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint32_t i = i0 + j;
        currentPoly_ = i;
        for (std::uint32_t k = 2; k < halfSplit_; ++k) {
            TSieveEntry& e = sieveBase_[k];
            e.Prime = ctx_.Primes[k];
            e.LogP = ctx_.Logs[k];
            e.Root1 = poly_.Root1[k];
            e.Root2 = poly_.Root2[k];
        }
        // c = (kN - B^2) / A; the threshold is its size less the fudge.
        mpz_mul(c_, poly_.PolyB[i], poly_.PolyB[i]);
        mpz_sub(c_, ctx_.KN, c_);
        mpz_fdiv_q(c_, c_, poly_.PolyA);
        mpz_mul_2exp(twoB_, poly_.PolyB[i], 1);
        // Q(x)/A for |x| <= 2^32 takes at most two limbs more than A, 2B or c.
        if (!aW_.Set(poly_.PolyA) || !twoBW_.Set(twoB_) || !cW_.Set(c_) ||
            std::max({aW_.N + 1, twoBW_.N, cW_.N}) + 2 > TWide::MaxLimbs)
            throw EngineError("SIQS error: number too large for the sieve");
        // Modulo a prime q of A, Q(x)/A = 2B x' - c with x' = x + the B shift: q divides it
        // only where x' = c / 2B, that is at position x' - shift + M.
        const std::int64_t shift =
            std::int64_t(poly_.PolyBShift[i]) - poly_.PolyBShift[0] - std::int64_t(ctx_.M());
        for (std::size_t l = 0; l < aUnrooted_.size(); ++l) {
            const std::uint32_t q = ctx_.Primes[aUnrooted_[l]];
            const auto b = static_cast<std::uint32_t>(mpz_fdiv_ui(twoB_, q));
            if (b == 0) {
                aRoot_[l] = NoRoot;
                continue;
            }
            const auto cq = static_cast<std::uint32_t>(mpz_fdiv_ui(c_, q));
            std::int64_t at = (std::int64_t(ModMul(cq, ModInverse(b, q), q)) - shift) % q;
            if (at < 0) at += q;
            aRoot_[l] = static_cast<std::uint32_t>(at);
        }
        const auto cbits = static_cast<std::uint32_t>(mpz_sizeinbase(c_, 2));
        const std::uint32_t cutoff = cbits > ctx_.SieveFudge ? cbits - ctx_.SieveFudge : 0;
        const auto init = static_cast<std::uint8_t>((cutoff - 1) & 255);
        t0 = Clock::now();
        std::memset(sieve_, init, std::size_t(blocksPerPoly) * BlockSize);
        SieveInterval();
        // Their hits go straight into the interval: sorting them into the half-block lists
        // first was measured no faster.
        if (!collectGroups_.empty()) SieveLargeRoots(i);
        if (!hitChunks_.empty()) SieveHits(j);
        stats_.SieveSeconds += SecondsSince(t0);
        for (std::uint32_t b = 0; b < blocksPerPoly; ++b) {
            t0 = Clock::now();
            SieveOneBlock(b);
            const auto t1 = Clock::now();
            stats_.SieveSeconds += std::chrono::duration<double>(t1 - t0).count();
            ScanBlock(i, b, cutoff);
            stats_.ScanSeconds += SecondsSince(t1);
        }
        if (!pending_.empty()) {
            t0 = Clock::now();
            full += FinishCandidates(i, j);
            stats_.ScanSeconds += SecondsSince(t0);
        }
        ++stats_.Polynomials;
        if (i + 1 < d) {
            t0 = Clock::now();
            // The roots from collectFrom_ up move as they are sieved (SieveLargeRoots).
            const std::uint32_t mpl = ctx_.MediumPrimeLimit, walked = collectFrom_;
            NextPolyRoots(ctx_, poly_, i + 1, 2, std::min(mpl, walked));
            if (walked > mpl) {
                const std::uint8_t gray = poly_.PolyGray[i + 1];
                MoveRootsStrided(poly_.Root1.data(), poly_.Root2.data(), ctx_.Primes.data(),
                                 poly_.BDelta[gray & 127] + mpl, 1, mpl, walked, gray & 0x80);
            }
            stats_.PolySeconds += SecondsSince(t0);
        }
    }
    // The pairs wait for enough of them, but not past their A.
    if (pairValues_.size() >= PairsPerSplit || i0 + n >= d) full += SplitPairs();
    return full;
}

void TSieveWorker::Run(TRelationSink& sink, const std::atomic<bool>& stop) {
    // Every hand-over takes the sink's lock, and on many threads handing over each batch of
    // four polynomials made the workers queue for it (on 15 threads at 85 digits, each worker
    // slept on the lock about 150 times a second). So the relations of an A wait for a few
    // batches, and are then handed over when the lock is free; at the end of the A, and when
    // the run stops, they are handed over in any case, so none outlives its A.
    constexpr std::uint32_t HandOverBatches = 8;
    const auto handOver = [&] {
        sink.Deliver(this, aSerial_, poly_.AFactorIndex, poly_.AFactorCount, out_);
        out_.clear();
    };
    while (!stop.load(std::memory_order_relaxed) && !sink.Reached()) {
        NewA();
        out_.clear();
        const std::uint32_t d = poly_.PolyCount();
        const std::uint32_t c = std::min(ctx_.PolysPerBatch, d);
        std::uint32_t waiting = 0;
        for (std::uint32_t i = 0; i < d; i += c) {
            SieveBatch(i, std::min(c, d - i));
            if (i + c >= d) {
                handOver();
            } else if (++waiting >= HandOverBatches &&
                       sink.TryDeliver(this, aSerial_, poly_.AFactorIndex, poly_.AFactorCount,
                                       out_)) {
                out_.clear();
                waiting = 0;
            }
            if (stop.load(std::memory_order_relaxed) || sink.Reached()) {
                if (!out_.empty()) handOver();
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The collection loop

std::string RelationsStatus(std::uint32_t count, std::uint32_t target, double rate,
                            double secondsLeft) {
    char line[160];
    const double percent = target ? count * 100.0 / target : 0.0;
    int used = std::snprintf(line, sizeof line, "Relations found: %u (%.2f%%)", count, percent);
    if (rate > 0 && used > 0 && used < int(sizeof line)) {
        const auto left = static_cast<long long>(secondsLeft + 0.5);
        if (left >= 3600)
            std::snprintf(line + used, sizeof line - used, "  %.1f/s, about %lldh %02lldm left",
                          rate, left / 3600, left / 60 % 60);
        else
            std::snprintf(line + used, sizeof line - used, "  %.1f/s, about %lldm %02llds left",
                          rate, left / 60, left % 60);
    }
    return line;
}

double SecondsToTarget(const std::vector<TCountSample>& seen, std::uint32_t startCount,
                       std::uint32_t target) {
    if (seen.empty()) return 0;
    const TCountSample& now = seen.back();
    if (now.Count >= target || now.Seconds <= 0) return 0;
    const double gained = double(now.Count) - startCount;
    if (gained <= 0) return 0;
    const double linear = (target - double(now.Count)) * now.Seconds / gained;
    // A resumed run's count did not start at 0 with its clock: the growth law has no origin.
    if (startCount > 0) return linear;
    // The count of usable relations grows faster than the time: full relations come at a
    // steady rate, and pairs of partial relations close cycles at a rate that grows with the
    // partials held. Fit count = a*t + b*t^2 (b >= 0) through now and the status nearest half of
    // it, and solve for the target.
    const TCountSample* half = nullptr;
    for (const TCountSample& s : seen)
        if (s.Seconds <= now.Seconds / 2 && s.Count > 0) half = &s;
    if (half == nullptr || half->Count >= now.Count || now.Seconds < 2) return linear;
    const double r1 = half->Count / half->Seconds, r2 = now.Count / now.Seconds;
    const double b = std::max(0.0, (r2 - r1) / (now.Seconds - half->Seconds));
    const double a = r2 - b * now.Seconds;
    if (a <= 0) return linear;
    const double atTarget = b > 0 ? (-a + std::sqrt(a * a + 4 * b * target)) / (2 * b) : target / a;
    return std::clamp(atTarget - now.Seconds, 0.0, linear);
}

std::uint32_t GatherRelations(const TSiqsContext& ctx, TRelationSink& sink,
                              const TCollectOptions& options, TSieveStats* stats) {
    const std::uint32_t target = sink.Target();
    if (sink.Count() >= target) return sink.Count();
    const unsigned threads = options.Threads || options.Source ? options.Threads : 1;

    std::atomic<bool> stop{false};
    std::mutex doneLock;
    std::condition_variable doneSignal;
    unsigned running = threads + (options.Source ? 1 : 0);
    std::exception_ptr failure;

    // One thread keeps the process-wide generator; several draw their own from the pool.
    // Each generator on a cache line of its own, as each worker on its own lines (the class is
    // aligned): nothing one thread writes shares a line with another thread's data.
    struct alignas(128) TOwnRandom : TMwcRandom {};
    std::vector<TOwnRandom> randoms(threads);
    if (threads == 1)
        static_cast<TMwcRandom&>(randoms[0]) = GetRandomState();
    else
        for (TMwcRandom& r : randoms)
            r.seed();
    // Each thread makes its own worker (its tables, its first touch of their pages): made here
    // one after another, 15 of them took 20 ms of an 80-digit run and 50 ms of a 100-digit one,
    // with every other core waiting.
    std::vector<std::unique_ptr<TSieveWorker>> workers(threads);
    const auto makeWorker = [&](unsigned t) -> TSieveWorker& {
        workers[t] = std::make_unique<TSieveWorker>(ctx, randoms[t]);
        workers[t]->SetUpHelper = threads == 1;
        return *workers[t];
    };

    if (threads > 1) sink.PrepareForThreads();

    // A thread that cannot start (a process or memory limit) costs its share of the work, not
    // the run: the others sieve on, and the status says so. None at all is an error.
    std::vector<std::thread> pool;
    pool.reserve(threads + 1);
    std::string startFailure;
    // Every thread's body: its work, then its first failure stops the others, and the count of
    // running threads goes down whatever happened.
    const auto counted = [&](auto work) {
        return [&, work] {
            try {
                work();
            } catch (...) {
                std::lock_guard<std::mutex> guard(doneLock);
                if (!failure) failure = std::current_exception();
                stop = true;
            }
            std::lock_guard<std::mutex> guard(doneLock);
            --running;
            doneSignal.notify_all();
        };
    };
    if (options.Source) {
        // Counted with the workers: the collection ends when it and they have all returned.
        pool.emplace_back(counted([&] { options.Source->Feed(ctx, sink, stop); }));
    }
    const std::size_t sourceThreads = pool.size();
    for (unsigned t = 0; t < threads; ++t) {
        try {
            pool.emplace_back(counted([&, t] { makeWorker(t).Run(sink, stop); }));
        } catch (const std::exception& e) {
            startFailure = e.what();
            break;
        }
    }
    std::string threadNote;
    if (pool.size() - sourceThreads < threads) {
        {
            std::lock_guard<std::mutex> guard(doneLock);
            running -= threads - static_cast<unsigned>(pool.size() - sourceThreads);
        }
        if (pool.empty())
            throw EngineError("SIQS error: Can't start a sieving thread: " + startFailure);
        threadNote = "  (" + std::to_string(pool.size() - sourceThreads) + " of " +
                     std::to_string(threads) + " sieving threads started: " + startFailure + ")";
    }

    const auto start = Clock::now();
    auto lastSync = start;
    auto lastStatus = start - std::chrono::seconds(1);
    const std::uint32_t startCount = sink.Count();
    std::vector<TCountSample> seen; // the count at each status, for the time left
    try {
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(doneLock);
                doneSignal.wait_for(guard, std::chrono::milliseconds(50),
                                    [&] { return running == 0; });
                if (running == 0) break;
            }
            if (options.AbortRequested && options.AbortRequested->load()) stop = true;
            if (options.Pump) options.Pump();
            const auto now = Clock::now();
            if (options.Status && now - lastStatus >= std::chrono::milliseconds(500)) {
                lastStatus = now;
                const std::uint32_t count = sink.Count();
                const double elapsed = std::chrono::duration<double>(now - start).count();
                const double rate = elapsed > 2 ? (count - startCount) / elapsed : 0;
                seen.push_back({elapsed, count});
                const double left =
                    rate > 0 && count < target ? SecondsToTarget(seen, startCount, target) : 0;
                options.Status(RelationsStatus(count, target, rate, left) + threadNote);
            }
            if (options.SyncSeconds > 0 &&
                std::chrono::duration<double>(now - lastSync).count() >= options.SyncSeconds) {
                lastSync = now;
                sink.Sync();
            }
        }
    } catch (...) {
        stop = true;
        for (std::thread& th : pool)
            th.join();
        throw;
    }
    for (std::thread& th : pool)
        th.join();
    if (threads == 1) SetRandomState(randoms[0].x, randoms[0].c);
    if (stats) {
        for (const auto& w : workers) {
            if (!w) continue; // its thread did not start, or failed to make it
            const TSieveStats& s = w->Stats();
            stats->Polynomials += s.Polynomials;
            stats->Candidates += s.Candidates;
            stats->Full += s.Full;
            stats->Partial += s.Partial;
            stats->FillSeconds += s.FillSeconds;
            stats->SieveSeconds += s.SieveSeconds;
            stats->ScanSeconds += s.ScanSeconds;
            stats->CheckSeconds += s.CheckSeconds;
            stats->PolySeconds += s.PolySeconds;
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (options.Status) options.Status(RelationsStatus(sink.Count(), target, 0, 0));
    return sink.Count();
}

} // namespace qz::siqs
