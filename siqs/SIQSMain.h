// The sieve's entry points for the factorization driver: slot choice, one sieve run from the
// number to its factors, the pending factors of a run, and the saved states in "vedavozude.ini"
// that let a stopped run go on later, in this process or another.
//
// Saved states. A slot 0..99 is a pair of relation files in the data folder plus, while a run of
// it is alive or resumable, an entry in "vedavozude.ini": under "Numbers" the slot's number with
// the factorization's target in base 36, and a section "Factors_<slot>" with the factors found
// so far, the elapsed time and the number being sieved. A process holds an advisory lock on the
// slot's lock file while it uses the slot; the kernel drops it when the process dies, which is
// how a crashed run (entry present, lock free) is told from a live one (lock held). A locked slot
// is never touched by another process.
#pragma once

#include "CalcState.h"
#include "sieveUnit.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qz::siqs {

struct TFactorEntry {
    std::string Text; // decimal
    std::int32_t Multiplicity = 1;
};

// What the factorization driver and the sieve share.
struct TFactorizationState {
    std::vector<TFactorEntry> FactorList;
    std::string FactorTarget; // decimal text being factored; cleared after the first sieve factor
    std::string SievedNumber; // decimal text handed to the sieve
    bool ResumeSieve = false;
    double FactorStartTime = 0; // days since 1970-01-01 (UTC), less the restored elapsed time
};

// Days since 1970-01-01 UTC, with the fraction of the day.
double NowInDays();

// What the relation files of a slot were sieved with: files sieved with other values (by another
// release, say) cannot be replayed. 0 where an older entry does not tell.
struct TSieveRecord {
    std::uint32_t Multiplier = 0, FactorBaseSize = 0, AFactorCount = 0;
    bool Known() const { return Multiplier != 0; }
    bool operator==(const TSieveRecord&) const = default;
};

// A saved state found by readResumeState.
struct TResumeState {
    int Slot = -1;
    std::vector<TFactorEntry> Factors;
    std::string SievedNumber;
    double ElapsedDays = 0;
    bool Crashed = false; // the run that wrote it did not end cleanly (no suspension recorded)
    bool Kept = false;    // its files were sieved with other parameters: kept, never resumed
    // Divisors of SievedNumber that a finished sieve found and the factorization had not yet
    // recorded; such an entry has no relation files.
    std::vector<std::string> Found;
    TSieveRecord Sieve;
    // Relations to collect beyond the usual target: the matrix step of an earlier run of these
    // files found too few good ones.
    std::uint32_t ExtraRelations = 0;
    // What the number holds besides the factors and SievedNumber (decimal; empty: 1): the
    // sieve took a root of a power or a factor of the cofactor.
    std::string Rest;
    // A suspended ECM stage on SievedNumber: how far its curves got, in the stage's own text.
    // Such an entry has no relation files.
    std::optional<std::string> Ecm;
};

struct TSieveRunInfo {
    std::uint32_t Digits = 0, FactorBaseSize = 0, Multiplier = 0, Relations = 0;
    std::uint32_t Cycles = 0, Columns = 0;
    TReplayCounts Replay;
    TSieveStats Stats;
    double SieveSeconds = 0, CycleSeconds = 0, MatrixSeconds = 0, SqrtSeconds = 0;
};

class TSiqs {
public:
    TSiqs(std::filesystem::path dataFolder, StopFlags& flags, TFactorizationState& state);
    ~TSiqs();
    TSiqs(const TSiqs&) = delete;
    TSiqs& operator=(const TSiqs&) = delete;

    // Sieving threads (0: one per core).
    unsigned Threads = 0;
    // Where relations sieved by other processes come from; with one, this process sieves none
    // itself and only stores, counts and solves.
    TRelationSource* Source = nullptr;
    // Seconds between durable flushes of the relation files while sieving (0: only at the end).
    double SyncSeconds = 10.0;
    // Called on the calling thread while the sieve runs (keep a window live).
    std::function<void()> Pump;
    // Called after SieveStatus changes.
    std::function<void()> OnStatus;

