// The sieve's entry points: slot choice and locking, one run from the number to its factors
// (parameters, factor base, collection, cycles, matrix, square root), and the saved states.
#include "SIQSMain.h"

#include "EngineError.h"
#include "IniFile.h"
#include "gmpUnit.h"
#include "cyclesUnit.h"
#include "gf2Unit.h"
#include "polyUnit.h"
#include "sqrtUnit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace qz::siqs {

namespace fs = std::filesystem;

namespace {

bool NeedSeed = true;

const char* const SectionNumbers = "Numbers";
std::string FactorsSection(int slot) { return "Factors_" + std::to_string(slot); }

fs::path LockPath(const fs::path& folder, int slot) {
    return folder / ("siqslock" + std::to_string(slot) + ".lck");
}

int OpenLockFile(const fs::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// Serialises read-modify-write of the ini file between processes.
class IniLock {
public:
    explicit IniLock(const fs::path& folder) {
        fd_ = OpenLockFile(folder / "vedavozude.lck");
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~IniLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    IniLock(const IniLock&) = delete;
    IniLock& operator=(const IniLock&) = delete;

private:
    int fd_ = -1;
};

bool IsDecimal(const std::string& s) {
    if (s.empty() || s.size() > 100000) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool FileExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A saved state read from the ini, checked; nullopt when anything in it is malformed.
std::optional<TResumeState> ParseState(const IniFile& ini, int slot, const std::string& target) {
    const std::string section = FactorsSection(slot);
    TResumeState st;
    st.Slot = slot;
    Mpz rest;
    if (mpz_set_str(rest, target.c_str(), 10) != 0 || mpz_sgn(rest) <= 0) return std::nullopt;
    const std::size_t bits = mpz_sizeinbase(rest, 2);
    long count = 0;
    if (auto c = ini.value(section, "count")) {
        const std::string t = Trim(*c);
        if (t.empty() || t.size() > 6 || !IsDecimal(t)) return std::nullopt;
        count = std::stol(t);
    }
    Mpz f, power;
    for (long k = 0; k < count; ++k) {
        const auto v = ini.value(section, std::to_string(k));
        if (!v) return std::nullopt;
        const std::string entry = Trim(*v);
        const auto sep = entry.find("::");
        if (sep == std::string::npos) return std::nullopt;
        const std::string text = Trim(entry.substr(0, sep));
        const std::string mult = Trim(entry.substr(sep + 2));
        if (!IsDecimal(text) || !IsDecimal(mult) || mult.size() > 9) return std::nullopt;
        const long m = std::stol(mult);
        if (m < 1 || std::size_t(m) > bits) return std::nullopt;
        mpz_set_str(f, text.c_str(), 10);
        if (mpz_cmp_ui(f, 1) <= 0) return std::nullopt;
        // The factors found so far must divide the number, multiplicities included.
        mpz_pow_ui(power, f, static_cast<unsigned long>(m));
        if (!mpz_divisible_p(rest, power)) return std::nullopt;
        mpz_divexact(rest, rest, power);
        st.Factors.push_back({text, static_cast<std::int32_t>(m)});
    }
    const auto siqs = ini.value(section, "SIQS");
    if (!siqs) return std::nullopt;
    st.SievedNumber = Trim(*siqs);
    if (!IsDecimal(st.SievedNumber)) return std::nullopt;
    mpz_set_str(f, st.SievedNumber.c_str(), 10);
    if (mpz_cmp_ui(f, 1) <= 0 || !mpz_divisible_p(rest, f)) return std::nullopt;
    if (auto t = ini.value(section, "time")) {
        char* end = nullptr;
        const std::string text = Trim(*t);
        const double days = std::strtod(text.c_str(), &end);
        if (end && *end == '\0' && std::isfinite(days) && days >= 0 && days < 1e6) st.ElapsedDays = days;
    }
    if (auto s = ini.value(section, "state")) st.Crashed = Trim(*s) == "running";
    return st;
}

// The smallest prime factor below 1000 of n, or 0.
unsigned long SmallFactor(mpz_srcptr n) {
    for (unsigned long p = 2; p < 1000; p += (p == 2 ? 1 : 2)) {
        if (mpz_cmp_ui(n, p) <= 0) return 0;
        if (mpz_divisible_ui_p(n, p)) return p;
    }
    return 0;
}

// Runs `work` on a thread of its own while the calling thread pumps, so a window stays live
// through the stages that do not report (factor base, cycles, matrix, square root).
template <class Work>
void RunPumped(const std::function<void()>& pump, Work&& work) {
    if (!pump) {
        work();
        return;
    }
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        finished.notify_all();
    });
    try {
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(lock);
                if (finished.wait_for(guard, std::chrono::milliseconds(50), [&] { return done; })) break;
            }
            pump();
        }
    } catch (...) {
        worker.join();
        throw;
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

} // namespace

double NowInDays() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() / 86400.0;
}

