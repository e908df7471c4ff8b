// ECM and P-1 through GMP-ECM's library, one curve per job, on worker processes.
//
// Why processes and not threads: the library's stage 1 with its default (batch) parametrisation
// never looks at its stop callback, so a curve at a large B1 could hold up Abort for a minute;
// and its Schönhage-Strassen polynomial code (reached with other stage 2 settings than the
// default NTT ones) keeps state of its own that the Debian release does not guard. A process
// per worker is killed at once and shares nothing. Each worker is started once per stage (and
// again in its place if it dies), reads the number and then jobs from a socket, and answers each
// job with its result.
#include "EcmStage.h"

#include "EngineError.h"
#include "FactorizeNumber.h"
#include "GmpTypes.h"
#include "SelfWorker.h"

#include <ecm.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz {

namespace {

constexpr double StageTwoMemory = 512.0 * 1024 * 1024;

// Expected curves from the library's own documentation (default B2 and polynomial); the 15-digit
// row is the usual first step below it.
constexpr std::array<EcmLevel, 11> Levels{{{15, 2e3, 25},
                                           {20, 11e3, 74},
                                           {25, 5e4, 214},
                                           {30, 25e4, 430},
                                           {35, 1e6, 904},
                                           {40, 3e6, 2350},
                                           {45, 11e6, 4480},
                                           {50, 43e6, 7553},
                                           {55, 11e7, 17769},
                                           {60, 26e7, 42017},
                                           {65, 85e7, 69408}}};

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// What a worker is asked and what it answers.
struct Job {
    std::int32_t Method; // ECM_ECM or ECM_PM1
    double B1;
    std::uint64_t Seed;
};
struct Answer {
    std::int32_t Status;  // the library's return value
    std::uint32_t Length; // bytes of decimal text that follow (the factor), 0 without one
};

// The body of a worker process: one job at a time until the socket closes. Never returns.
[[noreturn]] void workerMain(int fd, mpz_srcptr n) {
    Mpz f;
    for (;;) {
        Job job{};
        if (!ReceiveAll(fd, &job, sizeof job)) _exit(0);
        ecm_params params;
        ecm_init(params);
        params->method = job.Method;
        // Stage 2 picks its block count to stay within this (P-1 at a large B1 would take
        // gigabytes otherwise).
        params->maxmem = StageTwoMemory;
        gmp_randseed_ui(params->rng, static_cast<unsigned long>(job.Seed));
        mpz_set_ui(f, 1);
        const int status = ecm_factor(f, const_cast<mpz_ptr>(n), job.B1, params);
        ecm_clear(params);
        std::string text;
        if (status > 0) {
            std::vector<char> digits(mpz_sizeinbase(f, 10) + 2);
            mpz_get_str(digits.data(), 10, f);
            text = digits.data();
        }
        const Answer a{status, static_cast<std::uint32_t>(text.size())};
        if (!SendAll(fd, &a, sizeof a) || !SendAll(fd, text.data(), text.size())) _exit(0);
    }
}

// A worker is this same program started again in this role (SelfWorker.h); the constructor
// below turns it into a worker before main runs.
constexpr const char* WorkerRole = "--quanzop-ecm-worker";

// Runs before main in every program that links the stage; a worker never returns from it.
__attribute__((constructor, used)) void EcmWorkerEntry(int argc, char** argv, char**) {
    const int fd = AcceptSelfWorker(argc, argv, WorkerRole);
    if (fd < 0) return;
    std::uint32_t length = 0;
    if (!ReceiveAll(fd, &length, sizeof length) || length == 0) _exit(0);
    std::string text(length, '\0');
    if (!ReceiveAll(fd, text.data(), length)) _exit(0);
    Mpz n;
    if (mpz_set_str(n, text.c_str(), 10) != 0) _exit(0);
    workerMain(fd, n);
}

// A worker that dies (the kernel's out-of-memory killer picks the largest process, and stage 2
// is large) is started again this many times in its place before the stage does without it.
constexpr unsigned MaxRestarts = 3;

// The worker processes of one stage. Every worker is killed and reaped on destruction.
class WorkerPool {
public:
    // Starts `count` workers on n (decimal `text`): as many as can be started.
    WorkerPool(const std::string& text, unsigned count) : text_(text) {
        for (const SelfWorkerProcess& p : SpawnSelfWorkers(WorkerRole, count)) {
            workers_.push_back({});
            if (!give(workers_.back(), p)) workers_.pop_back();
        }
    }
    ~WorkerPool() {
        for (Worker& w : workers_)
            StopSelfWorker(w.Process);
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    struct Worker {
        SelfWorkerProcess Process;
        bool Busy = false;
        Job Current{};
        unsigned Restarts = 0;
        bool alive() const { return Process.Fd >= 0; }
    };
    std::vector<Worker>& workers() { return workers_; }

    bool send(Worker& w, const Job& job) {
        if (!SendAll(w.Process.Fd, &job, sizeof job)) {
            lose(w);
            return false;
        }
        w.Busy = true;
        w.Current = job;
        return true;
    }

    // Waits up to `ms` for answers and hands each to `onAnswer` (worker, status, factor text).
    // A worker whose socket closes is reported with status ECM_ERROR and `lost`, and another
    // is started in its place while it has restarts left.
    template <class F> void wait(int ms, F&& onAnswer) {
        std::vector<pollfd> fds;
        std::vector<Worker*> who;
        for (Worker& w : workers_)
            if (w.alive() && w.Busy) {
                fds.push_back({w.Process.Fd, POLLIN, 0});
                who.push_back(&w);
            }
        if (fds.empty()) return;
        const int ready = ::poll(fds.data(), fds.size(), ms);
        if (ready <= 0) return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Worker& w = *who[i];
            Answer a{};
            std::string text;
            bool ok = ReceiveAll(w.Process.Fd, &a, sizeof a);
            if (ok && a.Length > 0) {
                text.resize(a.Length);
                ok = ReceiveAll(w.Process.Fd, text.data(), a.Length);
            }
            w.Busy = false;
            if (!ok) {
                lose(w);
                onAnswer(w, ECM_ERROR, std::string(), true);
            } else {
                onAnswer(w, a.Status, text, false);
            }
        }
    }

