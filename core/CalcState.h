// The calculator's shared state: the settings every action reads and the stop flags that the
// stop buttons set and long work polls (possibly on worker threads).
#pragma once

#include <atomic>

namespace qz {

constexpr int MinBase = 2;
constexpr int MaxBase = 36;
constexpr long DefaultFloatPrecision = 1024;
constexpr long MaxFloatPrecision = 300000000;

inline bool IsValidBase(int base) {
    return base >= MinBase && base <= MaxBase;
}

// What an action reads at its start; actions work on this copy, so a change of the Base box
// during a long run cannot reach the run.
struct CalcSettings {
    int NumberBase = 10;
    long FloatPrecision = DefaultFloatPrecision;
    bool DigitGrouping = false;
};

struct StopFlags {
    std::atomic<bool> AbortRequested{false};
    std::atomic<bool> SuspendRequested{false};
    std::atomic<bool> StopRequested{false};
};

class CalcState {
public:
    int NumberBase() const { return settings_.NumberBase; }
    // Values outside 2..36 (a box on its way from 1 to 16) are ignored.
    bool setNumberBase(int base) {
        if (!IsValidBase(base)) return false;
        settings_.NumberBase = base;
        return true;
    }
    long FloatPrecision() const { return settings_.FloatPrecision; }
    void setFloatPrecision(long bits) {
        settings_.FloatPrecision =
            bits < 1 ? 1 : (bits > MaxFloatPrecision ? MaxFloatPrecision : bits);
    }
    bool DigitGrouping() const { return settings_.DigitGrouping; }
    void setDigitGrouping(bool on) { settings_.DigitGrouping = on; }

    const CalcSettings& settings() const { return settings_; }
    StopFlags& flags() { return flags_; }

private:
    CalcSettings settings_;
    StopFlags flags_;
};

} // namespace qz
