// Relation collection: the sieving workers (byte sieve over the interval, scanned in blocks of
// 65536 positions; collected hits, the walk, half blocks and hit lists for the primes of each size;
// the candidate check) and the loop that runs them until enough relations are stored or the user
// stops the run.
#pragma once

#include "RNDGen.h"
#include "SIQSAuxiliaryUnit.h"
#include "relationsUnit.h"
#include "wideUnit.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qz::siqs {

// The small primes sieve a block one half at a time, a size the first-level cache holds.
constexpr std::uint32_t HalfBlock = BlockSize / 2;
// Bytes past the interval that take the interval walk's writes of roots beyond it.
constexpr std::uint32_t SpillBytes = 64;

// The hits of one polynomial from the primes of the hit lists, chunk by chunk: a word holds the
// position (its low bits) and the prime's index within its chunk (the high bits).
struct THitList {
    std::uint32_t* Words = nullptr;
    std::uint32_t Capacity = 0;
    std::uint32_t Count = 0;
};

// The roots of the primes sieved per half block, relative to the half being sieved.
struct TSieveEntry {
    std::uint32_t Prime;
    std::uint32_t Root1;
    std::uint32_t Root2;
    std::uint32_t LogP;
};

// Where workers hand their relations: the store and the graph, behind one lock. Each worker's
// A record is written again before its relations whenever another worker wrote in between, so
// every relation in the files follows the A it belongs to.
class TRelationSink {
public:
    TRelationSink(TRelationStore& store, TLargePrimeGraph& graph, std::uint32_t target)
        : store_(store), graph_(graph), target_(target), count_(graph.RelationCount()) {}

    // `items` is a sequence of [n, x word, B index, n factor indices, large prime, large prime].
    // Returns the relation count after the delivery.
    std::uint32_t Deliver(const void* worker, std::uint64_t aSerial, const std::uint32_t* aIndex,
                          std::uint32_t s, const std::vector<std::uint32_t>& items);
    // Deliver when the lock is free at once; false (nothing delivered) when another thread
    // holds it.
    bool TryDeliver(const void* worker, std::uint64_t aSerial, const std::uint32_t* aIndex,
                    std::uint32_t s, const std::vector<std::uint32_t>& items);
    std::uint32_t Count() const { return count_.load(std::memory_order_relaxed); }
    bool Reached() const { return Count() >= target_; }
    std::uint32_t Target() const { return target_; }
    // Before several threads deliver: the graph's tables get their pages now, on one thread
    // (see TVertexHashTable::prefault).
    void PrepareForThreads();
    // Flushes both buffers and makes the files durable (data before index).
    void Sync();
    void Flush();

private:
    std::uint32_t DeliverLocked(const void* worker, std::uint64_t aSerial,
                                const std::uint32_t* aIndex, std::uint32_t s,
                                const std::vector<std::uint32_t>& items);

    std::mutex lock_;
    TRelationStore& store_;
    TLargePrimeGraph& graph_;
    std::uint32_t target_;
    std::atomic<std::uint32_t> count_{0};
    const void* lastWorker_ = nullptr;
    std::uint64_t lastSerial_ = 0;
};

// Counters of the sieve's work, per worker and summed (for the benchmark's split of the time).
struct TSieveStats {
    std::uint64_t Polynomials = 0;
    std::uint64_t Candidates = 0;
    std::uint64_t Full = 0;
    std::uint64_t Partial = 0;
    double FillSeconds = 0, SieveSeconds = 0, ScanSeconds = 0, CheckSeconds = 0, PolySeconds = 0;
};

// One sieving thread's state: the polynomial, the sieve block, the hit lists, the scratch of the
// candidate check. Nothing here is shared, not even a cache line.
class alignas(128) TSieveWorker {
public:
    TSieveWorker(const TSiqsContext& ctx, TMwcRandom& random);
    ~TSieveWorker();
    TSieveWorker(const TSieveWorker&) = delete;
    TSieveWorker& operator=(const TSieveWorker&) = delete;

    // Sieves new A values, whole, handing their relations to `sink` every few batches and at
    // the end of each A, until the sink has its target or `stop` is set. Stop is polled after
    // every batch; what was sieved is handed over before returning.
    void Run(TRelationSink& sink, const std::atomic<bool>& stop);