    // Picks a free, unlocked slot and locks it; seeds the generator once per process.
    void SiqsPrepare();
    // A proper factor of t (decimal), or "-2" when the run was stopped or found none.
    std::string SiqsFactor(const std::string& t);
    // The next pending factor, sieved further when composite.
    std::string SiqsNextFactor();

    // Looks for a saved state of `decimalText`; cleans the files of slots that have none (unless
    // another process holds them). When found, the slot becomes this object's slot (locked), and
    // the entry stays until the resumed run ends.
    std::optional<TResumeState> readResumeState(const std::string& decimalText);
    // Files of slots with no saved state are removed (unless locked by another process).
    void CleanOrphanSlots();

    // The driver has recorded the factors it took from the sieve and `cofactor` (decimal) is what
    // is left to factor ("1" when nothing is). Until then the saved entry keeps the divisors a
    // finished sieve found; afterwards it keeps those still pending, or goes.
    void FactorsRecorded(const std::string& cofactor);

    // A suspended ECM stage on `number` (decimal, the whole cofactor): the factors so far, the
    // elapsed time and `progress` go into the slot's entry, for a later run to go on from. False
    // when nothing could be saved.
    bool SaveEcmState(const std::string& number, const std::string& progress);
    // The ECM stage a resumed run went on with has moved past its saved entry.
    void EcmStateDone();

    // True after SiqsFactor returned "-2" because of a suspension whose state was written.
    bool LastSuspendSaved() const { return lastSuspendSaved_; }
    // True while a suspension would be saved (a run of the user's own number).
    bool CanSuspend() const { return !state_.FactorTarget.empty(); }

    int SieveSlot = 0;
    std::vector<std::string> PendingFactors;
    std::string SieveStatus;
    TSieveRunInfo LastRun;

    std::filesystem::path IndexPath(int slot) const;
    std::filesystem::path DataPath(int slot) const;
    std::filesystem::path IniPath() const { return folder_ / "vedavozude.ini"; }

private:
    void SiqsRun(mpz_srcptr n, bool resume);
    // Collection, then cycles, matrix and square root; false when they found no factor.
    bool CollectAndSolve(TSiqsContext& ctx, const std::string& sieved, bool resume,
                         std::uint32_t target, const std::string& note, bool lastRound);
    // Cycles, matrix and square root on collected relations; true when factors were found.
    bool SolveCollected(TSiqsContext& ctx, TLargePrimeGraph& graph);
    void SiqsStatus(const std::string& text);
    // Threads for the steps after the sieve: as many as sieve (one per core when unset).
    unsigned SolveThreads() const;
    // Writes the slot's entry: the state word ("running", "suspended", "found", "kept"), the
    // factors found so far, the number `sieved`, and the run's record. False when not saved.
    bool WriteState(const std::string& stateWord, const std::string& sieved);
    // As WriteState, where a result or another error comes first: false instead of a throw.
    bool TryWriteState(const std::string& stateWord, const std::string& sieved);
    void RemoveState();
    void DeleteSlotFiles(int slot);
    bool LockSlot(int slot);
    void PickSlot();
    void UnlockSlot();

    std::filesystem::path folder_;
    StopFlags& flags_;
    TFactorizationState& state_;
    int lockFd_ = -1;
    int lockedSlot_ = -1;
    std::string lockError_; // why the last lock that failed could not be tried, if it could not
    bool resumePending_ = false; // the slot's files belong to the number of the next run
    bool lastSuspendSaved_ = false;
    bool stateRecorded_ = false;
    // The slot's entry: the factorization's target, the sieve record of its files, the extra
    // relations its matrix step asked for, and divisors found but not yet recorded.
    std::string entryTarget_;
    TSieveRecord sieveRecord_;
    std::uint32_t extraRelations_ = 0;
    std::vector<std::string> entryFound_;
    std::string entryEcm_;   // the saved progress of an ECM stage, for an "ecm" entry
    bool collected_ = false; // the last run got past collection
    // Relations the last matrix step lacked, when it had fewer columns than rows; 0 otherwise.
    std::uint32_t tooFewBy_ = 0;
};

// True when the slot's lock is held by some process (this one included).
bool SlotLockedByOther(const std::filesystem::path& folder, int slot);

} // namespace qz::siqs
