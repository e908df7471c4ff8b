// The sieve's time on this machine: the calibration run, its kept file, and the size table.
#include "SieveSpeed.h"

#include "EngineError.h"
#include "SIQSMain.h"
#include "gmpUnit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace qz {

namespace {

using Clock = std::chrono::steady_clock;

// The benchmark's balanced semiprimes of 60, 65 and 70 digits (bench/siqs/make_semiprime D 1),
// whose one-thread times are the table's rows of those sizes. More threads sieve a larger one:
// a run of a tenth of a second on many threads is mostly its start and its end, and on a busy
// machine it waits for the last thread the scheduler put aside.
struct Calibration {
    std::size_t Digits;
    const char* Number;
};
constexpr Calibration Calibrations[] = {
    {60, "110641876221304831068766120467588595756522435392386678141599"},
    {65, "11182083307737577152702909281944703556056182908295717374310584701"},
    {70, "1269625303136337481860605668148113345548680071129854025854508207494277"}};

const Calibration& calibrationFor(unsigned threads) {
    return threads <= 3 ? Calibrations[0] : threads <= 7 ? Calibrations[1] : Calibrations[2];
}

constexpr const char* FileHeader = "quanzop sieve speed 2";
constexpr std::uintmax_t MaxFileBytes = 4096;

// What a run of the calibration number can take: a machine a hundred times slower than the one
// of the table still fits, and none is a hundred times faster.
constexpr double MinSeconds = 0.001, MaxSeconds = 60;
constexpr unsigned MaxThreads = 4096;

// One-thread seconds of `quanzop-cli factor --no-rho --no-ecm --threads 1` on the benchmark's
// balanced semiprimes on one machine (15 cores, bench/siqs/siqs_bench --threads 1 up to 80
// digits); 85 and 90 digits from two- and fifteen-thread runs with the speed-ups measured there
// at 80 digits, 95 digits and up from the growth of the earlier table (whole two-thread runs to
// 100 digits, bench/siqs/run.sh --project beyond). Only the ratios between rows are used: the
// machine's own speed comes from its calibration runs, whose numbers are those of the 60-, 65-
// and 70-digit rows. Between rows the time grows geometrically. On that machine the rows agree
// with whole many-thread runs: 80 digits took 5.5 times the 70-digit number on 15 threads (the
// rows say 5.0), 90 digits 34.6 times (35.8); on 2 threads 80 digits took 37.3 times the
// 60-digit number (37.5).
struct Row {
    int Digits;
    double Seconds;
};
constexpr Row Rows[] = {{40, 0.012},  {45, 0.03},    {50, 0.065},  {55, 0.19},  {60, 0.555},
                        {65, 1.63},   {70, 4.16},    {75, 6.63},   {80, 20.8},  {85, 46.6},
                        {90, 149},    {95, 341},     {100, 1217},  {105, 3218}, {110, 9934},
                        {120, 76250}, {125, 2.58e5}, {130, 6.79e5}};

double tableSeconds(std::size_t digits) {
    if (digits <= std::size_t(Rows[0].Digits)) return Rows[0].Seconds;
    for (std::size_t i = 1; i < std::size(Rows); ++i) {
        if (digits <= std::size_t(Rows[i].Digits)) {
            const Row& a = Rows[i - 1];
            const Row& b = Rows[i];
            const double t = (double(digits) - a.Digits) / (b.Digits - a.Digits);
            return a.Seconds * std::pow(b.Seconds / a.Seconds, t);
        }
    }
    return Rows[std::size(Rows) - 1].Seconds;
}

double calibrationRowSeconds() {
    return tableSeconds(SieveCalibrationDigits);
}

// How many times the one-thread time of the calibration number of `threads` threads is that of
// the 60-digit one.
double calibrationWeight(unsigned threads) {
    return tableSeconds(calibrationFor(threads).Digits) / calibrationRowSeconds();
}

unsigned machineCores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

bool plausibleSeconds(double s) {
    return std::isfinite(s) && s >= MinSeconds && s <= MaxSeconds;
}

// A speed-up that threads of one process can give: more than its threads only by what a larger
// share of cache gives and what a busy machine does to one run and not to another, and not far
// below one thread's speed.
bool plausibleSpeedUp(double one, unsigned threads, double seconds) {
    const double s = one * calibrationWeight(threads) / seconds;
    return s >= 0.05 && s <= 4.0 * threads;
}

// The serial share of Amdahl's law that gives speed-up `s` on `t` threads.
double serialShare(unsigned t, double s) {
    if (t <= 1) return 0;
    return std::clamp((double(t) / s - 1) / double(t - 1), 0.0, 2.0);
}

// One timed run of the calibration number of `threads` threads in `folder`; nothing when it
// was stopped or did not split the number.
std::optional<double> timeOneRun(const std::filesystem::path& folder, unsigned threads,
                                 StopFlags& flags, const std::function<void()>& pump) {
    const char* const CalibrationNumber = calibrationFor(threads).Number;
    siqs::TFactorizationState state;
    siqs::TSiqs sieve(folder, flags, state);
    sieve.Threads = threads;
    sieve.SyncSeconds = 0;
    if (pump) sieve.Pump = pump;
    sieve.SiqsPrepare();
    state.SievedNumber = CalibrationNumber;
    const auto t0 = Clock::now();
    const std::string f = sieve.SiqsFactor(CalibrationNumber);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (flags.AbortRequested || f == "-2" || f.empty() || f == "1" || f == CalibrationNumber ||
        IntMod(CalibrationNumber, f, 10) != "0")
        return {};
    return seconds;
}

std::optional<double> timeRuns(const std::filesystem::path& folder, unsigned threads,
                               StopFlags& flags, const std::function<void()>& pump, int rounds) {
    std::optional<double> best;
    for (int r = 0; r < std::max(1, rounds); ++r) {
        const std::optional<double> t = timeOneRun(folder, threads, flags, pump);
        if (!t) return {};
        if (!best || *t < *best) best = t;
    }
    return best;
}

} // namespace

