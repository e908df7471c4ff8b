// What the factoring tests build their numbers and hosts from: primes above a decimal text,
// products of decimal texts, and a recording host that runs a test's step at every pump and
// every question.
#pragma once

#include "GmpTypes.h"
#include "RecordingHost.h"
#include "gmpUnit.h"

#include <functional>
#include <string>
#include <vector>

namespace qz::test {

// The smallest prime above `text` (decimal).
inline std::string primeAbove(const std::string& text) {
    Mpz z;
    mpz_set_str(z, text.c_str(), 10);
    mpz_nextprime(z, z);
    return IntToText(z, 10);
}

inline std::string product(const std::vector<std::string>& factors) {
    std::string p = "1";
    for (const std::string& f : factors)
        p = IntMul(p, f, 10);
    return p;
}

class PumpingHost : public RecordingHost {
public:
    std::function<void()> onPump;
    std::function<void()> onAsk;
    void pump() override {
        RecordingHost::pump();
        if (onPump) onPump();
    }
    Answer ask(const std::string& caption, const std::string& text, Buttons buttons) override {
        if (onAsk) onAsk();
        return RecordingHost::ask(caption, text, buttons);
    }
};

} // namespace qz::test
