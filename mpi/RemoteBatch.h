// The messages between quanzop-mpi's ranks, as 32-bit words, and rank 0's check of every
// relation a sieving rank sends before it reaches the relation files.
//
// Rank 0 to a sieving rank:
//   TagJob     [job, multiplier, F, s, seed x, seed c, w, w words of the number (least
//              significant first)]: sieve this number, whose run has these parameters;
//   TagStop    [job]: stop sieving the job, answer TagStopped once nothing of it is in flight;
//   TagQuit    []: stop, answer TagBye, leave.
// A sieving rank to rank 0:
//   TagBatch   [job, groups...]: each group is [s, s factor indices of A, L, L words of
//              relation items], an item being [n, x word, B index, n factor indices, large prime,
//              large prime] as the local workers hand them to the sink;
//   TagStopped [job], TagBye [], TagFailed [job, text bytes...]: it cannot sieve the job.
// Nothing a rank sends is trusted: a batch is parsed against its length, and each A and each
// relation is checked as records read back from disk are, plus the arithmetic itself, and one
// rank 0 holds already (in the files or from any batch) is dropped.
#pragma once

#include "SIQSAuxiliaryUnit.h"
#include "sieveUnit.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <memory>
#include <vector>

namespace qz::mpi {

enum TTag : int { TagJob = 1, TagStop, TagQuit, TagBatch, TagStopped, TagBye, TagFailed };

// A batch larger than this is a faulty rank's, not a batch.
constexpr std::size_t MaxBatchWords = std::size_t(1) << 22;
// A sieving rank sends what it has once it holds this many words (or every 100 ms).
constexpr std::size_t SendBatchWords = std::size_t(1) << 16;

// Builds a TagBatch message on a sieving rank.
class TBatchWriter {
public:
    explicit TBatchWriter(std::uint32_t job) { words_.push_back(job); }
    // One A and the items a SieveBatch produced for it (the group is left out when empty).
    void Add(const std::uint32_t* aIndex, std::uint32_t s, const std::vector<std::uint32_t>& items);
    bool Empty() const { return words_.size() == 1; }
    std::size_t Size() const { return words_.size(); }
    // The message; the writer starts over for the same job.
    std::vector<std::uint32_t> Take();

private:
    std::vector<std::uint32_t> words_;
};

// What rank 0 made of the batches it received.
struct TBatchCounts {
    std::uint64_t Batches = 0;
    std::uint64_t Accepted = 0;   // relations stored
    std::uint64_t Refused = 0;    // relations that failed a check (their A's included)
    std::uint64_t Duplicates = 0; // relations already received
    std::uint64_t Malformed = 0;  // batches or groups that did not parse; the rest is dropped
};

// The relations rank 0 holds, by value: the factor-base indices of Q(x) with A's own merged
// in, and the two large primes. They fix (Ax + B)^2, so the same relation sent again, by any
// rank, for any job, or under another A, has the same key.
class TRelationKeys {
public:
    // `item` is [x word, B index, factors..., large prime, large prime] under the A `aIndex`.
    static std::uint64_t Key(const std::uint32_t* aIndex, std::uint32_t s,
                             const std::uint32_t* item, std::uint32_t wordCount);
    // False when the key was there already.
    bool Insert(std::uint64_t key) { return keys_.insert(key).second; }
    // Starts over with the relations stored in a slot's files (of the run `ctx`).
    void Seed(const siqs::TSiqsContext& ctx, const std::filesystem::path& indexPath,
              const std::filesystem::path& dataPath);
    std::size_t Size() const { return keys_.size(); }

private:
    std::unordered_set<std::uint64_t> keys_;
};

// Rank 0's side: checks the batches of one collection and hands what passes to the sink, each
// rank as a writer of its own, so that every relation follows its own A in the files.
class TBatchChecker {
public:
    // `keys` are the relations already held (they outlive the collection); without them, the
    // checker keeps its own.
    TBatchChecker(const siqs::TSiqsContext& ctx, std::uint32_t job, int ranks,
                  TRelationKeys* keys = nullptr);
    // `words` is a TagBatch message from `rank` (1 .. ranks-1). Returns false when the message
    // is not a batch of this job (what parsed before the fault is kept).
    bool Deliver(int rank, const std::uint32_t* words, std::size_t count,
                 siqs::TRelationSink& sink);
    const TBatchCounts& Counts() const { return counts_; }

private:
    bool CheckA(std::size_t rank, const std::uint32_t* aIndex, std::uint32_t s);
    bool CheckRelation(std::size_t rank, const std::uint32_t* item, std::uint32_t wordCount);

    // A rank's current A: its value and its B terms, so that each relation's B value is s
    // additions. The batches of many ranks interleave, and building all 2^(s-1) B values of an
    // A at each turn cost rank 0 64 us a relation at 120 digits on 14 ranks (11 on one).
    struct TRankA {
        std::vector<std::uint32_t> Factors;
        Mpz A;
        Mpz Terms[siqs::MaxAFactors];
    };

    const siqs::TSiqsContext& ctx_;
    std::uint32_t job_;
    siqs::TPolyState poly_; // the A being checked, with the one B value a relation needs
    std::vector<char> tokens_;              // one writer identity per rank
    std::vector<std::uint64_t> lastSerial_; // per rank: the serial of its last A
    std::vector<std::vector<std::uint32_t>> lastA_;
    std::uint64_t serial_ = 0;
    TRelationKeys ownKeys_;
    TRelationKeys& keys_;
    std::vector<std::uint32_t> accepted_;
    TBatchCounts counts_;
    std::vector<std::unique_ptr<TRankA>> rankA_; // per rank, made at its first batch
};

} // namespace qz::mpi