std::size_t SieveCalibrationDigitsFor(unsigned threads) {
    return calibrationFor(threads).Digits;
}

SieveSpeed ReferenceSieveSpeed() {
    // The table's machine (15 cores): the calibration numbers on 1, 2 and 15 threads.
    return {calibrationRowSeconds(), {{2, 0.29}, {15, 0.56}}, 15};
}

double SieveThreadSpeedUp(const SieveSpeed& speed, unsigned threads) {
    if (threads == 0) threads = machineCores();
    if (threads <= 1) return 1;
    const SieveSpeed reference = ReferenceSieveSpeed();
    const SieveSpeed& use = speed.Threaded.empty() ? reference : speed;
    const double one = use.OneThread > 0 ? use.OneThread : reference.OneThread;
    for (const auto& [t, seconds] : use.Threaded)
        if (t == threads && seconds > 0)
            return std::max(0.05, one * calibrationWeight(t) / seconds);
    // The nearest measured count on a log scale tells the serial share.
    double share = 0;
    double nearest = INFINITY;
    for (const auto& [t, seconds] : use.Threaded) {
        if (t < 2 || !(seconds > 0)) continue;
        const double d = std::abs(std::log(double(t) / threads));
        if (d < nearest) {
            nearest = d;
            share = serialShare(t, one * calibrationWeight(t) / seconds);
        }
    }
    const unsigned cores = speed.Threaded.empty() || !use.Cores ? machineCores() : use.Cores;
    const double t = std::min(threads, std::max(1u, cores));
    return std::max(0.05, t / (1 + share * (t - 1)));
}

double PredictedSieveSeconds(std::size_t digits, unsigned threads, const SieveSpeed& speed) {
    if (digits < std::size_t(Rows[0].Digits)) return 0;
    const double one = speed.OneThread > 0 ? speed.OneThread : ReferenceSieveSpeed().OneThread;
    return tableSeconds(digits) / calibrationRowSeconds() * one /
           SieveThreadSpeedUp(speed, threads);
}

std::filesystem::path SieveSpeedPath(const std::filesystem::path& dataFolder) {
    return dataFolder / "sievespeed.txt";
}

// The file:
//     quanzop sieve speed 2
//     digits 60
//     cores 15
//     threads 1 0.5512
//     threads 15 0.5703
// one line each, in this order; the thread lines by rising count, one-thread first (each the
// time of its own calibration number).
std::optional<SieveSpeed> ReadSieveSpeed(const std::filesystem::path& file) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec || size > MaxFileBytes) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string line;
    if (!std::getline(in, line) || line != FileHeader) return {};
    unsigned long digits = 0, cores = 0;
    int used = 0;
    if (!std::getline(in, line) ||
        std::sscanf(line.c_str(), "digits %4lu%n", &digits, &used) != 1 ||
        std::size_t(used) != line.size() || digits != SieveCalibrationDigits)
        return {};
    if (!std::getline(in, line) || std::sscanf(line.c_str(), "cores %5lu%n", &cores, &used) != 1 ||
        std::size_t(used) != line.size() || cores != machineCores())
        return {};
    SieveSpeed speed;
    speed.Cores = unsigned(cores);
    bool first = true;
    unsigned last = 1;
    while (std::getline(in, line)) {
        unsigned long t = 0;
        char number[32] = {};
        if (std::sscanf(line.c_str(), "threads %5lu %31s%n", &t, number, &used) != 2 ||
            std::size_t(used) != line.size())
            return {};
        char* end = nullptr;
        const double seconds = std::strtod(number, &end);
        if (end == number || *end != '\0' || !plausibleSeconds(seconds)) return {};
        if (first) {
            if (t != 1) return {};
            speed.OneThread = seconds;
            first = false;
            continue;
        }
        if (t <= last || t > MaxThreads || !plausibleSpeedUp(speed.OneThread, unsigned(t), seconds))
            return {};
        speed.Threaded.emplace_back(unsigned(t), seconds);
        last = unsigned(t);
    }
    if (first || !in.eof()) return {};
    return speed;
}

