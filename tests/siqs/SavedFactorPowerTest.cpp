// A saved state's "f::m" factor entries are sized before f^m is built: an entry whose power could
// not divide the number is refused without allocating it (a crafted one asked for gigabytes).
#include "IniFile.h"
#include "SIQSMain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qz::siqs {
namespace {

namespace fs = std::filesystem;

// The largest block GMP asks for while a Watch lives.
std::size_t largestBlock = 0;
void* (*gmpAlloc)(std::size_t) = nullptr;
void* (*gmpRealloc)(void*, std::size_t, std::size_t) = nullptr;
void (*gmpFree)(void*, std::size_t) = nullptr;

void* watchedAlloc(std::size_t n) {
    largestBlock = std::max(largestBlock, n);
    return gmpAlloc(n);
}
void* watchedRealloc(void* p, std::size_t old, std::size_t n) {
    largestBlock = std::max(largestBlock, n);
    return gmpRealloc(p, old, n);
}

class Watch {
public:
    Watch() {
        mp_get_memory_functions(&gmpAlloc, &gmpRealloc, &gmpFree);
        largestBlock = 0;
        mp_set_memory_functions(watchedAlloc, watchedRealloc, gmpFree);
    }
    ~Watch() { mp_set_memory_functions(gmpAlloc, gmpRealloc, gmpFree); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
};

std::string Text(mpz_srcptr v) {
    char* s = mpz_get_str(nullptr, 10, v);
    std::string r = s;
    free(s);
    return r;
}

TEST(SavedFactorPower, IsSizedBeforeItIsBuilt) {
    char templ[] = "/tmp/siqs_power_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const fs::path folder = templ;
    // n = 3 f with f of about 2000 bits; "f::1995" would be a power of four million bits.
    Mpz f, n;
    mpz_ui_pow_ui(f, 10, 600);
    mpz_nextprime(f, f);
    mpz_mul_ui(n, f, 3);
    const std::string number = Text(n);
    const std::size_t bits = mpz_sizeinbase(n, 2);
    const struct {
        std::string entry;
        bool loads;
    } cases[] = {
        {Text(f) + "::" + std::to_string(bits), false},
        {Text(f) + "::2", false},
        {"3::" + std::to_string(bits - 1), false},
        {Text(f) + "::1", true},
    };
    StopFlags flags;
    TFactorizationState state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.substr(c.entry.find("::")));
        {
            TSiqs probe(folder, flags, state);
            IniFile ini;
            char* b36 = mpz_get_str(nullptr, 36, n);
            ini.setValue("Numbers", "0", b36);
            free(b36);
            ini.setValue("Factors_0", "count", "1");
            ini.setValue("Factors_0", "0", c.entry);
            ini.setValue("Factors_0", "SIQS", "3");
            std::ofstream(probe.IniPath(), std::ios::binary) << ini.text();
            std::ofstream(probe.IndexPath(0)) << "";
            std::ofstream(probe.DataPath(0)) << "";
        }
        TSiqs siqs(folder, flags, state);
        siqs.SiqsPrepare();
        std::size_t largest = 0;
        bool loaded = false;
        {
            const Watch watch;
            loaded = siqs.readResumeState(number).has_value();
            largest = largestBlock;
        }
        EXPECT_EQ(loaded, c.loads);
        // The number itself takes 256 bytes; the probable-prime test of f a few times that.
        EXPECT_LT(largest, 16384u);
    }
    fs::remove_all(folder);
}

} // namespace
} // namespace qz::siqs