    bool anyAlive() const {
        return std::any_of(workers_.begin(), workers_.end(),
                           [](const Worker& w) { return w.alive(); });
    }

private:
    // A new worker in w's place.
    bool start(Worker& w) {
        const std::optional<SelfWorkerProcess> p = SpawnSelfWorker(WorkerRole);
        return p && give(w, *p);
    }
    // The number goes first; a worker that cannot take it is stopped.
    bool give(Worker& w, const SelfWorkerProcess& p) {
        w.Process = p;
        const std::uint32_t length = static_cast<std::uint32_t>(text_.size());
        if (!SendAll(w.Process.Fd, &length, sizeof length) ||
            !SendAll(w.Process.Fd, text_.data(), text_.size())) {
            StopSelfWorker(w.Process);
            return false;
        }
        return true;
    }
    void lose(Worker& w) {
        StopSelfWorker(w.Process);
        w.Busy = false;
        while (w.Restarts < MaxRestarts && !w.alive()) {
            ++w.Restarts;
            start(w);
        }
    }

    std::string text_;
    std::vector<Worker> workers_;
};

std::uint32_t plannedCurves(std::size_t level, const EcmProgress& goal) {
    if (level < goal.Level) return Levels[level].Curves;
    if (level == goal.Level) return goal.Curves;
    return 0;
}

} // namespace

std::span<const EcmLevel> EcmLevels() {
    return Levels;
}

double EcmTLevel(const EcmProgress& p) {
    if (p.Level >= Levels.size()) return Levels.back().Digits;
    if (p.Level == 0 && p.Curves == 0) return 0;
    const EcmLevel& l = Levels[p.Level];
    const double share = std::min(1.0, double(p.Curves) / l.Curves);
    return l.Digits - 5 + 5 * share;
}

EcmProgress EcmGoal(double target) {
    EcmProgress g;
    for (g.Level = 0; g.Level < Levels.size(); ++g.Level) {
        const EcmLevel& l = Levels[g.Level];
        if (target <= l.Digits - 5) break;
        if (target < l.Digits) {
            const double share = (target - (l.Digits - 5)) / 5;
            g.Curves = std::max<std::uint32_t>(1, std::uint32_t(std::ceil(share * l.Curves)));
            return g;
        }
    }
    return g;
}

std::string EcmProgressText(const EcmProgress& p) {
    const int digits = p.Level < Levels.size() ? Levels[p.Level].Digits : Levels.back().Digits + 5;
    char text[48];
    std::snprintf(text, sizeof text, "%d:%u%s", digits, p.Curves, p.PMinus1Done ? ":P" : "");
    return text;
}

