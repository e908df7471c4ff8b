// Packing a sieving rank's relations into batches, and rank 0's check of them.
#include "RemoteBatch.h"

#include "cyclesUnit.h"
#include "polyUnit.h"
#include "relationsUnit.h"

#include <algorithm>
#include <memory>

namespace qz::mpi {

using namespace qz::siqs;

void TBatchWriter::Add(const std::uint32_t* aIndex, std::uint32_t s,
                       const std::vector<std::uint32_t>& items) {
    if (items.empty()) return;
    words_.push_back(s);
    words_.insert(words_.end(), aIndex, aIndex + s);
    words_.push_back(static_cast<std::uint32_t>(items.size()));
    words_.insert(words_.end(), items.begin(), items.end());
}

std::vector<std::uint32_t> TBatchWriter::Take() {
    std::vector<std::uint32_t> out{words_.front()};
    out.swap(words_);
    return out;
}

std::uint64_t TRelationKeys::Key(const std::uint32_t* aIndex, std::uint32_t s,
                                 const std::uint32_t* item, std::uint32_t wordCount) {
    // FNV-1a over the merged, ascending indices and then the large primes, smaller first.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint32_t w) {
        for (int i = 0; i < 4; ++i) {
            h ^= (w >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
    };
    const std::uint32_t* listed = item + 2;
    const std::uint32_t n = wordCount >= 4 ? wordCount - 4 : 0;
    std::uint32_t i = 0, j = 0;
    while (i < n || j < s) {
        if (j == s || (i < n && listed[i] <= aIndex[j]))
            mix(listed[i++]);
        else
            mix(aIndex[j++]);
    }
    const std::uint32_t a = item[wordCount - 2], b = item[wordCount - 1];
    mix(std::min(a, b));
    mix(std::max(a, b));
    return h;
}

void TRelationKeys::Seed(const TSiqsContext& ctx, const std::filesystem::path& indexPath,
                         const std::filesystem::path& dataPath) {
    keys_.clear();
    TRelationFiles files(indexPath, dataPath);
    std::vector<std::uint32_t> a;
    WalkRelationFiles(
        files, ctx.FactorBaseSize, ctx.AFactorCount,
        [&a](std::uint32_t, const std::uint32_t* w, std::uint32_t n) { a.assign(w, w + n); },
        [&](std::uint32_t, const std::uint32_t* w, std::uint32_t n) {
            keys_.insert(Key(a.data(), static_cast<std::uint32_t>(a.size()), w, n));
        });
}

TBatchChecker::TBatchChecker(const TSiqsContext& ctx, std::uint32_t job, int ranks,
                             TRelationKeys* keys)
    : ctx_(ctx), job_(job), tokens_(static_cast<std::size_t>(std::max(ranks, 1))),
      lastSerial_(tokens_.size(), 0), lastA_(tokens_.size()), keys_(keys ? *keys : ownKeys_),
      rankA_(tokens_.size()) {
    AllocPolyState(ctx_, poly_);
}

// The A must be one this run could have chosen: s factor-base primes, ascending, none dividing
// kN. Its value and B terms are then kept for the rank, for the arithmetic check of its relations.
bool TBatchChecker::CheckA(std::size_t rank, const std::uint32_t* aIndex, std::uint32_t s) {
    if (s != ctx_.AFactorCount || !ValidARecord(aIndex, s, ctx_.FactorBaseSize)) return false;
    for (std::uint32_t l = 0; l < s; ++l)
        if (ctx_.SqrtKN[aIndex[l]] == 0) return false;
    if (!rankA_[rank]) rankA_[rank] = std::make_unique<TRankA>();
    TRankA& k = *rankA_[rank];
    if (k.Factors.size() != s || !std::equal(k.Factors.begin(), k.Factors.end(), aIndex)) {
        k.Factors.clear(); // until its terms are whole
        mpz_set_ui(k.A, 1);
        for (std::uint32_t l = 0; l < s; ++l)
            mpz_mul_ui(k.A, k.A, ctx_.FactorBase[aIndex[l]].Prime);
        PolyBTerms(ctx_, aIndex, k.A, k.Terms);
        k.Factors.assign(aIndex, aIndex + s);
    }
    std::copy(aIndex, aIndex + s, poly_.AFactorIndex);
    mpz_set(poly_.PolyA, k.A);
    return true;
}

// `item` is [x word, B index, factors..., large prime, large prime], as stored.
bool TBatchChecker::CheckRelation(std::size_t rank, const std::uint32_t* item,
                                  std::uint32_t wordCount) {
    if (!ValidRelationItem(item, wordCount, ctx_.FactorBaseSize, ctx_.AFactorCount)) return false;
    // A large prime at or past the bound is no prime the sieve keeps; the graph would still
    // count it, so it is refused here rather than found out at the end.
    const std::uint32_t a = item[wordCount - 2], b = item[wordCount - 1];
    if (b >= ctx_.LargePrimeMax || a >= ctx_.LargePrimeMax) return false;
    const std::uint32_t bIndex = item[1];
    if (bIndex >= poly_.PolyCount()) return false;
    PolyBFromTerms(rankA_[rank]->Terms, ctx_.AFactorCount, poly_.PolyA, bIndex,
                   poly_.PolyB[bIndex]);
    TRelation r;
    if (ReadRelation(ctx_, poly_, item, wordCount, r) != 0) return false;
    delete[] r.Factors;
    return true;
}

bool TBatchChecker::Deliver(int rank, const std::uint32_t* words, std::size_t count,
                            TRelationSink& sink) {
    ++counts_.Batches;
    if (rank < 1 || static_cast<std::size_t>(rank) >= tokens_.size() || count < 1 ||
        words[0] != job_) {
        ++counts_.Malformed;
        return false;
    }
    const auto r = static_cast<std::size_t>(rank);
    std::size_t at = 1;
    while (at < count) {
        // [s, A's indices, L, L words of items]
        const std::uint32_t s = words[at];
        if (s == 0 || s > MaxAFactors || count - at < std::size_t(s) + 2) break;
        const std::uint32_t* aIndex = words + at + 1;
        const std::uint32_t length = words[at + 1 + s];
        const std::size_t itemsAt = at + 2 + s;
        if (length > count - itemsAt) break;
        at = itemsAt + length;
        const bool goodA = CheckA(r, aIndex, s);

        accepted_.clear();
        const std::uint32_t* item = words + itemsAt;
        const std::uint32_t* end = item + length;
        bool parsed = true;
        while (item < end) {
            const std::uint32_t n = item[0];
            if (n > MaxRelationFactors || std::size_t(end - item) < std::size_t(n) + 5) {
                parsed = false;
                break;
            }
            const std::uint32_t wordCount = n + 4;
            const std::uint32_t* stored = item + 1;
            item += 5 + n;
            if (!goodA || !CheckRelation(r, stored, wordCount)) {
                ++counts_.Refused;
                continue;
            }
            if (!keys_.Insert(TRelationKeys::Key(aIndex, s, stored, wordCount))) {
                ++counts_.Duplicates;
                continue;
            }
            accepted_.insert(accepted_.end(), stored - 1, stored + wordCount);
            ++counts_.Accepted;
        }
        if (!accepted_.empty()) {
            // The rank's writer identity changes with its A, so the sink writes the A record
            // again whenever another writer came in between.
            if (lastA_[r].size() != s || !std::equal(lastA_[r].begin(), lastA_[r].end(), aIndex)) {
                lastA_[r].assign(aIndex, aIndex + s);
                lastSerial_[r] = ++serial_;
            }
            sink.Deliver(&tokens_[r], lastSerial_[r], aIndex, s, accepted_);
        }
        if (!parsed) {
            ++counts_.Malformed;
            return false;
        }
        if (sink.Reached()) return true;
    }
    if (at != count) {
        ++counts_.Malformed;
        return false;
    }
    return true;
}

} // namespace qz::mpi