bool WriteSieveSpeed(const std::filesystem::path& file, const SieveSpeed& speed) {
    std::ostringstream text;
    text << FileHeader << "\ndigits " << SieveCalibrationDigits << "\ncores "
         << (speed.Cores ? speed.Cores : machineCores()) << "\n";
    char line[64];
    std::snprintf(line, sizeof line, "threads 1 %.17g\n", speed.OneThread);
    text << line;
    for (const auto& [t, seconds] : speed.Threaded) {
        std::snprintf(line, sizeof line, "threads %u %.17g\n", t, seconds);
        text << line;
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::filesystem::path temp = file;
    temp += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text.str();
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::filesystem::rename(temp, file, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

std::optional<SieveSpeed> MeasureSieveSpeed(unsigned threads, StopFlags& flags,
                                            const std::function<void()>& pump,
                                            const SieveSpeed* known, int rounds) {
    if (threads == 0) threads = machineCores();
    SieveSpeed speed;
    if (known && known->OneThread > 0) speed = *known;
    speed.Cores = machineCores();
    const bool haveThreads =
        threads <= 1 || std::any_of(speed.Threaded.begin(), speed.Threaded.end(),
                                    [&](const auto& e) { return e.first == threads; });
    if (speed.OneThread > 0 && haveThreads) return speed;

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quanzop-tune-XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    const std::filesystem::path folder = pattern;
    std::optional<SieveSpeed> result;
    try {
        std::optional<double> one = speed.OneThread > 0 ? std::optional<double>(speed.OneThread)
                                                        : timeRuns(folder, 1, flags, pump, rounds);
        std::optional<double> many;
        if (one && !haveThreads) many = timeRuns(folder, threads, flags, pump, std::max(rounds, 2));
        // A one-thread run held up by other work makes the threads look too fast: timed again,
        // the faster kept; a figure still out of reach is not kept.
        if (one && many && !plausibleSpeedUp(*one, threads, *many)) {
            const std::optional<double> again = timeRuns(folder, 1, flags, pump, rounds);
            one = again ? std::optional<double>(std::min(*one, *again)) : std::nullopt;
            if (one && !plausibleSpeedUp(*one, threads, *many)) one.reset();
        }
        if (one && (haveThreads || many)) {
            speed.OneThread = *one;
            std::erase_if(speed.Threaded, [&](const auto& e) {
                return !plausibleSpeedUp(*one, e.first, e.second);
            });
            if (many) {
                speed.Threaded.emplace_back(threads, *many);
                std::sort(speed.Threaded.begin(), speed.Threaded.end());
            }
            result = speed;
        }
    } catch (const EngineError&) {
        // No slot or no room in the temporary folder: the caller goes on without a measure.
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return result;
}

SieveSpeed MachineSieveSpeed(const std::filesystem::path& dataFolder, unsigned threads,
                             StopFlags& flags, const std::function<void()>& pump, bool measure) {
    if (threads == 0) threads = machineCores();
    std::optional<SieveSpeed> kept;
    if (!dataFolder.empty()) kept = ReadSieveSpeed(SieveSpeedPath(dataFolder));
    const bool complete =
        kept && (threads <= 1 || std::any_of(kept->Threaded.begin(), kept->Threaded.end(),
                                             [&](const auto& e) { return e.first == threads; }));
    if (complete || !measure) return kept ? *kept : ReferenceSieveSpeed();
    const std::optional<SieveSpeed> measured =
        MeasureSieveSpeed(threads, flags, pump, kept ? &*kept : nullptr);
    if (!measured) return kept ? *kept : ReferenceSieveSpeed();
    if (!dataFolder.empty()) WriteSieveSpeed(SieveSpeedPath(dataFolder), *measured);
    return *measured;
}

bool RecordSieveRun(const std::filesystem::path& dataFolder, std::size_t digits, unsigned threads,
                    double seconds) {
    constexpr double MinRunSeconds = 1.0, MaxStep = 2.0;
    if (dataFolder.empty() || digits < SieveCalibrationDigits ||
        digits > std::size_t(Rows[std::size(Rows) - 1].Digits) || !std::isfinite(seconds) ||
        seconds < MinRunSeconds)
        return false;
    if (threads == 0) threads = machineCores();
    const std::filesystem::path file = SieveSpeedPath(dataFolder);
    std::optional<SieveSpeed> kept = ReadSieveSpeed(file);
    if (!kept) return false;
    double* entry = threads <= 1 ? &kept->OneThread : nullptr;
    for (auto& [t, s] : kept->Threaded)
        if (t == threads) entry = &s;
    if (!entry) return false;
    const double predicted = PredictedSieveSeconds(digits, threads, *kept);
    if (!(predicted > 0)) return false;
    // A whole run measures the speed better than the calibration's second did: it is taken as it
    // is, within a factor of 2 of the kept figure.
    const double step = std::clamp(seconds / predicted, 1 / MaxStep, MaxStep);
    *entry *= step;
    if (!plausibleSeconds(*entry)) return false;
    for (const auto& [t, s] : kept->Threaded)
        if (!plausibleSpeedUp(kept->OneThread, t, s)) return false;
    return WriteSieveSpeed(file, *kept);
}

} // namespace qz