std::optional<EcmProgress> ParseEcmProgress(const std::string& text) {
    int digits = 0;
    unsigned curves = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%3d:%9u%n", &digits, &curves, &used) != 2) return {};
    EcmProgress p;
    const std::string tail = text.substr(static_cast<std::size_t>(used));
    if (tail == ":P")
        p.PMinus1Done = true;
    else if (!tail.empty())
        return {};
    p.Curves = curves;
    if (digits == Levels.back().Digits + 5) {
        if (curves != 0) return {};
        p.Level = Levels.size();
        return p;
    }
    for (p.Level = 0; p.Level < Levels.size(); ++p.Level)
        if (Levels[p.Level].Digits == digits) break;
    if (p.Level == Levels.size() || curves > Levels[p.Level].Curves) return {};
    if (curves == Levels[p.Level].Curves) {
        ++p.Level;
        p.Curves = 0;
    }
    return p;
}

double EcmTargetFor(std::size_t digits) {
    return double(digits) * 4 / 13;
}

PretestPlan PlanPretest(const SieveSpeed& speed, std::size_t digits, unsigned threads,
                        bool extensiveRho, bool useEcm, double ecmLevel) {
    PretestPlan plan;
    const double cap = std::min(PretestShare * PredictedSieveSeconds(digits, threads, speed),
                                double(RhoSecondsFor(digits)));
    // Rho finds factors of up to about 12 digits in a fraction of a second; past that, ECM
    // finds them sooner. Without ECM, rho has the pretest's whole share.
    const double extensive = useEcm ? std::clamp(0.1 * cap, 0.02, 2.0) : std::max(cap, 0.05);
    // Unchecked is the quick look: a quarter of that, at most QuickRhoSeconds, never more.
    plan.RhoSeconds = extensiveRho
                          ? extensive
                          : std::min(extensive, std::clamp(extensive / 4, 0.02, QuickRhoSeconds));
    if (useEcm) {
        plan.EcmTarget = ecmLevel > 0 ? ecmLevel : EcmTargetFor(digits);
        plan.EcmCapped = !(ecmLevel > 0);
        plan.EcmSeconds = std::max(0.0, cap - (extensiveRho ? plan.RhoSeconds : 0.0));
    }
    return plan;
}

