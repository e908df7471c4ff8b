// The sieve spread over an Open MPI job: rank 0's source of relations, which hands each
// collection to the sieving ranks and stores what they send through the usual sink, and the
// loop a sieving rank runs until rank 0 lets it go.
#pragma once

#include "RemoteBatch.h"

#include <mpi.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qz::mpi {

// Rank 0. Every MPI call of rank 0 is made either here (on the collection's feeding thread) or
// by the caller between collections, never both at once.
class TMpiRelationSource : public siqs::TRelationSource {
public:
    explicit TMpiRelationSource(int ranks) : ranks_(ranks) {}
    void Feed(const siqs::TSiqsContext& ctx, siqs::TRelationSink& sink,
              const std::atomic<bool>& stop) override;
    // The relations already stored are the ones no rank may add again.
    void Stored(const siqs::TSiqsContext& ctx, const std::filesystem::path& indexPath,
                const std::filesystem::path& dataPath) override;
    // Lets every sieving rank go; waits for them a few seconds at most.
    void Finish();

    // Totals over the collections, for the figures --stats prints.
    TBatchCounts Counts;
    double CpuSeconds = 0; // the feeding thread's CPU time
    // The part of it spent on whole batches (checking, deduplicating, storing): the cost that
    // grows with the relations, apart from the waiting between messages.
    double BatchCpuSeconds = 0;
    double FeedSeconds = 0;

private:
    // Takes every message in waiting; batches of `checker`'s job go to the sink, batches of
    // earlier jobs are dropped. False when nothing was waiting.
    bool Receive(TBatchChecker* checker, siqs::TRelationSink* sink);
    void Handle(TBatchChecker* checker, siqs::TRelationSink* sink);

    int ranks_;
    std::uint32_t job_ = 0;
    // Every relation of the run held so far: the files' and those stored since, whatever job.
    TRelationKeys keys_;
    std::vector<std::uint32_t> stoppedJob_; // per rank: the last job it said it stopped
    std::vector<bool> gone_;                // per rank: said goodbye
    std::vector<bool> failed_;              // per rank: cannot sieve the current job
    std::string failure_;                   // the first rank's reason
    // The message being received: its request, what the probe said of it, its words.
    MPI_Request receiving_ = MPI_REQUEST_NULL;
    MPI_Status incoming_{};
    bool incomingWhole_ = false;
    std::vector<std::uint32_t> buffer_;
};

// A sieving rank (rank 1 and up): sieves the jobs rank 0 hands out on `threads` threads
// (0: one per core) until rank 0 says quit. Once `signalled` is set it sieves no more but waits
// for rank 0's quit a few seconds: a rank that ends on its own makes mpirun kill the job at once,
// rank 0 too, before it has saved. False when it gave up waiting.
bool RunSievingRank(unsigned threads, const std::atomic<bool>& signalled);

} // namespace qz::mpi
