// Relations from other ranks: rank 0 hands out each collection as a job and stores the checked
// batches; a sieving rank runs the usual sieving workers and streams their output back.
#include "MpiSieve.h"

#include "EngineError.h"
#include "RNDGen.h"
#include "polyUnit.h"

#include <mpi.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qz::mpi {

using namespace qz::siqs;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void SendWords(const std::vector<std::uint32_t>& words, int rank, int tag) {
    MPI_Send(words.data(), static_cast<int>(words.size()), MPI_UINT32_T, rank, tag, MPI_COMM_WORLD);
}

// Receives the message `status` announced as 32-bit words. False when its length is no whole
// number of words or passes `limit` words; it is then taken off the queue as far as it goes.
bool ReceiveWords(MPI_Status& status, std::vector<std::uint32_t>& out, std::size_t limit) {
    int bytes = 0;
    MPI_Get_count(&status, MPI_BYTE, &bytes);
    const bool fits = bytes >= 0 && std::size_t(bytes) <= limit * 4;
    const std::size_t take = fits ? std::size_t(bytes) : limit * 4;
    out.assign((take + 3) / 4, 0);
    // A message longer than the buffer ends in a truncation error, returned rather than fatal
    // (the communicator's handler is MPI_ERRORS_RETURN), and is gone from the queue either way.
    MPI_Recv(out.data(), static_cast<int>(take), MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG,
             MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    return fits && bytes % 4 == 0;
}

} // namespace

// --- rank 0 ---

bool TMpiRelationSource::Receive(TBatchChecker* checker, TRelationSink* sink) {
    // A message is taken without blocking: a rank killed in the middle of sending a large one
    // would otherwise hold this thread, and with it the suspension, until mpirun's kill.
    bool any = false;
    for (int taken = 0; taken < 64; ++taken) {
        if (receiving_ == MPI_REQUEST_NULL) {
            int flag = 0;
            MPI_Message handle;
            MPI_Improbe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &handle, &incoming_);
            if (!flag) break;
            int bytes = 0;
            MPI_Get_count(&incoming_, MPI_BYTE, &bytes);
            // Longer than a batch may be: only its start is taken (a truncation error, returned
            // rather than fatal), and it counts as malformed.
            incomingWhole_ =
                bytes >= 0 && std::size_t(bytes) <= MaxBatchWords * 4 && bytes % 4 == 0;
            const std::size_t take =
                bytes >= 0 && std::size_t(bytes) <= MaxBatchWords * 4 ? bytes : MaxBatchWords * 4;
            buffer_.assign((take + 3) / 4, 0);
            MPI_Imrecv(buffer_.data(), static_cast<int>(take), MPI_BYTE, &handle, &receiving_);
        }
        int done = 0;
        MPI_Test(&receiving_, &done, MPI_STATUS_IGNORE);
        if (!done) break;
        any = true;
        Handle(checker, sink);
    }
    return any;
}

void TMpiRelationSource::Handle(TBatchChecker* checker, TRelationSink* sink) {
    const int rank = incoming_.MPI_SOURCE;
    const bool whole = incomingWhole_;
    if (rank < 1 || rank >= ranks_) return;
    const auto r = static_cast<std::size_t>(rank);
    switch (incoming_.MPI_TAG) {
    case TagBatch:
        if (!whole) {
            ++Counts.Malformed;
        } else if (checker && sink && !buffer_.empty() && buffer_[0] == job_) {
            const double cpu0 = ThreadCpuSeconds();
            checker->Deliver(rank, buffer_.data(), buffer_.size(), *sink);
            BatchCpuSeconds += ThreadCpuSeconds() - cpu0;
        }
        break; // a batch of an earlier job comes after its collection ended
    case TagStopped:
        if (whole && !buffer_.empty()) stoppedJob_[r] = buffer_[0];
        break;
    case TagBye:
        gone_[r] = true;
        break;
    case TagFailed:
        if (whole && !buffer_.empty() && buffer_[0] == job_ && !failed_[r]) {
            failed_[r] = true;
            std::string why;
            for (std::size_t i = 4; i < buffer_.size() * 4 && why.size() < 300; ++i) {
                const auto c = static_cast<char>(buffer_[i / 4] >> (8 * (i % 4)));
                if (c == '\0') break;
                why += c >= ' ' && c != '\x7f' ? c : '?';
            }
            if (failure_.empty()) failure_ = "rank " + std::to_string(rank) + ": " + why;
        }
        break;
    default:
        break;
    }
}