EcmOutcome RunEcm(const EcmRequest& request, const StopFlags& flags,
                  const std::function<void()>& pump,
                  const std::function<void(const EcmProgress&)>& onProgress) {
    Mpz n;
    if (mpz_set_str(n, request.Number.c_str(), 10) != 0 || mpz_cmp_ui(n, 3) <= 0)
        throw EngineError("Internal Error #ECM1");

    EcmOutcome out;
    out.Progress = request.Start;
    const EcmProgress& goal = request.Goal;
    const auto goalReached = [&] {
        const EcmProgress& p = out.Progress;
        return p.Level > goal.Level || (p.Level == goal.Level && p.Curves >= goal.Curves);
    };
    bool pm1Pending = request.RunPMinus1 && !request.Start.PMinus1Done;
    if (goalReached() && !pm1Pending) return out;

    // Curves done per level (ahead of the current level, too) and the next curve to hand out.
    std::vector<std::uint32_t> done(Levels.size() + 1, 0);
    if (out.Progress.Level < Levels.size()) done[out.Progress.Level] = out.Progress.Curves;
    std::size_t nextLevel = out.Progress.Level;
    std::uint32_t nextCurve = out.Progress.Curves;
    std::vector<Job> retry;

    const double pm1B1 = request.PMinus1B1 > 0
                             ? request.PMinus1B1
                             : 10 * Levels[std::min(goal.Level, Levels.size() - 1)].B1;
    bool curvesFailed = false;
    const auto nextJob = [&](Job& job) {
        if (curvesFailed) std::erase_if(retry, [](const Job& j) { return j.Method != ECM_PM1; });
        if (!retry.empty()) {
            job = retry.back();
            retry.pop_back();
            return true;
        }
        if (pm1Pending) {
            pm1Pending = false;
            job = {ECM_PM1, pm1B1, mix(request.Seed ^ 0x504D31ull)};
            return true;
        }
        if (curvesFailed) return false;
        while (nextLevel < Levels.size() && nextCurve >= plannedCurves(nextLevel, goal)) {
            if (nextLevel >= goal.Level) return false;
            ++nextLevel;
            nextCurve = 0;
        }
        if (nextLevel >= Levels.size()) return false;
        job = {ECM_ECM, Levels[nextLevel].B1,
               mix(request.Seed ^ (std::uint64_t(nextLevel) << 40) ^ nextCurve)};
        ++nextCurve;
        return true;
    };
    const auto levelOf = [](double b1) {
        std::size_t l = 0;
        while (l < Levels.size() && Levels[l].B1 != b1)
            ++l;
        return l;
    };

    WorkerPool pool(request.Number, std::max(1u, request.Workers));
    if (!pool.anyAlive()) {
        out.End = EcmEnd::WorkersLost;
        return out;
    }
    bool pm1Running = false;
    for (;;) {
        // Hand out work to every idle worker.
        bool outOfJobs = false;
        for (WorkerPool::Worker& w : pool.workers()) {
            // A worker that cannot take its job is started again in its place (or is gone).
            while (!outOfJobs && w.alive() && !w.Busy) {
                Job job{};
                if (!nextJob(job)) {
                    outOfJobs = true;
                } else if (!pool.send(w, job)) {
                    retry.push_back(job);
                } else if (job.Method == ECM_PM1) {
                    pm1Running = true;
                }
            }
        }
        const bool anyBusy = std::any_of(pool.workers().begin(), pool.workers().end(),
                                         [](const WorkerPool::Worker& w) { return w.Busy; });
        if (!anyBusy) {
            out.End = !pool.anyAlive() ? EcmEnd::WorkersLost
                      : curvesFailed   ? EcmEnd::Failed
                                       : EcmEnd::GoalReached;
            return out;
        }

        bool found = false;
        pool.wait(50, [&](WorkerPool::Worker& w, int status, const std::string& factor, bool lost) {
            if (lost) {
                retry.push_back(w.Current);
                return;
            }
            if (w.Current.Method == ECM_PM1) {
                pm1Running = false;
                // A P-1 the library refused (it cannot always plan stage 2 for a number of
                // thousands of digits) is not done; it is not tried again in this stage.
                if (status >= 0) out.Progress.PMinus1Done = true;
            } else if (status < 0) {
                // The same curves would fail the same way: no more of them.
                curvesFailed = true;
            } else {
                const std::size_t l = levelOf(w.Current.B1);
                if (l < Levels.size()) ++done[l];
                // The progress moves over every level that is complete.
                EcmProgress& p = out.Progress;
                while (p.Level < Levels.size() && done[p.Level] >= Levels[p.Level].Curves)
                    ++p.Level;
                p.Curves = p.Level < Levels.size() ? done[p.Level] : 0;
            }
            if (status > 0 && !found) {
                Mpz f;
                if (mpz_set_str(f, factor.c_str(), 10) == 0 && mpz_cmp_ui(f, 1) > 0 &&
                    mpz_cmp(f, n) < 0 && mpz_divisible_p(n, f)) {
                    out.Factor = factor;
                    out.FromPMinus1 = w.Current.Method == ECM_PM1;
                    found = true;
                }
            }
        });
        if (found) {
            out.End = EcmEnd::Factor;
            return out;
        }
        if (onProgress) onProgress(out.Progress);
        if (flags.AbortRequested) {
            out.End = EcmEnd::Stopped;
            return out;
        }
        if (request.Deadline && std::chrono::steady_clock::now() >= *request.Deadline) {
            out.End = EcmEnd::TimeUp;
            return out;
        }
        if (goalReached() && !pm1Running && !pm1Pending && retry.empty()) {
            out.End = EcmEnd::GoalReached;
            return out;
        }
        if (!pool.anyAlive()) {
            out.End = EcmEnd::WorkersLost;
            return out;
        }
        if (pump) pump();
    }
}

std::string EcmStatusText(const EcmProgress& p, const EcmProgress& goal) {
    const std::size_t l = std::min(p.Level, Levels.size() - 1);
    const std::uint32_t of = plannedCurves(l, goal) ? plannedCurves(l, goal) : Levels[l].Curves;
    char text[160];
    std::snprintf(text, sizeof text,
                  "ECM B1=%.0f: curve %u of %u, factors to %.1f digits covered (goal %.1f)",
                  Levels[l].B1, std::min(p.Curves, of), of, EcmTLevel(p), EcmTLevel(goal));
    return text;
}

} // namespace qz
