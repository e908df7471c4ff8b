// The sieve's entry points: slot choice and locking, one run from the number to its factors
// (parameters, factor base, collection, cycles, matrix, square root), and the saved states.
#include "SIQSMain.h"

#include "EngineError.h"
#include "IniFile.h"
#include "cyclesUnit.h"
#include "gf2Unit.h"
#include "gmpUnit.h"
#include "polyUnit.h"
#include "sqrtUnit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace qz::siqs {

namespace fs = std::filesystem;

namespace {

bool NeedSeed = true;

const char* const SectionNumbers = "Numbers";
std::string FactorsSection(int slot) {
    return "Factors_" + std::to_string(slot);
}

fs::path LockPath(const fs::path& folder, int slot) {
    return folder / ("siqslock" + std::to_string(slot) + ".lck");
}

// Read-only: flock needs no write access, and a lock file made by another user (root, say)
// must lock for everyone. Only a regular file will do.
int OpenLockFile(const fs::path& path, bool create) {
    const int fd =
        ::open(path.c_str(),
               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0644);
    if (fd < 0) return fd;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

[[noreturn]] void ThrowUnusable(const char* what, const fs::path& path, const std::string& why) {
    throw EngineError(std::string("SIQS error: ") + what + " " + path.string() + ": " + why);
}

// Serialises read-modify-write of the ini file between processes, and every look at another
// process's slot lock: a lock taken only to look happens under it, so whoever holds the ini lock
// sees only the locks of live runs. An ini that cannot be locked is an error, not a free-for-all.
class IniLock {
public:
    explicit IniLock(const fs::path& folder) {
        const fs::path path = folder / "vedavozude.lck";
        std::error_code ec;
        fs::create_directories(folder, ec);
        fd_ = OpenLockFile(path, true);
        if (fd_ < 0) ThrowUnusable("Can't lock", path, std::strerror(errno));
        int rc;
        while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            const int error = errno;
            ::close(fd_);
            ThrowUnusable("Can't lock", path, std::strerror(error));
        }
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

// The sieve's ini. A file that is there but cannot be read is an error: taken as empty, every
// slot would look orphaned and lose its files.
IniFile ReadIni(const fs::path& path) {
    std::string error;
    std::optional<IniFile> ini = IniFile::read(path, error);
    if (!ini) ThrowUnusable("Can't read", path, error);
    return std::move(*ini);
}

// A save killed between its temporary file and the rename leaves "vedavozude.ini.XXXXXX"
// behind. Called under the ini lock, when no save can be under way.
void RemoveStraySaves(const fs::path& iniPath) {
    const std::string prefix = iniPath.filename().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(iniPath.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::error_code kind;
        if (fs::is_regular_file(it->symlink_status(kind))) fs::remove(it->path(), kind);
    }
}

bool ReadCount(const IniFile& ini, const std::string& section, const char* key,
               std::uint32_t& out) {
    const auto v = ini.value(section, key);
    if (!v) return true;
    const std::string t = Trim(*v);
    if (!IsDecimal(t) || t.size() > 9) return false;
    out = static_cast<std::uint32_t>(std::stoul(t));
    return true;
}

bool IsProbablePrime(mpz_srcptr z) {
    return mpz_probab_prime_p(z, 3) != 0;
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
        // f^m has more than (bits(f) - 1) * m bits: a power larger than what is left of the
        // number cannot divide it, and is never built (it could take gigabytes).
        if ((mpz_sizeinbase(f, 2) - 1) * std::size_t(m) >= mpz_sizeinbase(rest, 2))
            return std::nullopt;
        // The factors found so far are primes that divide the number, multiplicities included.
        mpz_pow_ui(power, f, static_cast<unsigned long>(m));
        if (!mpz_divisible_p(rest, power) || !IsProbablePrime(f)) return std::nullopt;
        mpz_divexact(rest, rest, power);
        st.Factors.push_back({text, static_cast<std::int32_t>(m)});
    }
    const auto siqs = ini.value(section, "SIQS");
    if (!siqs) return std::nullopt;
    st.SievedNumber = Trim(*siqs);
    if (!IsDecimal(st.SievedNumber)) return std::nullopt;
    if (auto r = ini.value(section, "rest")) {
        st.Rest = Trim(*r);
        Mpz other;
        if (!IsDecimal(st.Rest) || mpz_set_str(other, st.Rest.c_str(), 10) != 0 ||
            mpz_sgn(other) <= 0 || !mpz_divisible_p(rest, other))
            return std::nullopt;
        mpz_divexact(rest, rest, other);
    }
    // With the number being sieved they make up the whole number: nothing may be missing.
    mpz_set_str(f, st.SievedNumber.c_str(), 10);
    if (mpz_cmp_ui(f, 1) <= 0 || mpz_cmp(rest, f) != 0) return std::nullopt;
    if (auto found = ini.value(section, "found")) {
        std::string list = Trim(*found) + ",";
        Mpz d;
        for (std::size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos;
             at = comma + 1) {
            const std::string text = Trim(list.substr(at, comma - at));
            if (!IsDecimal(text) || mpz_set_str(d, text.c_str(), 10) != 0) return std::nullopt;
            if (mpz_cmp_ui(d, 1) <= 0 || mpz_cmp(d, f) > 0 || !mpz_divisible_p(f, d))
                return std::nullopt;
            st.Found.push_back(text);
        }
    }
    if (!ReadCount(ini, section, "multiplier", st.Sieve.Multiplier) ||
        !ReadCount(ini, section, "factorbase", st.Sieve.FactorBaseSize) ||
        !ReadCount(ini, section, "afactors", st.Sieve.AFactorCount) ||
        !ReadCount(ini, section, "extra", st.ExtraRelations))
        return std::nullopt;
    if (auto t = ini.value(section, "time")) {
        // Written with a point whatever the locale; a comma is what a window under a locale
        // with decimal commas wrote before.
        std::string text = Trim(*t);
        std::replace(text.begin(), text.end(), ',', '.');
        double days = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
        if (error == std::errc() && end == text.data() + text.size() && std::isfinite(days) &&
            days >= 0 && days < 1e6)
            st.ElapsedDays = days;
    }
    if (auto s = ini.value(section, "state")) {
        st.Crashed = Trim(*s) == "running";
        st.Kept = Trim(*s) == "kept";
        if (Trim(*s) == "ecm") {
            const auto e = ini.value(section, "ECM");
            if (!e) return std::nullopt;
            st.Ecm = Trim(*e);
        }
    }
    return st;
}

// What is left of `target` once the factors and `sieved` are divided out (decimal); empty
// when that is 1, or when they do not divide it.
std::string RestOfTarget(mpz_srcptr target, const std::vector<TFactorEntry>& factors,
                         const std::string& sieved) {
    Mpz rest, f;
    mpz_set(rest, target);
    for (const TFactorEntry& e : factors) {
        if (mpz_set_str(f, e.Text.c_str(), 10) != 0 || mpz_cmp_ui(f, 1) <= 0) return {};
        for (std::int32_t k = 0; k < e.Multiplicity; ++k) {
            if (!mpz_divisible_p(rest, f)) return {};
            mpz_divexact(rest, rest, f);
        }
    }
    if (mpz_set_str(f, sieved.c_str(), 10) != 0 || mpz_sgn(f) <= 0 || !mpz_divisible_p(rest, f))
        return {};
    mpz_divexact(rest, rest, f);
    return mpz_cmp_ui(rest, 1) == 0 ? std::string() : IntToText(rest, 10);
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
template <class Work> void RunPumped(const std::function<void()>& pump, Work&& work) {
    if (!pump) {
        work();
        return;
    }
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> guard(lock);
            done = true;
            finished.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to be had: the work runs here, and the window waits for it.
        work();
        return;
    }
    try {
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(lock);
                if (finished.wait_for(guard, std::chrono::milliseconds(50), [&] { return done; }))
                    break;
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

// Rounds of more sieving a run gives a matrix step that found no factor, and how many more
// relations each asks for.
constexpr int MoreRelationRounds = 2;
std::uint32_t ExtraRelationsStep(std::uint32_t factorBaseSize) {
    return std::max<std::uint32_t>(factorBaseSize / 20, 64);
}

// The most relations beyond its usual target that a saved entry can ask a run to collect.
std::uint32_t MaxExtraRelations(const TSiqsContext& ctx) {
    return 2 * ctx.RelationTarget();
}
// Rounds of sieving on after a matrix step with fewer columns than rows, and the most one of
// them adds to the target.
constexpr int MaxTooFewRounds = 8;
std::uint32_t MaxTooFewStep(const TSiqsContext& ctx) {
    return 8 * ctx.RelationTarget();
}

const char* const MsgRelationsKept =
    ". The relations found so far are kept: factor the number again to sieve on, or press "
    "Abort during that run to start afresh.";

} // namespace

double NowInDays() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() / 86400.0;
}

TSiqs::TSiqs(fs::path dataFolder, StopFlags& flags, TFactorizationState& state)
    : folder_(std::move(dataFolder)), flags_(flags), state_(state) {}

TSiqs::~TSiqs() {
    UnlockSlot();
}

fs::path TSiqs::IndexPath(int slot) const {
    return folder_ / ("siqsidx" + std::to_string(slot) + ".bin");
}
fs::path TSiqs::DataPath(int slot) const {
    return folder_ / ("siqsdata" + std::to_string(slot) + ".bin");
}

bool SlotLockedByOther(const fs::path& folder, int slot) {
    // No lock file: nobody has ever locked the slot, and none is made just to look.
    const int fd = OpenLockFile(LockPath(folder, slot), false);
    if (fd < 0) return errno != ENOENT; // a lock that cannot be looked at may be held
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

bool TSiqs::LockSlot(int slot) {
    if (lockedSlot_ == slot) return true;
    std::error_code ec;
    fs::create_directories(folder_, ec);
    const int fd = OpenLockFile(LockPath(folder_, slot), true);
    if (fd < 0) {
        // Not a lock someone holds: a folder that cannot be written, say. Kept for the message
        // when no slot at all can be had.
        lockError_ = LockPath(folder_, slot).string() + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            lockError_ = LockPath(folder_, slot).string() + ": " + std::strerror(errno);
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
    entryTarget_.clear();
    entryFound_.clear();
    entryEcm_.clear();
    sieveRecord_ = {};
    extraRelations_ = 0;
    PickSlot();
}

void TSiqs::PickSlot() {
    UnlockSlot();
    lockError_.clear();
    IniLock guard(folder_);
    const IniFile ini = ReadIni(IniPath());
    // A slot with files or a saved entry (one that keeps found factors has no files) is not
    // free; only a free one is locked, and only under the ini lock.
    for (int i = 0; i < SlotCount; ++i) {
        if (FileExists(IndexPath(i)) || FileExists(DataPath(i))) continue;
        if (ini.value(SectionNumbers, std::to_string(i))) continue;
        if (!LockSlot(i)) continue;
        if (!FileExists(IndexPath(i)) && !FileExists(DataPath(i))) {
            SieveSlot = i;
            return;
        }
        UnlockSlot();
    }
    // Every slot is taken: take the first one that is neither locked nor a saved state.
    for (int i = 0; i < SlotCount; ++i) {
        if (ini.value(SectionNumbers, std::to_string(i))) continue;
        if (!LockSlot(i)) continue;
        DeleteSlotFiles(i);
        SieveSlot = i;
        return;
    }
    // Slots whose lock could not even be tried are not in use: the folder is the fault.
    if (!lockError_.empty()) throw EngineError("SIQS error: Can't lock " + lockError_);
    throw EngineError("SIQS error: all " + std::to_string(SlotCount) +
                      " slots for sieve states are in use (" + folder_.string() + ")");
}

void TSiqs::CleanOrphanSlots() {
    IniLock guard(folder_);
    const IniFile ini = ReadIni(IniPath());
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
    RemoveStraySaves(IniPath());
    IniFile ini = ReadIni(IniPath());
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
        const auto stateWord = ini.value(FactorsSection(i), "state");
        const bool noFilesNeeded = ini.value(FactorsSection(i), "found").has_value() ||
                                   (stateWord && Trim(*stateWord) == "ecm");
        if (v.empty() || (!noFilesNeeded && (!hasIndex || !hasData))) {
            if (hasIndex || hasData) DeleteSlotFiles(i);
            changed |= ini.removeValue(SectionNumbers, key);
            changed |= ini.eraseSection(FactorsSection(i));
            continue;
        }
        // Kept entries are never taken up, whatever else they hold.
        if (stateWord && Trim(*stateWord) == "kept") continue;
        Mpz target;
        const bool readable =
            v.size() < 100000 && mpz_set_str(target, v.c_str(), 36) == 0 && mpz_sgn(target) > 0;
        std::optional<TResumeState> st;
        const bool same = readable && IntToText(target, 10) == decimalText;
        if (same) st = ParseState(ini, i, decimalText);
        if (!readable || (same && !st)) {
            // A damaged or hand-edited entry is no state to resume, but what it holds (the
            // relation files, the divisors a sieve found) is work: it stays, marked as kept,
            // for the user to mend or delete, and no lookup takes or cleans it.
            ini.setValue(FactorsSection(i), "state", "kept");
            changed = true;
            continue;
        }
        if (!st || st->Kept || found) continue;
        if (!LockSlot(i)) continue;
        SieveSlot = i;
        found = st;
        stateRecorded_ = true;
        entryTarget_ = decimalText;
        sieveRecord_ = st->Sieve;
        extraRelations_ = st->ExtraRelations;
        entryFound_ = st->Found;
        entryEcm_ = st->Ecm.value_or("");
        if (st->Ecm) {
            // The curves stopped before any sieve: files in the slot are not its own.
            if (hasIndex || hasData) DeleteSlotFiles(i);
        } else if (st->Found.empty()) {
            resumePending_ = true;
        } else {
            // The sieve had finished: what is left is to split and record its divisors, which
            // the factorization takes from the pending list. Files in the slot are not its own.
            if (hasIndex || hasData) DeleteSlotFiles(i);
            PendingFactors = st->Found;
            state_.FactorTarget.clear();
        }
    }
    if (changed && !ini.save(IniPath()))
        ThrowUnusable("Can't write", IniPath(), "the saved sieve states could not be updated");
    return found;
}

bool TSiqs::WriteState(const std::string& stateWord, const std::string& sieved) {
    Mpz target;
    if (mpz_set_str(target, entryTarget_.c_str(), 10) != 0)
        throw EngineError("Internal Error #SIQSSaving1");
    IniLock guard(folder_);
    IniFile ini = ReadIni(IniPath());
    const std::string section = FactorsSection(SieveSlot);
    ini.setValue(SectionNumbers, std::to_string(SieveSlot), IntToText(target, 36));
    ini.eraseSection(section);
    const auto& list = state_.FactorList;
    for (std::size_t k = 0; k < list.size(); ++k)
        ini.setValue(section, std::to_string(k),
                     list[k].Text + "::" + std::to_string(list[k].Multiplicity));
    ini.setValue(section, "count", std::to_string(list.size()));
    // Not printf: the window runs under the user's locale, whose decimal comma the command
    // line, reading the same file, would not take.
    char time[64];
    const auto written =
        std::to_chars(time, time + sizeof time - 1, NowInDays() - state_.FactorStartTime,
                      std::chars_format::fixed, 10);
    *(written.ec == std::errc() ? written.ptr : time) = '\0';
    ini.setValue(section, "time", time);
    ini.setValue(section, "SIQS", sieved);
    // The factors, the number sieved and the rest make up the target, as a lookup checks: the
    // rest is what the other two leave, also for the divisors of a finished sieve of a piece.
    if (const std::string rest = RestOfTarget(target, list, sieved); !rest.empty())
        ini.setValue(section, "rest", rest);
    ini.setValue(section, "state", stateWord);
    if (stateWord == "ecm")
        ini.setValue(section, "ECM", entryEcm_);
    else
        entryEcm_.clear(); // the sieve has taken the entry over
    if (!entryFound_.empty()) {
        std::string found;
        for (const std::string& d : entryFound_)
            found += (found.empty() ? "" : ",") + d;
        ini.setValue(section, "found", found);
    } else if (sieveRecord_.Known()) {
        ini.setValue(section, "multiplier", std::to_string(sieveRecord_.Multiplier));
        ini.setValue(section, "factorbase", std::to_string(sieveRecord_.FactorBaseSize));
        ini.setValue(section, "afactors", std::to_string(sieveRecord_.AFactorCount));
    }
    if (extraRelations_ && entryFound_.empty())
        ini.setValue(section, "extra", std::to_string(extraRelations_));
    const bool saved = ini.save(IniPath());
    stateRecorded_ = stateRecorded_ || saved;
    return saved;
}

bool TSiqs::TryWriteState(const std::string& stateWord, const std::string& sieved) {
    try {
        return WriteState(stateWord, sieved);
    } catch (const EngineError&) {
        return false;
    }
}

void TSiqs::RemoveState() {
    if (!stateRecorded_) return;
    stateRecorded_ = false;
    entryFound_.clear();
    // Called once a result is in hand: an ini that cannot be updated now must not cost it. The
    // entry left behind is either consistent or, without its files, cleaned by a later lookup.
    try {
        IniLock guard(folder_);
        IniFile ini = ReadIni(IniPath());
        bool changed = ini.removeValue(SectionNumbers, std::to_string(SieveSlot));
        changed |= ini.eraseSection(FactorsSection(SieveSlot));
        if (ini.hasSection(SectionNumbers) && ini.keys(SectionNumbers).empty())
            changed |= ini.eraseSection(SectionNumbers);
        if (changed) ini.save(IniPath());
    } catch (const EngineError&) {
    }
}

void TSiqs::FactorsRecorded(const std::string& cofactor) {
    if (entryFound_.empty()) return;
    Mpz rest, d;
    if (mpz_set_str(rest, cofactor.c_str(), 10) != 0) return;
    // Divisors of an earlier piece of the number may have been divided out already.
    std::vector<std::string> left;
    for (const std::string& p : PendingFactors) {
        mpz_set_str(d, p.c_str(), 10);
        if (mpz_cmp_ui(d, 1) > 0 && mpz_cmp(d, rest) <= 0 && mpz_divisible_p(rest, d))
            left.push_back(p);
    }
    if (left.empty()) {
        RemoveState();
        return;
    }
    entryFound_ = std::move(left);
    // On failure the entry written before still holds the divisors.
    TryWriteState("found", cofactor);
}

bool TSiqs::SaveEcmState(const std::string& number, const std::string& progress) {
    if (state_.FactorTarget.empty() || lockedSlot_ != SieveSlot) return false;
    entryTarget_ = state_.FactorTarget;
    entryEcm_ = progress;
    entryFound_.clear();
    sieveRecord_ = {};
    extraRelations_ = 0;
    return TryWriteState("ecm", number);
}

void TSiqs::EcmStateDone() {
    if (entryEcm_.empty()) return;
    entryEcm_.clear();
    RemoveState();
}

unsigned TSiqs::SolveThreads() const {
    return Threads ? Threads : std::max(1u, std::thread::hardware_concurrency());
}

void TSiqs::SiqsStatus(const std::string& text) {
    SieveStatus = text;
    if (OnStatus) OnStatus();
}

std::string TSiqs::SiqsFactor(const std::string& t) {
    lastSuspendSaved_ = false;
    Mpz n;
    if (!IsDecimal(t) || mpz_set_str(n, t.c_str(), 10) != 0)
        throw EngineError("Internal Error #SIQS1");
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
    const bool saving = !state_.FactorTarget.empty();
    if (saving) {
        entryTarget_ = state_.FactorTarget;
        entryFound_.clear();
        if (!resume) {
            sieveRecord_ = {};
            extraRelations_ = 0;
        }
    }
    collected_ = false;

    std::vector<std::string> found;
    PendingFactors.swap(found); // the run's own divisors come first
    try {
        SiqsRun(n, resume);
    } catch (const EngineError& e) {
        PendingFactors.insert(PendingFactors.begin(), found.begin(), found.end());
        if (!saving || !stateRecorded_ || flags_.AbortRequested.load()) throw;
        // The relations stay: a rerun resumes them, and sieves more where the matrix step
        // found too few good ones.
        if (collected_) extraRelations_ += ExtraRelationsStep(sieveRecord_.FactorBaseSize);
        if (!TryWriteState("running", t)) throw;
        throw EngineError(std::string(e.what()) + MsgRelationsKept);
    } catch (...) {
        PendingFactors.insert(PendingFactors.begin(), found.begin(), found.end());
        throw;
    }
    std::swap(PendingFactors, found);
    // `found` now holds this run's divisors of t, PendingFactors the older ones.

    if (flags_.AbortRequested.load()) {
        if (flags_.SuspendRequested.load()) {
            if (saving) lastSuspendSaved_ = TryWriteState("suspended", t);
        } else {
            DeleteSlotFiles(SieveSlot);
            if (saving) RemoveState();
        }
        return "-2";
    }
    if (found.empty()) {
        // The matrix step came up empty even after sieving more: the relations stay for a
        // rerun, which sieves on.
        if (saving && collected_) {
            extraRelations_ += ExtraRelationsStep(sieveRecord_.FactorBaseSize);
            WriteState("running", t);
        } else if (saving) {
            RemoveState();
        }
        return "-2";
    }
    std::string result = found.front();
    PendingFactors.insert(PendingFactors.end(), found.begin() + 1, found.end());
    if (saving) {
        // Until the factorization has recorded them, these divisors are the run's whole result:
        // the entry keeps them when the relation files go.
        entryFound_ = found;
        if (!TryWriteState("found", t)) RemoveState();
    }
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
    LastRun = TSieveRunInfo{};
    LastRun.Digits = static_cast<std::uint32_t>(mpz_sizeinbase(n, 10));
    TSiqsContext ctx;
    RunPumped(Pump, [&] { PrepareSieveContext(ctx, n); });
    LastRun.FactorBaseSize = ctx.FactorBaseSize;
    LastRun.Multiplier = ctx.Multiplier;
    const std::string sieved = IntToText(n, 10);

    // Files sieved where the plan of A had another count of factors (an earlier release, a
    // different interval) go on with that count.
    if (resume && sieveRecord_.Known() && sieveRecord_.Multiplier == ctx.Multiplier &&
        sieveRecord_.FactorBaseSize == ctx.FactorBaseSize &&
        sieveRecord_.AFactorCount != ctx.AFactorCount)
        PlanPolyAWithFactors(ctx, sieveRecord_.AFactorCount);
    const TSieveRecord record{ctx.Multiplier, ctx.FactorBaseSize, ctx.AFactorCount};
    std::string note;
    if (resume && sieveRecord_.Known() && !(sieveRecord_ == record)) {
        // Files sieved with another multiplier, factor base or A shape would replay as nonsense.
        // They stay, marked as not resumable, for the user to keep or delete; this run sieves
        // afresh in another slot.
        const int kept = SieveSlot;
        WriteState("kept", sieved);
        stateRecorded_ = false;
        PickSlot();
        resume = false;
        extraRelations_ = 0;
        note = "  (the saved relations " + IndexPath(kept).filename().string() + " and " +
               DataPath(kept).filename().string() +
               " were sieved with other parameters; they are kept, not used)";
    }
    sieveRecord_ = record;
    // The extra relations may come from the entry on disk: past this bound the value is a
    // damaged one, not what matrix steps asked for.
    extraRelations_ = std::min(extraRelations_, MaxExtraRelations(ctx));
    if (!state_.FactorTarget.empty()) WriteState("running", sieved);

    // A matrix step that finds too few good relations (damaged ones are dropped there) gets
    // more: the sieve goes on from the files with a higher target. One that had fewer columns
    // than rows (the count took duplicates for relations) gets what it lacked.
    for (int round = 0, short_ = 0;;) {
        const std::uint32_t target = ctx.RelationTarget() + extraRelations_;
        const bool last = round == MoreRelationRounds;
        tooFewBy_ = 0;
        if (CollectAndSolve(ctx, sieved, resume, target, note, last)) return;
        if (!collected_ || flags_.AbortRequested.load()) return;
        resume = true;
        // Each such round sieves what the last one lacked, so a few are enough; what a
        // duplicate-laden file needs can pass the bound above, which is for values read back.
        if (tooFewBy_ > 0 && short_++ < MaxTooFewRounds) {
            const std::uint32_t step = std::max(tooFewBy_, ExtraRelationsStep(ctx.FactorBaseSize));
            extraRelations_ += std::min(step, MaxTooFewStep(ctx));
            continue;
        }
        if (last) return;
        extraRelations_ += ExtraRelationsStep(ctx.FactorBaseSize);
        ++round;
    }
}

bool TSiqs::CollectAndSolve(TSiqsContext& ctx, const std::string& sieved, bool resume,
                            std::uint32_t target, const std::string& note, bool lastRound) {
    using Clock = std::chrono::steady_clock;
    collected_ = false;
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
        TRelationSink sink(store, graph, target);
        if (Source) Source->Stored(ctx, indexPath, dataPath);
        TCollectOptions options;
        options.Threads = Source    ? 0
                          : Threads ? Threads
                                    : std::max(1u, std::thread::hardware_concurrency());
        options.Source = Source;
        options.AbortRequested = &flags_.AbortRequested;
        options.SyncSeconds = SyncSeconds;
        auto lastRecord = Clock::now();
        options.Pump = [&] {
            if (Pump) Pump();
            // Keep the recorded elapsed time fresh for a run that may crash: after a crash the
            // time goes on from the last record, so at most half a minute is lost from it.
            if (!state_.FactorTarget.empty() &&
                Clock::now() - lastRecord > std::chrono::seconds(30)) {
                lastRecord = Clock::now();
                WriteState("running", sieved);
            }
        };
        std::string replayNote = note;
        if (LastRun.Replay.BadRecords || LastRun.Replay.DroppedRelations)
            replayNote +=
                "  (" +
                std::to_string(LastRun.Replay.BadRecords + LastRun.Replay.DroppedRelations) +
                " damaged records skipped)";
        options.Status = [&](const std::string& line) { SiqsStatus(line + replayNote); };
        const auto t0 = Clock::now();
        count = GatherRelations(ctx, sink, options, &LastRun.Stats);
        LastRun.SieveSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        store.Sync();
        store.Close();
    }
    LastRun.Relations = count;
    if (flags_.AbortRequested.load() || count < target) return false;
    collected_ = true;
    try {
        return SolveCollected(ctx, graph);
    } catch (const EngineError&) {
        if (lastRound || flags_.AbortRequested.load()) throw;
        return false;
    }
}

bool TSiqs::SolveCollected(TSiqsContext& ctx, TLargePrimeGraph& graph) {
    using Clock = std::chrono::steady_clock;
    const fs::path indexPath = IndexPath(SieveSlot), dataPath = DataPath(SieveSlot);

    if (Pump) Pump();
    auto t0 = Clock::now();
    TCycleSet set;
    RunPumped(Pump, [&] { BuildCycles(ctx, indexPath, dataPath, graph, set, SolveThreads()); });
    // The cycles are built: the graph's tables (tens of MB past 90 digits) go before the
    // matrix is.
    graph.Release();
    LastRun.CycleSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    LastRun.Cycles = static_cast<std::uint32_t>(set.Cycles.size());
    // Abort and Suspend pressed while the cycles were built land before the matrix.
    if (flags_.AbortRequested.load()) return false;
    t0 = Clock::now();
    std::uint32_t ncols = 0;
    std::vector<std::uint64_t> deps;
    SiqsStatus("Running Block Lanczos algorithm");
    std::string matrixStatus;
    std::mutex statusLock;
    try {
        RunPumped(Pump, [&] {
            deps = SolveMatrix(
                ctx, set, ncols, flags_.AbortRequested,
                [&](const std::string& s) {
                    std::lock_guard<std::mutex> guard(statusLock);
                    matrixStatus = s;
                },
                SolveThreads());
        });
    } catch (const TooFewRelations& e) {
        // As many relations again as the count took wrongly, and the columns missing.
        const std::uint32_t counted = LastRun.Relations, sets = LastRun.Cycles;
        tooFewBy_ = (counted > sets ? counted - sets : 0) + (e.Rows - e.Columns) + 64;
        SiqsStatus(std::string(e.what()) + ": sieving on");
        return false;
    }
    if (!matrixStatus.empty()) SiqsStatus(matrixStatus);
    LastRun.MatrixSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    LastRun.Columns = ncols;
    if (deps.empty() || ncols == 0) return false;
    t0 = Clock::now();
    RunPumped(Pump, [&] { ExtractFactors(ctx, set, deps, ncols, PendingFactors, SolveThreads()); });
    LastRun.SqrtSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return !PendingFactors.empty();
}

} // namespace qz::siqs