void TMpiRelationSource::Feed(const TSiqsContext& ctx, TRelationSink& sink,
                              const std::atomic<bool>& stop) {
    const double cpu0 = ThreadCpuSeconds();
    const auto t0 = Clock::now();
    const auto ranks = static_cast<std::size_t>(ranks_);
    if (stoppedJob_.size() != ranks) {
        stoppedJob_.assign(ranks, 0);
        gone_.assign(ranks, false);
    }
    failed_.assign(ranks, false);
    failure_.clear();
    const std::uint32_t job = ++job_;

    std::size_t limbs = 0;
    std::vector<std::uint32_t> number((mpz_sizeinbase(ctx.N, 2) + 31) / 32 + 1);
    mpz_export(number.data(), &limbs, -1, 4, 0, 0, ctx.N);
    std::vector<std::uint32_t> message{job,
                                       ctx.Multiplier,
                                       ctx.FactorBaseSize,
                                       ctx.AFactorCount,
                                       0,
                                       0,
                                       static_cast<std::uint32_t>(limbs)};
    message.insert(message.end(), number.begin(), number.begin() + static_cast<long>(limbs));
    for (int r = 1; r < ranks_; ++r) {
        // A seed of its own for every rank and every job, so no two sieve the same A values.
        message[4] = Random32();
        message[5] = Random32() % 2131995753u;
        SendWords(message, r, TagJob);
    }

    TBatchChecker checker(ctx, job, ranks_, &keys_);
    auto stopRanks = [&] {
        const std::vector<std::uint32_t> stopMessage{job};
        for (int r = 1; r < ranks_; ++r)
            if (!gone_[static_cast<std::size_t>(r)]) SendWords(stopMessage, r, TagStop);
    };
    auto account = [&] {
        const TBatchCounts& c = checker.Counts();
        Counts.Batches += c.Batches;
        Counts.Accepted += c.Accepted;
        Counts.Refused += c.Refused;
        Counts.Duplicates += c.Duplicates;
        Counts.Malformed += c.Malformed;
        CpuSeconds += ThreadCpuSeconds() - cpu0;
        FeedSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    while (!stop.load(std::memory_order_relaxed) && !sink.Reached()) {
        if (!Receive(&checker, &sink)) std::this_thread::sleep_for(1ms);
        if (std::count(failed_.begin() + 1, failed_.end(), true) == ranks_ - 1) {
            stopRanks();
            account();
            throw EngineError("SIQS error: no rank can sieve: " + failure_);
        }
    }
    // What arrives while the ranks stop is still stored: it is sieved work. A suspension has
    // little time (mpirun kills a second after its signal), a finished collection more.
    stopRanks();
    const auto end = Clock::now() + (stop.load() ? 300ms : 3s);
    auto waiting = [&] {
        for (std::size_t r = 1; r < ranks; ++r)
            if (stoppedJob_[r] != job && !gone_[r]) return true;
        return false;
    };
    while (waiting() && Clock::now() < end)
        if (!Receive(&checker, &sink)) std::this_thread::sleep_for(1ms);
    account();
}

void TMpiRelationSource::Stored(const TSiqsContext& ctx, const std::filesystem::path& indexPath,
                                const std::filesystem::path& dataPath) {
    keys_.Seed(ctx, indexPath, dataPath);
}

void TMpiRelationSource::Finish() {
    const auto ranks = static_cast<std::size_t>(ranks_);
    if (gone_.size() != ranks) gone_.assign(ranks, false);
    if (stoppedJob_.size() != ranks) stoppedJob_.assign(ranks, 0);
    failed_.assign(ranks, false);
    const std::vector<std::uint32_t> none;
    for (int r = 1; r < ranks_; ++r)
        if (!gone_[static_cast<std::size_t>(r)]) SendWords(none, r, TagQuit);
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end && std::count(gone_.begin() + 1, gone_.end(), true) < ranks_ - 1)
        if (!Receive(nullptr, nullptr)) std::this_thread::sleep_for(1ms);
}

// --- a sieving rank ---