    // The pieces, for the tests and the benchmark.
    void NewA();
    // Sieves polynomials [i0, i0 + n) of the current A; returns full relations found. The
    // relations go to Output(). Cofactors of two large primes are split once 64 are gathered
    // or the A's last polynomial is sieved, so their relations may come with a later batch of
    // the same A (never another A's).
    std::uint32_t SieveBatch(std::uint32_t i0, std::uint32_t n);
    TPolyState& Poly() { return poly_; }
    // Whether a new A's set-up may take a second thread (true for a sole worker).
    bool SetUpHelper = true;
    std::vector<std::uint32_t>& Output() { return out_; }
    // Cofactors up to ctx.TripleLargeHigh that are too large for two large primes, three words
    // each from the least significant (ctx.TripleLargeHigh must stay below 2^96).
    std::vector<std::uint32_t>& Triples() { return triples_; }
    const TSieveStats& Stats() const { return stats_; }
    std::uint64_t ASerial() const { return aSerial_; }
    // The sieve bytes of the last polynomial sieved, 2M of them.
    const std::uint8_t* Interval() const { return sieve_; }

private:
    void FillHitLists(std::uint32_t i0, std::uint32_t n);
    void SieveHits(std::uint32_t slot);
    void SieveInterval();
    void SieveLargeRoots(std::uint32_t poly);
    void SieveOneBlock(std::uint32_t block);
    void ScanBlock(std::uint32_t poly, std::uint32_t block, std::uint32_t cutoff);
    // The check of a candidate: the value, its small primes and the early rejection, then the
    // rest once the polynomial's candidates are all known.
    struct TPending {
        std::uint32_t Pos = 0, XWord = 0;
        TWide Y;
        std::uint32_t FactorsAt = 0, FactorCount = 0; // its factor list so far in pendingFactors_
    };
    void BeginCandidate(std::uint32_t poly, std::int32_t x, std::uint32_t w);
    // `slot` is the polynomial's place in its batch (its hit list).
    std::uint32_t FinishCandidates(std::uint32_t poly, std::uint32_t slot);
    std::uint32_t FinishCandidate(std::uint32_t poly, const TPending& c,
                                  const std::uint32_t* matched, std::uint32_t hits);
    void GrowList(THitList& list, std::uint32_t words);
    // Splits the gathered two-large-prime cofactors and emits the relations of those whose
    // primes are both below the large-prime bound; returns the full ones among them.
    std::uint32_t SplitPairs();

    const TSiqsContext& ctx_;
    TMwcRandom& random_;
    TPolyState poly_;
    std::uint8_t* sieve_ = nullptr;
    void* blockAllocation_ = nullptr;
    std::vector<TSieveEntry> sieveBase_;
    // From listFrom_ up the primes reach past the interval, so most polynomials miss each root
    // (a long interval lists the large primes below its length as well, see DeriveLimits).
    // Their roots are moved and their hits listed for a whole batch of polynomials, a chunk of
    // primes at a time, so that the chunk's roots and deltas are read from the cache once per
    // batch instead of from memory once per polynomial. A chunk's primes share their logarithm.
    // For these primes poly_.Root2 holds the second root's distance below the first, which no
    // polynomial of the A changes (set in NewA), so only Root1 moves.
    struct THitChunk {
        std::uint32_t From, To, LogP;
        std::uint32_t Room; // the most words one polynomial can list
    };
    std::uint32_t listFrom_ = 0;
    std::uint32_t hitShift_ = 0; // a list word's position bits
    std::vector<THitChunk> hitChunks_;
    std::vector<THitList> hitLists_;      // one per polynomial of a batch
    std::vector<std::uint32_t> hitEnds_;  // per list, one past each chunk's last word
    std::vector<std::uint32_t> hitBases_; // each chunk's first index
    std::vector<std::uint32_t> out_;
    std::vector<std::uint32_t> triples_;
    std::vector<std::uint32_t> factors_;
    std::vector<float> inverse_;              // 1/p of the sieved primes, for the root match
    std::vector<std::uint32_t> matched_;      // small-prime indices whose roots match a candidate
    std::vector<std::uint64_t> smallInverse_; // 1/p mod 2^64 of the primes below SmallPrimeLimit
    std::vector<TPending> pending_;
    std::vector<std::uint32_t> pendingFactors_;
    std::vector<std::uint32_t> batchMatches_; // MatchBatch lists of MaxRelationFactors
    // Cofactors waiting to be split, and their relations so far: per cofactor
    // [n, x word, B index, n factor indices].
    std::vector<std::uint64_t> pairValues_;
    std::vector<std::uint64_t> pairFactors_;
    std::vector<std::uint32_t> pairItems_;
    std::uint32_t directFrom_ = 0; // first index whose prime is at least 2M
    // Indices below SmallPrimeLimit without roots for this A: the multiplier's primes, which
    // divide at any position, and A's own, which divide Q(x)/A at one position modulo the prime,
    // its root for the polynomial being checked (NoRoot: at any position).
    static constexpr std::uint32_t NoRoot = 0xffffffffu;
    std::vector<std::uint32_t> unrooted_;
    std::vector<std::uint32_t> aUnrooted_;
    std::vector<std::uint32_t> aRoot_;
    std::uint32_t currentPoly_ = 0;
    // First index whose prime walks the whole interval instead of each half block.
    std::uint32_t halfSplit_ = 2;
    // The walking primes in runs that share Hits = floor(2M / p): each of their roots hits the
    // interval Hits or Hits + 1 times.
    struct TWalkGroup {
        std::uint32_t From, To, Hits;
    };
    std::vector<TWalkGroup> walkGroups_;
    // From collectFrom_ up a root hits the interval only a few times: a vector kernel moves the
    // roots to the polynomial and collects their hits, a chunk of primes at a time, into a buffer
    // the first-level cache holds; the hits go into the interval right away.
    std::uint32_t collectFrom_ = 0;
    std::vector<TWalkGroup> collectGroups_; // pieces of runs of equal Hits, chunk by chunk
    std::vector<std::uint32_t> chunkEnds_;  // one past each chunk's last piece
    std::vector<std::uint32_t> collected_;
    // The polynomial the roots from collectFrom_ up belong to.
    std::uint32_t largeRootsPoly_ = 0;
    std::uint64_t aSerial_ = 0;
    Mpz c_, y_, twoB_;
    // A, 2B and c of the polynomial being checked, as limbs.
    TWide aW_, twoBW_, cW_;
    TSieveStats stats_;
};

