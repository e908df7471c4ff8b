// How long the quadratic sieve takes on this machine. Short timed runs of fixed numbers give the
// machine's speed: a 60-digit balanced semiprime on one thread (about half a second), and on
// each thread count in use a semiprime of 60 to 70 digits, more digits for more threads, so that
// it also takes a good part of a second. A table of how the sieve's time grows with the size
// carries them to other sizes. The measure is kept in the data folder ("sievespeed.txt") and taken
// again when that file is missing, does not read, or holds values no run could have given.
#pragma once

#include "CalcState.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qz {

// The size of the one-thread calibration number.
inline constexpr std::size_t SieveCalibrationDigits = 60;
// The size of the calibration number sieved on `threads` threads: 60 up to 3, 65 up to 7, else
// 70.
std::size_t SieveCalibrationDigitsFor(unsigned threads);

// Whole-run wall seconds of the calibration numbers (sieve, cycles, matrix and square root).
struct SieveSpeed {
    double OneThread = 0;
    // (threads, seconds) for each thread count above one that was measured, by thread count,
    // the seconds of that count's own calibration number.
    std::vector<std::pair<unsigned, double>> Threaded;
    // The logical cores of the machine that measured it (std::thread::hardware_concurrency).
    unsigned Cores = 0;

    bool operator==(const SieveSpeed&) const = default;
};

// What the size table's own machine measured: used when nothing was measured here (no data
// folder, a stopped measurement, a number too small to be worth one).
SieveSpeed ReferenceSieveSpeed();

// How many times faster than one thread the sieve runs on `threads` threads: the measured
// figure for that count, else Amdahl's law T / (1 + a (T - 1)) with the serial share `a` taken
// from the measured count nearest to it (the reference's share when none was measured). Counts
// above the machine's cores are taken as its cores. At least a little above 0.
double SieveThreadSpeedUp(const SieveSpeed& speed, unsigned threads);

// Expected wall seconds of a sieve run (`factor --no-rho --no-ecm`, from the number to its
// factors) on a balanced semiprime of `digits` digits with `threads` threads (0: one per core)
// on the machine that measured `speed`. 0 below the sieve's range (40 digits); the table ends at
// 130 digits, where the sieve does.
//
// For a question asked before a run (how long would this number take here?), take the kept
// measure first:
//     const SieveSpeed speed = MachineSieveSpeed(dataFolder, threads, flags, pump);
//     const double seconds = PredictedSieveSeconds(digits, threads, speed);
// which measures (about a second) only when nothing valid is kept for that thread count.
double PredictedSieveSeconds(std::size_t digits, unsigned threads, const SieveSpeed& speed);

// The kept measure's file in a data folder.
std::filesystem::path SieveSpeedPath(const std::filesystem::path& dataFolder);

// The measure kept in `file`, checked: nothing when the file is missing or too long, a line does
// not read, the format, calibration size or core count is not this program's and this
// machine's, a thread count repeats, or a time or speed-up is outside what a run can give.
std::optional<SieveSpeed> ReadSieveSpeed(const std::filesystem::path& file);
// Writes `speed` to `file` through a temporary file, so a reader never sees half of it. False
// when it could not be written.
bool WriteSieveSpeed(const std::filesystem::path& file, const SieveSpeed& speed);

// Times the calibration numbers in a temporary folder: on one thread unless `known` has that
// time, and on `threads` threads when above one (and not in `known`); the best of `rounds` runs
// on one thread, of at least two on more (a short run on many threads is the likelier to be
// held up by other work on the machine). `known`'s figures are kept in the result. Nothing when
// AbortRequested stopped it or a run failed. `pump` is called while it runs (may be empty).
std::optional<SieveSpeed> MeasureSieveSpeed(unsigned threads, StopFlags& flags,
                                            const std::function<void()>& pump,
                                            const SieveSpeed* known = nullptr, int rounds = 1);

// The speed for a run on `threads` threads (0: one per core): the kept measure when it is valid
// and has that thread count; otherwise measured and kept (with the other thread counts still
// valid in the file). When `measure` is false, or the measurement was stopped or failed, the kept
// measure as it is, or the reference.
SieveSpeed MachineSieveSpeed(const std::filesystem::path& dataFolder, unsigned threads,
                             StopFlags& flags, const std::function<void()>& pump,
                             bool measure = true);

// A whole sieve run (from the number to its factors, not resumed) of a `digits`-digit number on
// `threads` threads (0: one per core) took `seconds`: the kept measure for that thread count
// becomes what the run implies (moving by a factor of 2 at most), so the prediction follows the
// speed this machine sieves at in practice (its load, the sizes actually factored). Runs under a
// second or below 60 digits say more about their start than about the speed, and are left out; so
// is a thread count nothing is kept for. False when nothing changed.
bool RecordSieveRun(const std::filesystem::path& dataFolder, std::size_t digits, unsigned threads,
                    double seconds);

} // namespace qz