namespace {

// One job: its own copy of the run's context, the workers' threads and their outbox.
class TSievingJob {
public:
    TSievingJob(std::uint32_t id, unsigned threads) : id_(id), out_(id), threads_(threads) {}
    ~TSievingJob() { Stop(); }
    TSievingJob(const TSievingJob&) = delete;
    TSievingJob& operator=(const TSievingJob&) = delete;

    // Builds the context from the job message and starts the workers; the text of what went
    // wrong otherwise.
    std::string Start(const std::vector<std::uint32_t>& m) {
        if (m.size() < 7 || m[6] == 0 || m[6] > 4096 || m.size() != 7 + std::size_t(m[6]))
            return "malformed job";
        Mpz n;
        mpz_import(n, m[6], -1, 4, 0, 0, m.data() + 7);
        try {
            PrepareSieveContext(ctx_, n);
        } catch (const std::exception& e) {
            return e.what();
        }
        // Rank 0 may go on with files whose A values have another count of factors.
        if (ctx_.Multiplier == m[1] && ctx_.FactorBaseSize == m[2] && ctx_.AFactorCount != m[3])
            PlanPolyAWithFactors(ctx_, m[3]);
        if (ctx_.Multiplier != m[1] || ctx_.FactorBaseSize != m[2] || ctx_.AFactorCount != m[3])
            return "its sieve parameters differ from rank 0's (another release?)";
        TMwcRandom seed{m[4], m[5]};
        if (seed.x == 0 && seed.c == 0) seed.x = 1;
        randoms_.resize(threads_);
        for (TOwnRandom& r : randoms_) {
            r.x = seed.next();
            r.c = seed.next() % 2131995753u;
            if (r.x == 0 && r.c == 0) r.x = 1;
        }
        for (unsigned t = 0; t < threads_; ++t) {
            workers_.push_back(std::make_unique<TSieveWorker>(ctx_, randoms_[t]));
            workers_.back()->SetUpHelper = threads_ == 1;
        }
        for (unsigned t = 0; t < threads_; ++t) {
            try {
                pool_.emplace_back([this, t] { Sieve(*workers_[t]); });
            } catch (const std::exception& e) {
                if (pool_.empty()) return e.what();
                break;
            }
        }
        return {};
    }
    void Stop() {
        stop_ = true;
        for (std::thread& t : pool_)
            t.join();
        pool_.clear();
    }
    // The batch to send, if one is due.
    std::vector<std::uint32_t> TakeOutput(bool force) {
        std::lock_guard<std::mutex> guard(lock_);
        if (out_.Empty() || (!force && out_.Size() < SendBatchWords)) return {};
        return out_.Take();
    }
    std::string Failure() {
        std::lock_guard<std::mutex> guard(lock_);
        return failure_;
    }
    std::uint32_t Id() const { return id_; }

private:
    // TSieveWorker::Run, with the batches going to the outbox instead of a local sink.
    void Sieve(TSieveWorker& w) {
        try {
            while (!stop_.load(std::memory_order_relaxed)) {
                w.NewA();
                const std::uint32_t d = w.Poly().PolyCount();
                const std::uint32_t c = std::min(ctx_.PolysPerBatch, d);
                for (std::uint32_t i = 0; i < d; i += c) {
                    w.Output().clear();
                    w.SieveBatch(i, std::min(c, d - i));
                    {
                        std::lock_guard<std::mutex> guard(lock_);
                        out_.Add(w.Poly().AFactorIndex, w.Poly().AFactorCount, w.Output());
                    }
                    if (stop_.load(std::memory_order_relaxed)) return;
                }
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> guard(lock_);
            if (failure_.empty()) failure_ = e.what();
            stop_ = true;
        }
    }

    struct alignas(128) TOwnRandom : TMwcRandom {};
    std::uint32_t id_;
    TSiqsContext ctx_;
    std::mutex lock_;
    TBatchWriter out_;
    std::string failure_;
    unsigned threads_;
    std::atomic<bool> stop_{false};
    std::vector<TOwnRandom> randoms_;
    std::vector<std::unique_ptr<TSieveWorker>> workers_;
    std::vector<std::thread> pool_;
};

// Sends without waiting; a message's words live until its send completes.
class TOutgoing {
public:
    ~TOutgoing() {
        // Only when the process is about to end: sends still in flight may read their words
        // until then, so the words are left to the end of the process.
        if (pending_.empty()) return;
        for (auto& p : pending_)
            MPI_Request_free(&p.first);
        new std::list<std::pair<MPI_Request, std::vector<std::uint32_t>>>(std::move(pending_));
    }
    void Send(std::vector<std::uint32_t> words, int tag) {
        pending_.emplace_back(MPI_REQUEST_NULL, std::move(words));
        auto& p = pending_.back();
        MPI_Isend(p.second.data(), static_cast<int>(p.second.size()), MPI_UINT32_T, 0, tag,
                  MPI_COMM_WORLD, &p.first);
    }
    // True when every send has completed.
    bool Progress() {
        for (auto it = pending_.begin(); it != pending_.end();) {
            int done = 0;
            MPI_Test(&it->first, &done, MPI_STATUS_IGNORE);
            it = done ? pending_.erase(it) : std::next(it);
        }
        return pending_.empty();
    }

private:
    std::list<std::pair<MPI_Request, std::vector<std::uint32_t>>> pending_;
};

// The reason travels as bytes packed four to a word, low byte first, like any other words.
std::vector<std::uint32_t> FailedMessage(std::uint32_t job, const std::string& why) {
    std::vector<std::uint32_t> m(1 + (why.size() + 3) / 4, 0);
    m[0] = job;
    for (std::size_t i = 0; i < why.size(); ++i)
        m[1 + i / 4] |= std::uint32_t(static_cast<unsigned char>(why[i])) << (8 * (i % 4));
    return m;
}

} // namespace

bool RunSievingRank(unsigned threads, const std::atomic<bool>& signalled) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<TSievingJob> job;
    TOutgoing outgoing;
    std::vector<std::uint32_t> message;
    bool quitting = false;
    auto lastSend = Clock::now();
    auto endJob = [&] {
        if (!job) return;
        job->Stop();
        if (auto rest = job->TakeOutput(true); !rest.empty())
            outgoing.Send(std::move(rest), TagBatch);
        job.reset();
    };