// Relations sieved elsewhere (other processes) that join a collection beside the local workers,
// through the same sink, so they reach the files in the same format and order.
class TRelationSource {
public:
    virtual ~TRelationSource() = default;
    // Feeds relations of the run `ctx` into `sink` until the sink has its target or `stop` is
    // set; called on a thread of its own, once per collection. Throws EngineError when the
    // relations can no longer come (the collection then ends with that error).
    virtual void Feed(const TSiqsContext& ctx, TRelationSink& sink,
                      const std::atomic<bool>& stop) = 0;
    // Before each Feed: the relation files the collection appends to, holding what the run has
    // stored so far (a resumed run's relations too), which a source must not bring again.
    virtual void Stored(const TSiqsContext& ctx, const std::filesystem::path& indexPath,
                        const std::filesystem::path& dataPath) {
        (void)ctx;
        (void)indexPath;
        (void)dataPath;
    }
};

struct TCollectOptions {
    // Local sieving threads; 0 only with a Source, which then does all the sieving.
    unsigned Threads = 1;
    TRelationSource* Source = nullptr;
    const std::atomic<bool>* AbortRequested = nullptr;
    // Called on the calling thread about ten times a second while workers sieve.
    std::function<void()> Pump;
    // The progress line: "Relations found: ..." with the rate and the time left.
    std::function<void(const std::string&)> Status;
    // Seconds between durable flushes of the relation files.
    double SyncSeconds = 10.0;
};

// Runs the workers until the sink reaches its target, the user aborts, or a worker fails (its
// exception is rethrown here after every worker has stopped). Returns the relation count.
std::uint32_t GatherRelations(const TSiqsContext& ctx, TRelationSink& sink,
                              const TCollectOptions& options, TSieveStats* stats = nullptr);

// The count of usable relations at a status, and the seconds into the collection then.
struct TCountSample {
    double Seconds = 0;
    std::uint32_t Count = 0;
};
// The seconds still needed to reach `target`, from the counts seen so far (the last is now):
// the growth of the count through now and half of now (count = a*t + b*t^2, as full relations
// and cycles of partial ones come), which the linear rate overestimates early on; never more than
// the linear rate, and that rate for a resumed run (startCount > 0).
double SecondsToTarget(const std::vector<TCountSample>& seen, std::uint32_t startCount,
                       std::uint32_t target);
// The progress line for `count` of `target` relations.
std::string RelationsStatus(std::uint32_t count, std::uint32_t target, double ratePerSecond,
                            double secondsLeft);

} // namespace qz::siqs