TSiqs::TSiqs(fs::path dataFolder, StopFlags& flags, TFactorizationState& state)
    : folder_(std::move(dataFolder)), flags_(flags), state_(state) {}

TSiqs::~TSiqs() { UnlockSlot(); }

fs::path TSiqs::IndexPath(int slot) const {
    return folder_ / ("siqsidx" + std::to_string(slot) + ".bin");
}
fs::path TSiqs::DataPath(int slot) const {
    return folder_ / ("siqsdata" + std::to_string(slot) + ".bin");
}

bool SlotLockedByOther(const fs::path& folder, int slot) {
    // No lock file: nobody has ever locked the slot, and none is made just to look.
    const int fd = ::open(LockPath(folder, slot).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

bool TSiqs::LockSlot(int slot) {
    if (lockedSlot_ == slot) return true;
    std::error_code ec;
    fs::create_directories(folder_, ec);
    const int fd = OpenLockFile(LockPath(folder_, slot));
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    UnlockSlot();
    lockFd_ = fd;
    lockedSlot_ = slot;
    return true;
}

void TSiqs::UnlockSlot() {
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    lockedSlot_ = -1;
}

void TSiqs::DeleteSlotFiles(int slot) {
    std::error_code ec;
    fs::remove(IndexPath(slot), ec);
    fs::remove(DataPath(slot), ec);
}

void TSiqs::SiqsPrepare() {
    if (NeedSeed) {
        SeedRandom();
        NeedSeed = false;
    }
    PendingFactors.clear();
    SieveStatus.clear();
    state_.SievedNumber.clear();
    resumePending_ = false;
    stateRecorded_ = false;
    PickSlot();
}

void TSiqs::PickSlot() {
    UnlockSlot();
    std::error_code ec;
    fs::create_directories(folder_, ec);
    for (int i = 0; i < SlotCount; ++i) {
        if (!LockSlot(i)) continue;
        if (!FileExists(IndexPath(i)) && !FileExists(DataPath(i))) {
            SieveSlot = i;
            return;
        }
        UnlockSlot();
    }
    // Every slot has files: take the first one that is neither locked nor a saved state.
    IniLock guard(folder_);
    const IniFile ini = IniFile::load(IniPath());
    for (int i = 0; i < SlotCount; ++i) {
        if (ini.value(SectionNumbers, std::to_string(i))) continue;
        if (!LockSlot(i)) continue;
        DeleteSlotFiles(i);
        SieveSlot = i;
        return;
    }
    throw EngineError("SIQS error: all " + std::to_string(SlotCount) +
                      " slots for sieve states are in use (" + folder_.string() + ")");
}

void TSiqs::CleanOrphanSlots() {
    IniLock guard(folder_);
    IniFile ini = IniFile::load(IniPath());
    for (int i = 0; i < SlotCount; ++i) {
        if (i == lockedSlot_) continue;
        if (!FileExists(IndexPath(i)) && !FileExists(DataPath(i))) continue;
        if (ini.value(SectionNumbers, std::to_string(i))) continue;
        if (SlotLockedByOther(folder_, i)) continue;
        DeleteSlotFiles(i);
    }
}

std::optional<TResumeState> TSiqs::readResumeState(const std::string& decimalText) {
    IniLock guard(folder_);
    IniFile ini = IniFile::load(IniPath());
    bool changed = false;
    std::optional<TResumeState> found;
    for (int i = 0; i < SlotCount; ++i) {
        if (i == lockedSlot_ && !found) {
            // The slot SiqsPrepare just took has no files; nothing to clean or load there.
            if (!FileExists(IndexPath(i)) && !FileExists(DataPath(i))) continue;
        }
        if (found && i == found->Slot) continue;
        // A slot another process holds is a live run: never touched.
        if (i != lockedSlot_ && SlotLockedByOther(folder_, i)) continue;
        const std::string key = std::to_string(i);
        const auto value = ini.value(SectionNumbers, key);
        const bool hasIndex = FileExists(IndexPath(i)), hasData = FileExists(DataPath(i));
        if (!value) {
            if (hasIndex || hasData) DeleteSlotFiles(i);
            changed |= ini.eraseSection(FactorsSection(i));
            continue;
        }
        const std::string v = Trim(*value);
        if (v.empty() || !hasIndex || !hasData) {
            if (hasIndex || hasData) DeleteSlotFiles(i);
            changed |= ini.removeValue(SectionNumbers, key);
            changed |= ini.eraseSection(FactorsSection(i));
            continue;
        }
        Mpz target;
        const bool readable = v.size() < 100000 && mpz_set_str(target, v.c_str(), 36) == 0 &&
                              mpz_sgn(target) > 0;
        std::optional<TResumeState> st;
        const bool same = readable && IntToText(target, 10) == decimalText;
        if (same) st = ParseState(ini, i, decimalText);
        if (!readable || (same && !st)) {
            // A malformed entry is no saved state: its files can never be resumed.
            DeleteSlotFiles(i);
            changed |= ini.removeValue(SectionNumbers, key);
            changed |= ini.eraseSection(FactorsSection(i));
            continue;
        }
        if (!st || found) continue;
        if (!LockSlot(i)) continue;
        SieveSlot = i;
        found = st;
        resumePending_ = true;
        stateRecorded_ = true;
    }
    if (changed) ini.save(IniPath());
    return found;
}

void TSiqs::WriteState(bool suspended) {
    Mpz target;
    if (mpz_set_str(target, state_.FactorTarget.c_str(), 10) != 0)
        throw EngineError("Internal Error #SIQSSaving1");
    IniLock guard(folder_);
    IniFile ini = IniFile::load(IniPath());
    const std::string section = FactorsSection(SieveSlot);
    ini.setValue(SectionNumbers, std::to_string(SieveSlot), IntToText(target, 36));
    ini.eraseSection(section);
    const auto& list = state_.FactorList;
    for (std::size_t k = 0; k < list.size(); ++k)
        ini.setValue(section, std::to_string(k),
                     list[k].Text + "::" + std::to_string(list[k].Multiplicity));
    ini.setValue(section, "count", std::to_string(list.size()));
    char time[64];
    std::snprintf(time, sizeof time, "%.10f", NowInDays() - state_.FactorStartTime);
    ini.setValue(section, "time", time);
    ini.setValue(section, "SIQS", state_.SievedNumber);
    ini.setValue(section, "state", suspended ? "suspended" : "running");
    const bool saved = ini.save(IniPath());
    if (suspended) lastSuspendSaved_ = saved;
    stateRecorded_ = stateRecorded_ || saved;
}

void TSiqs::RemoveState() {
    if (!stateRecorded_) return;
    IniLock guard(folder_);
    IniFile ini = IniFile::load(IniPath());
    bool changed = ini.removeValue(SectionNumbers, std::to_string(SieveSlot));
    changed |= ini.eraseSection(FactorsSection(SieveSlot));
    if (ini.hasSection(SectionNumbers) && ini.keys(SectionNumbers).empty())
        changed |= ini.eraseSection(SectionNumbers);
    if (changed) ini.save(IniPath());
    stateRecorded_ = false;
}

void TSiqs::SiqsStatus(const std::string& text) {
    SieveStatus = text;
    if (OnStatus) OnStatus();
}

std::string TSiqs::SiqsFactor(const std::string& t) {
    lastSuspendSaved_ = false;
    Mpz n;
    if (!IsDecimal(t) || mpz_set_str(n, t.c_str(), 10) != 0) throw EngineError("Internal Error #SIQS1");
    if (mpz_cmp_ui(n, 3) <= 0) return "-2";

    // What needs no sieve: a small factor, or a perfect power split by its root.
    if (const unsigned long p = SmallFactor(n)) return std::to_string(p);
    if (mpz_perfect_power_p(n)) {
        Mpz root;
        for (unsigned long k = mpz_sizeinbase(n, 2); k >= 2; --k) {
            if (mpz_root(root, n, k)) return IntToText(root, 10);
        }
    }
    if (!LockSlot(SieveSlot)) {
        // The slot went to another process meanwhile (it was never ours): pick another.
        PickSlot();
    }

    const bool resume = resumePending_ && state_.ResumeSieve && state_.SievedNumber == t &&
                        FileExists(IndexPath(SieveSlot)) && FileExists(DataPath(SieveSlot));
    resumePending_ = false;
    if (!state_.FactorTarget.empty()) WriteState(false);

    std::vector<std::string> found;
    PendingFactors.swap(found); // the run's own divisors come first
    try {
        SiqsRun(n, resume);
    } catch (...) {
        PendingFactors.insert(PendingFactors.begin(), found.begin(), found.end());
        throw;
    }
    std::swap(PendingFactors, found);
    // `found` now holds this run's divisors of t, PendingFactors the older ones.

    if (flags_.AbortRequested.load()) {
        if (flags_.SuspendRequested.load()) {
            if (!state_.FactorTarget.empty()) WriteState(true);
        } else {
            DeleteSlotFiles(SieveSlot);
            RemoveState();
        }
        return "-2";
    }
    RemoveState();
    if (found.empty()) return "-2";
    std::string result = found.front();
    PendingFactors.insert(PendingFactors.end(), found.begin() + 1, found.end());
    DeleteSlotFiles(SieveSlot);
    state_.FactorTarget.clear();
    Mpz r;
    mpz_set_str(r, result.c_str(), 10);
    if (!mpz_probab_prime_p(r, 3)) {
        const std::string inner = SiqsFactor(result);
        if (inner != "-2") return inner;
    }
    return result;
}

std::string TSiqs::SiqsNextFactor() {
    if (PendingFactors.empty()) return "-2";
    std::string f = PendingFactors.front();
    PendingFactors.erase(PendingFactors.begin());
    Mpz r;
    mpz_set_str(r, f.c_str(), 10);
    if (!mpz_probab_prime_p(r, 3)) {
        const std::string inner = SiqsFactor(f);
        if (inner != "-2") return inner;
    }
    return f;
}

void TSiqs::SiqsRun(mpz_srcptr n, bool resume) {
    using Clock = std::chrono::steady_clock;
    LastRun = TSieveRunInfo{};
    LastRun.Digits = static_cast<std::uint32_t>(mpz_sizeinbase(n, 10));
    TSiqsContext ctx;
    RunPumped(Pump, [&] { PrepareSieveContext(ctx, n); });
    LastRun.FactorBaseSize = ctx.FactorBaseSize;
    LastRun.Multiplier = ctx.Multiplier;

    const fs::path indexPath = IndexPath(SieveSlot), dataPath = DataPath(SieveSlot);
    TLargePrimeGraph graph;
    graph.ResetFor(ctx.FactorBaseSize);
    std::uint32_t count = 0;
    {
        TRelationStore store;
        if (resume) {
            LastRun.Replay = store.OpenForResume(indexPath, dataPath, graph, ctx.FactorBaseSize,
                                                 ctx.AFactorCount);
        } else {
            store.CreateFresh(indexPath, dataPath);
        }
        TRelationSink sink(store, graph, ctx.RelationTarget());
        TCollectOptions options;
        options.Threads = Threads ? Threads : std::max(1u, std::thread::hardware_concurrency());
        options.AbortRequested = &flags_.AbortRequested;
        options.SyncSeconds = SyncSeconds;
        auto lastRecord = Clock::now();
        options.Pump = [&] {
            if (Pump) Pump();
            // Keep the recorded elapsed time fresh for a run that may crash.
            if (!state_.FactorTarget.empty() && Clock::now() - lastRecord > std::chrono::minutes(5)) {
                lastRecord = Clock::now();
                WriteState(false);
            }
        };
        std::string replayNote;
        if (LastRun.Replay.BadRecords || LastRun.Replay.DroppedRelations)
            replayNote = "  (" + std::to_string(LastRun.Replay.BadRecords + LastRun.Replay.DroppedRelations) +
                         " damaged records skipped)";
        options.Status = [&](const std::string& line) { SiqsStatus(line + replayNote); };
        const auto t0 = Clock::now();
        count = GatherRelations(ctx, sink, options, &LastRun.Stats);
        LastRun.SieveSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        store.Sync();
        store.Close();
    }
    LastRun.Relations = count;
    if (flags_.AbortRequested.load() || count < ctx.RelationTarget()) return;

    if (Pump) Pump();
    auto t0 = Clock::now();
    TCycleSet set;
    RunPumped(Pump, [&] { BuildCycles(ctx, indexPath, dataPath, graph, set); });
    LastRun.CycleSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    LastRun.Cycles = static_cast<std::uint32_t>(set.Cycles.size());
    t0 = Clock::now();
    std::uint32_t ncols = 0;
    std::vector<std::uint64_t> deps;
    SiqsStatus("Running Block Lanczos algorithm");
    std::string matrixStatus;
    std::mutex statusLock;
    RunPumped(Pump, [&] {
        deps = SolveMatrix(ctx, set, ncols, flags_.AbortRequested, [&](const std::string& s) {
            std::lock_guard<std::mutex> guard(statusLock);
            matrixStatus = s;
        });
    });
    if (!matrixStatus.empty()) SiqsStatus(matrixStatus);
    LastRun.MatrixSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    LastRun.Columns = ncols;
    if (deps.empty() || ncols == 0) return;
    t0 = Clock::now();
    RunPumped(Pump, [&] { ExtractFactors(ctx, set, deps, ncols, PendingFactors); });
    LastRun.SqrtSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace qz::siqs