    std::optional<Clock::time_point> giveUp;
    for (;;) {
        if (signalled.load() && !giveUp) {
            endJob();
            giveUp = Clock::now() + 3s;
        }
        if (giveUp && Clock::now() > *giveUp) return false;
        bool busy = false;
        int flag = 0;
        MPI_Status status;
        MPI_Iprobe(0, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &status);
        if (flag && !quitting) {
            busy = true;
            ReceiveWords(status, message, 8192);
            switch (status.MPI_TAG) {
            case TagJob: {
                endJob();
                if (giveUp) break;
                const std::uint32_t id = message.empty() ? 0 : message[0];
                job = std::make_unique<TSievingJob>(id, threads);
                const std::string why = job->Start(message);
                if (!why.empty()) {
                    job.reset();
                    outgoing.Send(FailedMessage(id, why), TagFailed);
                }
                break;
            }
            case TagStop:
                // Messages between two ranks arrive in the order sent: rank 0 sees every batch
                // of the job before this answer.
                if (job && !message.empty() && job->Id() == message[0]) endJob();
                if (!message.empty()) outgoing.Send({message[0]}, TagStopped);
                break;
            case TagQuit:
                endJob();
                quitting = true;
                break;
            default:
                break;
            }
        } else if (flag) {
            ReceiveWords(status, message, 8192);
        }
        if (job) {
            const std::string why = job->Failure();
            if (!why.empty()) {
                const std::uint32_t id = job->Id();
                endJob();
                outgoing.Send(FailedMessage(id, why), TagFailed);
            } else {
                const bool due = Clock::now() - lastSend >= 100ms;
                if (auto batch = job->TakeOutput(due); !batch.empty()) {
                    outgoing.Send(std::move(batch), TagBatch);
                    lastSend = Clock::now();
                    busy = true;
                }
            }
        }
        // The goodbye waits until every send is done: their buffers die with this function.
        if (outgoing.Progress()) {
            if (quitting) {
                outgoing.Send({}, TagBye);
                while (!outgoing.Progress())
                    std::this_thread::sleep_for(1ms);
                return true;
            }
        }
        if (!busy) std::this_thread::sleep_for(2ms);
    }
}

} // namespace qz::mpi
